// The serving side: a registrar's challenge and verdicts, and a caller
// challenged before its call is accepted, against a peer played by the test
// over the fake network.
#include <gtest/gtest.h>
#include <optional>
#include <string>

#include "client/md5.h"
#include "engine/session.h"
#include "support/library_fixture.h"
#include "support/scripted_peer.h"

namespace {

using iaxtest::find_ie;
using iaxtest::ie_numbers;
using iaxtest::Ies;
using iaxtest::ScriptedPeer;
using iaxtest::SentFrame;

// Builds the digest a peer would send in IAX_IE_MD5_RESULT with the library's own helper, so the
// tests here show that making and verifying a proof agree, not that either matches a digest
// computed elsewhere. A failure of the helper is recorded without stopping the test.
std::string md5_of(const std::string &challenge, const std::string &secret) {
    iax::client::md5_text t;
    EXPECT_TRUE(iax::client::md5_result_text(challenge, secret, t));
    return t.data();
}

// Each test plays one remote peer by hand and looks at both sides of the library: the events it
// raises to the application and the frames it sends back to the peer.
class ServingTest : public iaxtest::LibraryTest {
  protected:
    void SetUp() override {
        LibraryTest::SetUp();
        net->set_routing(false);
        // Signalling then comes out as it arrives.
        iax_disable_jitterbuffer();
        peer_.emplace(*net, iaxtest::make_addr("192.0.2.9", 4570), 55);
    }
    void TearDown() override {
        // The registrar switch takes no session, so it would outlast the test that set it.
        // NothingIsServedUnlessAsked relies on finding it off.
        iax_set_registrar(0);
        LibraryTest::TearDown();
    }

    ScriptedPeer &peer() { return *peer_; }

    // The one event the last datagram raised (the test frees it).
    iax_event *one_event(int kind) {
        // Returns nullptr when nothing was raised, so callers assert on the pointer before using
        // it. A wrong count or kind is only recorded: the first event is still handed over, and
        // the caller has to free it.
        auto events = iaxtest::drain_events();
        EXPECT_EQ(events.size(), 1u);
        iax_event *ev = events.empty() ? nullptr : events.front();
        // Starts at 1 because the front event now belongs to the caller; the surplus ones would
        // otherwise leak when the count check fails.
        for (size_t i = 1; i < events.size(); ++i)
            iax_event_free(events[i]);
        if (ev) {
            EXPECT_EQ(ev->kind, kind);
        }
        return ev;
    }

    // Optional because the peer needs the network, and so is built in SetUp after the base fixture
    // has done its part.
    std::optional<ScriptedPeer> peer_;
};

TEST_F(ServingTest, RegistrarChallengesChecksAndAcknowledges) {
    iax_set_registrar(1);
    // Call number 0 addresses no existing session, so this REGREQ has to open one; the later
    // answer is sent to s->callno instead.
    peer().send_iax(0, IAX_CMD_REGREQ, Ies().str(IAX_IE_USERNAME, "alice").u16(IAX_IE_REFRESH, 60));
    iax_event *ev = one_event(IAX_EV_REGREQ);
    ASSERT_NE(ev, nullptr);
    // Kept apart from the event, which is freed before the challenge, the verdict and the
    // comparison with the second event's session.
    iax_session *s = ev->session;
    EXPECT_STREQ(ev->ies.username, "alice");
    EXPECT_EQ(ev->ies.refresh, 60);
    EXPECT_EQ(iax_auth_verify(ev, "s3cret", "1234", 2), 0) << "no proof yet";
    iax_event_free(ev);

    // The methods argument is a bit mask: 1 allows plaintext and 2 allows MD5, so the 3 used in
    // the caller test allows both.
    ASSERT_GE(iax_reg_challenge(s, "alice", 2, "1234"), 0);
    auto sent = peer().received_iax(IAX_CMD_REGAUTH);
    ASSERT_EQ(sent.size(), 1u);
    auto ies = sent[0].ies();
    // Comparing whole vectors fixes the order of the elements as well as their presence.
    EXPECT_EQ(ie_numbers(ies),
              (std::vector<int>{IAX_IE_USERNAME, IAX_IE_AUTHMETHODS, IAX_IE_CHALLENGE}));
    EXPECT_EQ(find_ie(ies, IAX_IE_CHALLENGE)->text(), "1234");

    peer().send_iax(s->callno, IAX_CMD_REGREQ,
                    Ies()
                        .str(IAX_IE_USERNAME, "alice")
                        .str(IAX_IE_MD5_RESULT, md5_of("1234", "s3cret"))
                        .u16(IAX_IE_REFRESH, 60));
    ev = one_event(IAX_EV_REGREQ);
    ASSERT_NE(ev, nullptr);
    EXPECT_EQ(ev->session, s) << "the answer comes on the challenged session";
    EXPECT_EQ(iax_auth_verify(ev, "s3cret", "1234", 2), 1);
    // From here each check spoils one input of the successful call above: the secret's case, the
    // challenge, the allowed methods, then a null secret and a null event. All of them must give 0
    // rather than an error code or a crash.
    EXPECT_EQ(iax_auth_verify(ev, "s3creT", "1234", 2), 0);
    EXPECT_EQ(iax_auth_verify(ev, "s3cret", "1235", 2), 0);
    EXPECT_EQ(iax_auth_verify(ev, "s3cret", "1234", 1), 0) << "MD5 not allowed";
    EXPECT_EQ(iax_auth_verify(ev, nullptr, "1234", 2), 0);
    EXPECT_EQ(iax_auth_verify(nullptr, "s3cret", "1234", 2), 0);
    iax_event_free(ev);

    ASSERT_GE(iax_reg_ack(s, "alice", 120), 0);
    sent = peer().received_iax(IAX_CMD_REGACK);
    ASSERT_EQ(sent.size(), 1u);
    ies = sent[0].ies();
    EXPECT_EQ(ie_numbers(ies), (std::vector<int>{IAX_IE_USERNAME, IAX_IE_DATETIME, IAX_IE_REFRESH,
                                                 IAX_IE_APPARENT_ADDR}));
    // The refresh travels as two bytes, high byte first, so 120 seconds is {0, 120}.
    EXPECT_EQ(find_ie(ies, IAX_IE_REFRESH)->data, (std::vector<uint8_t>{0, 120}));
    const auto &apparent = find_ie(ies, IAX_IE_APPARENT_ADDR)->data;
    ASSERT_EQ(apparent.size(), 16u);
    // The element is laid out like an IPv4 socket address: port in bytes 2 and 3, address in bytes
    // 4 to 7, both in network order. Port 4570 arrives as 17 and 218, and 17 * 256 + 218 = 4570.
    EXPECT_EQ(apparent[2] << 8 | apparent[3], 4570);
    EXPECT_EQ(std::vector<uint8_t>(apparent.begin() + 4, apparent.begin() + 8),
              (std::vector<uint8_t>{192, 0, 2, 9}));
    EXPECT_TRUE(iaxtest::drain_events().empty()) << "the session is the application's no more";
}

TEST_F(ServingTest, RefusalAndPlaintextProofs) {
    iax_set_registrar(1);
    peer().send_iax(0, IAX_CMD_REGREQ,
                    Ies().str(IAX_IE_USERNAME, "bob").str(IAX_IE_PASSWORD, "pw"));
    iax_event *ev = one_event(IAX_EV_REGREQ);
    ASSERT_NE(ev, nullptr);
    // A plaintext proof is compared with the secret directly, so no challenge is needed and
    // nullptr is accepted for it.
    EXPECT_EQ(iax_auth_verify(ev, "pw", nullptr, 1), 1);
    EXPECT_EQ(iax_auth_verify(ev, "pw", nullptr, 2), 0) << "plaintext not allowed";
    // One secret is shorter than the password sent and the next one longer, so a comparison that
    // stopped at the end of either string would wrongly pass one of them.
    EXPECT_EQ(iax_auth_verify(ev, "p", nullptr, 1), 0);
    EXPECT_EQ(iax_auth_verify(ev, "pww", nullptr, 1), 0);
    // Has to come before the event is freed, since the session is read from it. The null cause
    // makes the library send its default text, checked below.
    ASSERT_GE(iax_reg_reject(ev->session, nullptr), 0);
    iax_event_free(ev);
    auto sent = peer().received_iax(IAX_CMD_REGREJ);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(find_ie(sent[0].ies(), IAX_IE_CAUSE)->text(), "Registration refused");
    EXPECT_EQ(iax_reg_challenge(nullptr, "bob", 2, nullptr), -1) << "MD5 needs a challenge";
}

// Without iax_set_registrar a REGREQ opens nothing, and without
// iax_auth_request an AUTHREP raises nothing: the protocol's behaviour.
TEST_F(ServingTest, NothingIsServedUnlessAsked) {
    peer().send_iax(0, IAX_CMD_REGREQ, Ies().str(IAX_IE_USERNAME, "alice"));
    EXPECT_TRUE(iaxtest::drain_events().empty());
    EXPECT_TRUE(peer().received().empty()) << "nothing answered, nothing kept";

    ScriptedPeer caller(*net, iaxtest::make_addr("192.0.2.10", 4569), 56);
    caller.send_iax(0, IAX_CMD_NEW, Ies().str(IAX_IE_USERNAME, "bob").u16(IAX_IE_VERSION, 2));
    iax_event *ev = one_event(IAX_EV_NEW);
    ASSERT_NE(ev, nullptr);
    iax_session *call = ev->session;
    iax_event_free(ev);
    caller.send_iax(call->callno, IAX_CMD_AUTHREP, Ies().str(IAX_IE_MD5_RESULT, "00"));
    EXPECT_TRUE(iaxtest::drain_events().empty());
    // No verdict was given on this call, so the test ends the session itself.
    iax_destroy(call);
}

TEST_F(ServingTest, CallerIsChallengedAndItsAnswerHandedOut) {
    peer().send_iax(0, IAX_CMD_NEW, Ies().str(IAX_IE_USERNAME, "bob").u16(IAX_IE_VERSION, 2));
    iax_event *ev = one_event(IAX_EV_NEW);
    ASSERT_NE(ev, nullptr);
    iax_session *call = ev->session;
    iax_event_free(ev);
    EXPECT_EQ(iax_auth_request(call, "bob", 2, nullptr), -1) << "MD5 needs a challenge";
    ASSERT_GE(iax_auth_request(call, "bob", 3, "98765"), 0);
    auto sent = peer().received_iax(IAX_CMD_AUTHREQ);
    // Exactly one AUTHREQ also shows that the request refused above for want of a challenge sent
    // nothing.
    ASSERT_EQ(sent.size(), 1u);
    auto ies = sent[0].ies();
    EXPECT_EQ(find_ie(ies, IAX_IE_USERNAME)->text(), "bob");
    EXPECT_EQ(find_ie(ies, IAX_IE_AUTHMETHODS)->data, (std::vector<uint8_t>{0, 3}));

    // Hex digits may come in either case, so the same digest is sent in capitals. The cast to
    // unsigned char is needed because std::toupper is undefined for negative values.
    std::string upper = md5_of("98765", "pw");
    for (char &c : upper)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    peer().send_iax(call->callno, IAX_CMD_AUTHREP, Ies().str(IAX_IE_MD5_RESULT, upper));
    ev = one_event(IAX_EV_AUTHREP);
    ASSERT_NE(ev, nullptr);
    EXPECT_EQ(ev->session, call);
    EXPECT_EQ(iax_auth_verify(ev, "pw", "98765", 3), 1) << "either case of digit";
    EXPECT_EQ(iax_auth_verify(ev, "px", "98765", 3), 0);
    iax_event_free(ev);
    // The first 31 of the 32 digits are right, so only a check of the length can refuse it. A
    // second AUTHREP on the same call still raises its event; judging the proof is left to
    // iax_auth_verify.
    peer().send_iax(call->callno, IAX_CMD_AUTHREP,
                    Ies().str(IAX_IE_MD5_RESULT, md5_of("98765", "pw").substr(0, 31)));
    ev = one_event(IAX_EV_AUTHREP);
    ASSERT_NE(ev, nullptr);
    EXPECT_EQ(iax_auth_verify(ev, "pw", "98765", 3), 0) << "a short digest proves nothing";
    iax_event_free(ev);
    iax_destroy(call);
}

} // namespace
