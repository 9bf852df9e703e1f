// Registration against a server played by the test over the fake network.
#include <cstring>
#include <dlfcn.h>
#include <netdb.h>
#include <optional>
#include <gtest/gtest.h>
#include <string>

#include "client/session_part.h"
#include "client/register.h"
#include "engine/session.h"
#include "support/library_fixture.h"
#include "support/same_addr.h"
#include "support/scripted_peer.h"

// The name lookup, made to run out of memory while `g_lookup_fails` is set;
// otherwise the platform's own.
bool g_lookup_fails = false;
// A definition in the program is found before the C library's, so the lookups of the code under
// test arrive here too.
extern "C" int getaddrinfo(const char *node, const char *service, const struct addrinfo *hints,
                           struct addrinfo **res) {
    // Fails before the real resolver is reached and leaves *res unset, as there is no list for the
    // caller to free.
    if (g_lookup_fails)
        return EAI_MEMORY;
    using lookup = int (*)(const char *, const char *, const struct addrinfo *, struct addrinfo **);
    // RTLD_NEXT finds the definition that follows this one in search order. Calling getaddrinfo by
    // name here would call this function again. The static keeps the result after the first
    // lookup.
    static const auto next = reinterpret_cast<lookup>(dlsym(RTLD_NEXT, "getaddrinfo"));
    return next(node, service, hints, res);
}

namespace {

using iaxtest::find_ie;
using iaxtest::ie_numbers;
using iaxtest::Ies;
using iaxtest::ScriptedPeer;
using iaxtest::SentFrame;

// MD5("abc"), RFC 1321's test vector.
constexpr const char *kMd5OfAbc = "900150983cd24fb0d6963f7d28e17f72";

// The test plays the server. Requests are captured by the fake network and read back through the
// scripted peer, which also sends the replies. Tests that need several independent registrations
// replace both the session and the peer.
class RegisterTest : public iaxtest::LibraryTest {
  protected:
    void SetUp() override {
        LibraryTest::SetUp();
        // With routing off, datagrams are captured and the test alone decides what the server
        // answers.
        net->set_routing(false);
        // Has to follow LibraryTest::SetUp(), since the peer is built on `net`. 77 is the server's
        // call number, which the client learns from the first reply.
        server_.emplace(*net, iaxtest::make_addr("192.0.2.7", 4569), 77);
        session = iax_session_new();
        ASSERT_NE(session, nullptr);
    }

    ScriptedPeer &server() { return *server_; }

    // The server's first reply names the session and gives its own call number.
    void challenge(const Ies &ies) {
        // Use this where the library is expected to answer. Tests that expect a refusal send the
        // REGAUTH themselves, because this helper fails on any event.
        server().send_iax(session->callno, IAX_CMD_REGAUTH, ies);
        auto events = iaxtest::drain_events();
        EXPECT_TRUE(events.empty()) << "a REGAUTH raises no event";
        iaxtest::free_events(events);
    }

    // Returns the newest request of this kind. EXPECT does not stop a function, so an empty list
    // yields a blank frame instead of a call to back() on nothing.
    SentFrame last_request(int cmd) {
        auto frames = server().received_iax(cmd);
        EXPECT_FALSE(frames.empty());
        return frames.empty() ? SentFrame{} : frames.back();
    }

    iax_session *session = nullptr;
    // An optional, so that emplace() can put a fresh peer in place in the middle of a test,
    // together with a new session.
    std::optional<ScriptedPeer> server_;
};

// One port rule for server texts and dial strings: 1..65535 or refused,
// never cut to the low 16 bits of a larger number.
TEST(ServerText, PortRules) {
    // `host` is checked for refused texts as well: the host is filled in even when the port after
    // it is bad, which lets an error message name it.
    struct Case {
        const char *server;
        const char *host;
        bool ok;
        uint16_t port; // 0 where refused
    } cases[] = {
        {"192.0.2.7", "192.0.2.7", true, 4569},
        {"192.0.2.7:5000", "192.0.2.7", true, 5000},
        {"h: +42x", "h", true, 42},
        {"h:1:2", "h", true, 1},
        {"h:65535", "h", true, 65535},
        {"192.0.2.7:", "192.0.2.7", false, 0},
        {"h:-1", "h", false, 0},
        {"h:0", "h", false, 0},
        {"h:65536", "h", false, 0},
        {"h:70001", "h", false, 0},
        {"h:99999999999999999999", "h", false, 0},
        {"h:x", "h", false, 0},
        // IPv6 in brackets; the brackets are not part of the host.
        {"[::1]", "::1", true, 4569},
        {"[2001:db8::1]:4570", "2001:db8::1", true, 4570},
        {"[::1]:", "::1", false, 0},
    };
    for (const Case &c : cases) {
        iax::client::server_target t;
        EXPECT_EQ(iax::client::split_server_text(c.server, 4569, &t) ==
                      iax::client::host_error::none,
                  c.ok)
            << c.server;
        EXPECT_STREQ(t.host, c.host) << c.server;
        // A refused text leaves the port at 0, never at a shortened number: 65536 would become 0
        // and 70001 would become 4465 if cut to 16 bits.
        EXPECT_EQ(t.port, c.port) << c.server;
    }
}

// Without brackets, the last group of "2001:db8::1:4570" could be a port or a part of the address,
// so the text is refused instead of guessed at. The refusal comes before anything is sent, and
// iax_errstr tells the cases apart.
TEST_F(RegisterTest, MalformedIpv6ServersAreRefusedWithTheirReason) {
    const struct {
        const char *server, *reason;
    } cases[] = {
        {"::1", "Invalid server: an IPv6 address goes in brackets, as [2001:db8::1]:4569\n"},
        {"2001:db8::1:4570", "Invalid server: an IPv6 address goes in brackets, as "
                             "[2001:db8::1]:4569\n"},
        {"[::1", "Invalid server: '[' without its ']'\n"},
        {"[::1]x", "Invalid server: only ':port' may follow ']'\n"},
    };
    for (const auto &c : cases) {
        net->clear_sent();
        EXPECT_EQ(iax_register(session, c.server, "alice", "pw", 60), -1) << c.server;
        EXPECT_STREQ(iax_errstr, c.reason) << c.server;
        EXPECT_TRUE(net->sent().empty()) << c.server;
    }
    // Well formed, but this IPv4-only network cannot reach it.
    EXPECT_EQ(iax_register(session, "[::1]:4570", "alice", "pw", 60), -1);
    // This text passes the bracket rules and fails later, at the choice of network, so its message
    // differs from those in the table.
    EXPECT_NE(std::strstr(iax_errstr, "IPv4 only"), nullptr) << iax_errstr;
    EXPECT_TRUE(net->sent().empty());
}

// The server given as an address: no name to resolve, the same request.
TEST_F(RegisterTest, ServerGivenAsASocketAddress) {
    // A copy of the server's address, with its port, which the test changes further down.
    sockaddr_in at = server().addr();
    ASSERT_GE(iax_register_sockaddr(session, reinterpret_cast<sockaddr *>(&at), sizeof at, "alice",
                                    "pw", 60),
              0);
    ASSERT_EQ(server().received_iax(IAX_CMD_REGREQ).size(), 1u);
    at.sin_port = 0; // the default port
    net->clear_sent();
    ASSERT_GE(iax_unregister_sockaddr(session, reinterpret_cast<sockaddr *>(&at), sizeof at,
                                      "alice", "pw", nullptr),
              0);
    ASSERT_EQ(net->sent().size(), 1u);
    // A port of 0 in the structure counts as not given and becomes 4569, whereas "h:0" as text is
    // refused.
    EXPECT_EQ(ntohs(net->sent().back().to.sin_port), 4569);
    // An IPv6 server without IPv6 networking, and what is no address.
    sockaddr_in6 v6{};
    v6.sin6_family = AF_INET6;
    v6.sin6_addr = in6addr_loopback;
    // Cleared once for both calls below, so the empty list at the end covers the IPv6 address and
    // the null one.
    net->clear_sent();
    EXPECT_EQ(iax_register_sockaddr(session, reinterpret_cast<sockaddr *>(&v6), sizeof v6, "alice",
                                    "pw", 60),
              -1);
    EXPECT_EQ(iax_register_sockaddr(session, nullptr, 0, "alice", "pw", 60), -1);
    EXPECT_TRUE(net->sent().empty());
}

TEST(ServerText, LongTextIsCutSafely) {
    std::string server(600, 'a');
    iax::client::server_target t;
    iax::client::split_server_text(server.c_str(), 4569, &t);
    // 600 characters are cut to 255 and still closed with a zero. The cut does not disturb the
    // port, which stays at the default.
    EXPECT_EQ(std::strlen(t.host), 255u);
    EXPECT_EQ(t.port, 4569);
}

TEST_F(RegisterTest, RequestGoesToTheServerPort) {
    struct Case {
        const char *server;
        uint16_t port;
    } cases[] = {{"192.0.2.7", 4569}, {"192.0.2.7:5000", 5000}};
    for (const Case &c : cases) {
        net->clear_sent();
        ASSERT_GE(iax_register(session, c.server, "alice", "pw", 60), 0);
        // One registration call sends one datagram. A second one here would mean that something
        // besides the request went out.
        ASSERT_EQ(net->sent().size(), 1u);
        const auto &d = net->sent().back();
        EXPECT_EQ(ntohs(d.to.sin_port), c.port) << c.server;
        EXPECT_EQ(d.to.sin_addr.s_addr, server().addr().sin_addr.s_addr);
    }
    // A port that is no port is refused, as a dial string's is: it used to
    // be cut to its low 16 bits (70001 went to 4465) or taken as 0.
    for (const char *server : {"192.0.2.7:", "192.0.2.7:70001", "192.0.2.7:-5"}) {
        // Cleared for each text, so that a datagram is blamed on the server text that caused it.
        net->clear_sent();
        EXPECT_EQ(iax_register(session, server, "alice", "pw", 60), -1) << server;
        EXPECT_STREQ(iax_errstr, "Invalid server: the port must be a number from 1 to 65535\n");
        EXPECT_TRUE(net->sent().empty()) << server;
    }
}

TEST_F(RegisterTest, RegreqCarriesUsernameAndTruncatedRefresh) {
    ASSERT_GE(iax_register(session, "192.0.2.7", "alice", "pw", 70000), 0);
    SentFrame f = last_request(IAX_CMD_REGREQ);
    EXPECT_EQ(f.view.scallno, session->callno);
    // The server's call number is unknown until it replies, so the first request carries 0 as its
    // destination.
    EXPECT_EQ(f.view.dcallno, 0);
    EXPECT_EQ(f.view.oseqno, 0);
    auto ies = f.ies();
    EXPECT_EQ(ie_numbers(ies),
              (std::vector<int>{IAX_IE_USERNAME, IAX_IE_REFRESH, IAX_IE_CALLTOKEN}));
    // The empty CALLTOKEN element tells the server that the client can handle call tokens but has
    // none yet.
    EXPECT_TRUE(ies[2].data.empty());
    EXPECT_EQ(ies[0].text(), "alice");
    // The REFRESH element has 16 bits, so 70000 goes out as 70000 - 65536 = 4464. The session
    // keeps the full 70000, as the next check shows.
    EXPECT_EQ(ies[1].number(), 4464u);
    EXPECT_EQ(iax::client::credentials(session).refresh, 70000);
    EXPECT_STREQ(iax::client::credentials(session).username, "alice");
    EXPECT_STREQ(iax::client::credentials(session).secret, "pw");
}

TEST_F(RegisterTest, Md5ChallengeIsAnsweredWithTheDigestAlone) {
    // The digest is taken over the challenge followed by the secret: "ab" and "c" give "abc",
    // whose MD5 is known.
    ASSERT_GE(iax_register(session, "192.0.2.7", "alice", "c", 60), 0);
    challenge(
        Ies().str(IAX_IE_USERNAME, "alice").u16(IAX_IE_AUTHMETHODS, 3).str(IAX_IE_CHALLENGE, "ab"));
    auto requests = server().received_iax(IAX_CMD_REGREQ);
    ASSERT_EQ(requests.size(), 2u);
    const SentFrame &f = requests[1];
    // The challenge gave the server's call number, so the answer is addressed to it. Its sequence
    // number is 1, because the first request used 0.
    EXPECT_EQ(f.view.dcallno, server().callno());
    EXPECT_EQ(f.view.oseqno, 1);
    auto ies = f.ies();
    // Methods 3 offers plaintext (1) and MD5 (2). MD5 is chosen, and the exact list proves that no
    // PASSWORD element goes along with it.
    EXPECT_EQ(ie_numbers(ies), (std::vector<int>{IAX_IE_USERNAME, IAX_IE_MD5_RESULT, IAX_IE_REFRESH,
                                                 IAX_IE_CALLTOKEN}));
    EXPECT_EQ(ies[0].text(), "alice");
    EXPECT_EQ(ies[1].text(), kMd5OfAbc);
    EXPECT_EQ(ies[2].number(), 60u);
}

TEST_F(RegisterTest, PlaintextAndEmptySecretAnswers) {
    // A null secret counts as an empty one: PASSWORD is then sent without text, and for MD5 the
    // challenge "abc" with nothing after it gives the same known digest.
    struct Case {
        const char *secret;
        int methods;
        const char *challenge_text; // null: no CHALLENGE element
        int expected_ie;
        std::string expected;
    } cases[] = {
        {"pw", 1, "ab", IAX_IE_PASSWORD, "pw"},
        {nullptr, 1, nullptr, IAX_IE_PASSWORD, ""},
        {nullptr, 2, "abc", IAX_IE_MD5_RESULT, kMd5OfAbc},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.methods);
        // The session and the peer are both replaced for each case, so that call numbers and
        // sequence numbers start afresh and the previous challenge leaves no trace.
        iax_destroy(session);
        session = iax_session_new();
        net->clear_sent();
        server_.emplace(*net, iaxtest::make_addr("192.0.2.7", 4569), 77);
        ASSERT_GE(iax_register(session, "192.0.2.7", "alice", c.secret, 60), 0);
        Ies ies;
        ies.u16(IAX_IE_AUTHMETHODS, unsigned(c.methods));
        if (c.challenge_text)
            ies.str(IAX_IE_CHALLENGE, c.challenge_text);
        challenge(ies);
        auto answer = last_request(IAX_CMD_REGREQ).ies();
        // The answer holds user name, proof, refresh and call token, which is why the proof is
        // read at index 1 below.
        ASSERT_EQ(answer.size(), 4u);
        EXPECT_EQ(answer[1].ie, c.expected_ie);
        EXPECT_EQ(answer[1].text(), c.expected);
        // Looks for the other kind of proof: a password next to a digest would give away the
        // secret that the digest hides.
        EXPECT_EQ(
            find_ie(answer, c.expected_ie == IAX_IE_PASSWORD ? IAX_IE_MD5_RESULT : IAX_IE_PASSWORD),
            nullptr);
    }
}

// A challenge the library may not answer used to get the secret in clear:
// an RSA-only server, or MD5 offered without a challenge. Now nothing is
// sent and the registration ends with a refusal carrying the challenge.
TEST_F(RegisterTest, ChallengeWithoutAnAnswerableMethodEndsTheRegistration) {
    // Method bits are 1 for plaintext, 2 for MD5 and 4 for RSA. In the last row both methods are
    // offered, but MD5 lacks its challenge and the policy forbids plaintext, so neither can be
    // used.
    const struct {
        int policy;
        int methods;
        const char *challenge_text;
    } cases[] = {
        {IAX_AUTH_ALLOW_PLAINTEXT, 4, "ab"}, {IAX_AUTH_ALLOW_PLAINTEXT, 2, nullptr},
        {IAX_AUTH_ALLOW_PLAINTEXT, 0, "ab"}, {IAX_AUTH_MD5_ONLY, 1, "ab"},
        {IAX_AUTH_MD5_ONLY, 3, nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.policy) + "/" + std::to_string(c.methods));
        // The policy belongs to the library and not to a session. The last row leaves it at
        // MD5-only, which the final part of this test depends on.
        iax_set_auth_policy(c.policy);
        iax_destroy(session);
        session = iax_session_new();
        net->clear_sent();
        server_.emplace(*net, iaxtest::make_addr("192.0.2.7", 4569), 77);
        ASSERT_GE(iax_register(session, "192.0.2.7", "alice", "s3cret", 60), 0);
        Ies ies;
        ies.u16(IAX_IE_AUTHMETHODS, unsigned(c.methods));
        if (c.challenge_text)
            ies.str(IAX_IE_CHALLENGE, c.challenge_text);
        // Emptied first, so that the text found below must come from this refusal and not from an
        // earlier row.
        iax_errstr[0] = '\0';
        // Sent directly and not through challenge(), which would report the expected refusal event
        // as a failure.
        server().send_iax(session->callno, IAX_CMD_REGAUTH, ies);
        auto events = iaxtest::run_for(200);
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0]->kind, IAX_EV_REGREJ);
        EXPECT_EQ(events[0]->session, session);
        // The refusal is made from the server's REGAUTH and keeps its elements, so the application
        // can see which methods were offered.
        EXPECT_EQ(events[0]->ies.authmethods, c.methods);
        EXPECT_NE(std::strstr(iax_errstr, "authentication method"), nullptr) << iax_errstr;
        iaxtest::free_events(events);
        // The count stays at the first request: no second REGREQ answers the challenge.
        EXPECT_EQ(server().received_iax(IAX_CMD_REGREQ).size(), 1u);
        for (const auto &d : net->sent()) {
            // Searches the raw bytes of each datagram, so a secret in clear is found whatever
            // element or frame type carries it.
            std::string bytes(d.bytes.begin(), d.bytes.end());
            EXPECT_EQ(bytes.find("s3cret"), std::string::npos);
        }
    }
    // MD5 with a challenge is still answered under the MD5-only policy.
    iax_destroy(session);
    session = iax_session_new();
    server_.emplace(*net, iaxtest::make_addr("192.0.2.7", 4569), 77);
    ASSERT_GE(iax_register(session, "192.0.2.7", "alice", "c", 60), 0);
    // Both methods are offered with a challenge, so MD5 can be used: "ab" and the secret "c" give
    // the known digest again.
    challenge(Ies().u16(IAX_IE_AUTHMETHODS, 3).str(IAX_IE_CHALLENGE, "ab"));
    auto answer = last_request(IAX_CMD_REGREQ).ies();
    ASSERT_EQ(answer.size(), 4u); // USERNAME, MD5 RESULT, REFRESH, CALLTOKEN
    EXPECT_EQ(answer[1].ie, IAX_IE_MD5_RESULT);
    EXPECT_EQ(answer[1].text(), kMd5OfAbc);
}

TEST_F(RegisterTest, UnregisterCauseRules) {
    struct Case {
        const char *reason;
        const char *cause;
    } cases[] = {{nullptr, "Unspecified"}, {"", "Unspecified"}, {"Going away", "Going away"}};
    for (const Case &c : cases) {
        net->clear_sent();
        // The three releases run on one session, so each must replace the cause stored by the one
        // before it.
        ASSERT_GE(iax_unregister(session, "192.0.2.7", "alice", "pw", c.reason), 0);
        auto ies = last_request(IAX_CMD_REGREL).ies();
        EXPECT_EQ(ie_numbers(ies),
                  (std::vector<int>{IAX_IE_USERNAME, IAX_IE_CAUSE, IAX_IE_CALLTOKEN}));
        // Null and empty reasons both become "Unspecified", so the CAUSE element never goes out
        // empty here.
        EXPECT_EQ(ies[1].text(), c.cause);
    }
    EXPECT_EQ(iax::client::credentials(session).refresh,
              0); // unregistering leaves the refresh alone
}

TEST_F(RegisterTest, RegauthDuringUnregistrationIsAnsweredWithRegrel) {
    // The answer to a challenge repeats the kind of request that is pending. The session must
    // remember that it is unregistering, or the REGAUTH would be answered with a REGREQ and
    // register the user again.
    ASSERT_GE(iax_unregister(session, "192.0.2.7", "alice", "pw", nullptr), 0);
    challenge(Ies().u16(IAX_IE_AUTHMETHODS, 1));
    auto releases = server().received_iax(IAX_CMD_REGREL);
    ASSERT_EQ(releases.size(), 2u);
    auto ies = releases[1].ies();
    EXPECT_EQ(ie_numbers(ies),
              (std::vector<int>{IAX_IE_USERNAME, IAX_IE_PASSWORD, IAX_IE_CAUSE, IAX_IE_CALLTOKEN}));
    // The second release repeats the cause, although the application gave it just once, with the
    // first call.
    EXPECT_EQ(ies[2].text(), "Unspecified");
    EXPECT_TRUE(server().received_iax(IAX_CMD_REGREQ).empty());
}

TEST_F(RegisterTest, RegisterAfterUnregisterClearsTheCause) {
    ASSERT_GE(iax_unregister(session, "192.0.2.7", "alice", "pw", "bye"), 0);
    ASSERT_GE(iax_register(session, "192.0.2.7", "alice", "pw", 30), 0);
    // Checks each byte of the field and not just the first, so that no part of "bye" stays behind
    // a leading zero.
    for (char byte : iax::client::credentials(session).unregister_cause)
        ASSERT_EQ(byte, 0);
    challenge(Ies().u16(IAX_IE_AUTHMETHODS, 1));
    // The one release is the original. The challenge adds a second REGREQ, so the answer follows
    // the newer call and not the earlier unregistration.
    EXPECT_EQ(server().received_iax(IAX_CMD_REGREL).size(), 1u);
    EXPECT_EQ(server().received_iax(IAX_CMD_REGREQ).size(), 2u);
}

TEST_F(RegisterTest, VerdictsReachTheApplicationWithTheirElements) {
    ASSERT_GE(iax_register(session, "192.0.2.7", "alice", "pw", 60), 0);
    sockaddr_in apparent = iaxtest::make_addr("203.0.113.5", 4570);
    server().send_iax(session->callno, IAX_CMD_REGACK,
                      Ies()
                          .u16(IAX_IE_REFRESH, 120)
                          .addr(IAX_IE_APPARENT_ADDR, apparent)
                          .u16(IAX_IE_MSGCOUNT, 3)
                          .u32(IAX_IE_DATETIME, 0x12345678));
    auto events = iaxtest::run_for(200);
    ASSERT_EQ(events.size(), 1u);
    iax_event *e = events[0];
    EXPECT_EQ(e->kind, IAX_EV_REGACK);
    EXPECT_EQ(e->session, session);
    EXPECT_EQ(e->ies.refresh, 120);
    EXPECT_EQ(e->ies.msgcount, 3);
    EXPECT_EQ(e->ies.datetime, 0x12345678u);
    // Must be read before free_events() below, because the address is reached through the event.
    ASSERT_NE(e->ies.apparent_address, nullptr);
    sockaddr_in got;
    // Copied out instead of read through a cast, because the pointer into the received elements
    // need not be aligned for a sockaddr_in.
    std::memcpy(&got, e->ies.apparent_address, sizeof got);
    EXPECT_EQ(got.sin_port, apparent.sin_port);
    EXPECT_EQ(got.sin_addr.s_addr, apparent.sin_addr.s_addr);
    iaxtest::free_events(events);

    // The same session can register again after a REGACK, and the rejection that follows belongs
    // to this second request.
    ASSERT_GE(iax_register(session, "192.0.2.7", "alice", "pw", 60), 0);
    server().send_iax(session->callno, IAX_CMD_REGREJ, Ies().str(IAX_IE_CAUSE, "Unknown peer"));
    events = iaxtest::run_for(200);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0]->kind, IAX_EV_REGREJ);
    // Stops the test on a missing cause, which the string comparison below would otherwise report
    // less clearly.
    ASSERT_NE(events[0]->ies.cause, nullptr);
    EXPECT_STREQ(events[0]->ies.cause, "Unknown peer");
    iaxtest::free_events(events);
}

TEST_F(RegisterTest, SilentServerEndsInTimeout) {
    ASSERT_GE(iax_register(session, "192.0.2.7", "alice", "pw", 60), 0);
    // 40 seconds in steps of 50 ms, enough for the retransmissions to run out. The single event
    // shows that the timeout is reported once.
    auto events = iaxtest::run_for(40000, 50);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0]->kind, IAX_EV_TIMEOUT);
    EXPECT_EQ(events[0]->session, session);
    iaxtest::free_events(events);
    // Passing true counts retransmissions as well: the first request and 10 repeats make 11.
    EXPECT_EQ(server().received_iax(IAX_CMD_REGREQ, true).size(), 11u);
}

// The name is fine; the lookup ran out of memory. Calls and registrations
// share the lookup.
TEST_F(RegisterTest, ALookupOutOfMemorySaysSo) {
    g_lookup_fails = true;
    // "localhost" has to be a name here: an address literal would not reach the lookup that is
    // made to fail.
    EXPECT_EQ(iax_register(session, "localhost", "alice", "pw", 60), -1);
    EXPECT_STREQ(iax_errstr, "Out of memory\n");
    // Overwrites the message, so that the second "Out of memory" must have been written by
    // iax_call and not left over from iax_register.
    std::snprintf(iax_errstr, sizeof iax_errstr, "unchanged");
    iax_session *call = iax_session_new();
    EXPECT_EQ(iax_call(call, "1", "n", "localhost/100", nullptr, 0, 4, 4), -1);
    // Reset before the remaining checks. The checks made while it is set are EXPECTs, which do not
    // leave the test early, so the flag cannot stay on for later tests.
    g_lookup_fails = false;
    EXPECT_STREQ(iax_errstr, "Out of memory\n");
    EXPECT_TRUE(net->sent().empty());
    iax_destroy(call);
}

// An address literal is read without the resolver (it costs a lookup per
// call set up otherwise): it works with the lookup failing, and gives the
// address the lookup would.
TEST_F(RegisterTest, AnAddressLiteralNeedsNoLookup) {
    g_lookup_fails = true;
    iax_session *call = iax_session_new();
    const int res = iax_call(call, "1", "n", "127.0.0.9/100", nullptr, 0, 4, 4);
    // Switched back before anything is checked, so that a failure here does not break the lookups
    // of later tests.
    g_lookup_fails = false;
    EXPECT_GE(res, 0) << iax_errstr;
    // The dial string names no port, so the address read from the literal must come with the
    // default 4569.
    EXPECT_TRUE(iaxtest::same_addr(iax_get_peer_addr(call), iaxtest::make_addr("127.0.0.9", 4569)));
    iax_destroy(call);
}

// The .invalid domain is reserved and never resolves, so the failure does not depend on the
// machine's network.
TEST_F(RegisterTest, UnresolvableHostSendsNothing) {
    const iax::engine_addr before = session->peeraddr;
    EXPECT_EQ(iax_register(session, "no-such-host.invalid:4000", "alice", "pw", 60), -1);
    // The message names the host without ":4000", since the port was split off before the lookup.
    EXPECT_STREQ(iax_errstr, "Invalid hostname: no-such-host.invalid");
    EXPECT_TRUE(net->sent().empty());
    // Secret and cause are already stored; address, user name and refresh not.
    EXPECT_STREQ(iax::client::credentials(session).secret, "pw");
    EXPECT_EQ(std::memcmp(&session->peeraddr, &before, sizeof before), 0);
    EXPECT_STREQ(iax::client::credentials(session).username, "");
    EXPECT_EQ(iax::client::credentials(session).refresh, 0);
}

TEST_F(RegisterTest, LongCredentialsAreCutToTheirFields) {
    std::string peer(200, 'p'), secret(200, 's');
    // Each text is longer than its field, and the stored copies keep 79 characters and a closing
    // zero.
    ASSERT_GE(iax_unregister(session, "192.0.2.7", peer.c_str(), secret.c_str(),
                             std::string(300, 'c').c_str()),
              0);
    EXPECT_EQ(std::strlen(iax::client::credentials(session).username), 79u);
    EXPECT_EQ(std::strlen(iax::client::credentials(session).secret), 79u);
    EXPECT_EQ(std::strlen(iax::client::credentials(session).unregister_cause), 79u);
    // The request itself names the whole peer text; the cause is the stored one.
    auto ies = last_request(IAX_CMD_REGREL).ies();
    // The 200-character name fits an element, whose length is one byte and so at most 255. The
    // 300-character cause would not, but it is sent from the stored copy of 79.
    EXPECT_EQ(ies[0].text(), peer);
    EXPECT_EQ(ies[1].text(), std::string(79, 'c'));
}

} // namespace
