// The engine's one address type: IPv4 and v4-mapped IPv6 are one peer, and
// an IPv6 address reaches the application's send and receive functions
// only where it may.
#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <vector>

#include "core_fixture.h"
#include "engine/address.h"
#include "support/same_addr.h"
#include "wire/address.h"
#include "support/scripted_peer.h"

namespace coretest {
namespace {

iax::engine_addr v6(const char *ip, uint16_t port, uint32_t scope = 0, uint32_t flow = 0) {
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(port);
    a.sin6_scope_id = scope;
    a.sin6_flowinfo = flow;
    inet_pton(AF_INET6, ip, &a.sin6_addr);
    return iax::engine_addr_of(a);
}
iax::engine_addr v4(const char *ip, uint16_t port) {
    return iax::engine_addr_of(iaxtest::make_addr(ip, port));
}

TEST(EngineAddr, OneHostAndPortIsOneKey) {
    const struct Case {
        iax::engine_addr a, b;
        bool same;
        const char *why;
    } cases[] = {
        {v4("192.0.2.1", 4569), v6("::ffff:192.0.2.1", 4569), true, "v4-mapped is IPv4"},
        {v4("192.0.2.1", 4569), v6("::ffff:192.0.2.1", 4570), false, "port"},
        {v4("192.0.2.1", 4569), v6("::c000:201", 4569), false, "v4-compatible is IPv6"},
        {v6("2001:db8::1", 4569), v6("2001:db8::1", 4569, 0, 77), true, "flow label unread"},
        {v6("fe80::1", 4569, 2), v6("fe80::1", 4569, 3), false, "two links"},
        {v6("2001:db8::1", 4569), v6("2001:db8::2", 4569), false, "address"},
        {v6("::1", 4569), v4("0.0.0.1", 4569), false, "families"},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(c.a == c.b, c.same) << c.why;
        if (c.same) {
            EXPECT_EQ(iax::engine_addr_hash(c.a, 5), iax::engine_addr_hash(c.b, 5)) << c.why;
        }
    }
    EXPECT_FALSE(v6("::ffff:192.0.2.1", 1).is_v6());
    EXPECT_EQ(v6("::ffff:192.0.2.1", 1).v4.sin_family, AF_INET);
}

// A receive function that hands out one prepared datagram from a prepared
// address, and records the room it was given.
struct OneDatagram {
    std::vector<uint8_t> bytes;
    sockaddr_storage from{};
    socklen_t from_len = 0;
    socklen_t room_given = 0;
    bool ready = false;
};
OneDatagram g_one;

ssize_t one_recv(int, void *buf, size_t cap, int, sockaddr *from, socklen_t *fromlen) {
    g_one.room_given = *fromlen;
    if (!g_one.ready) {
        errno = EAGAIN;
        return -1;
    }
    g_one.ready = false;
    const size_t n = std::min(cap, g_one.bytes.size());
    std::memcpy(buf, g_one.bytes.data(), n);
    // Writes what it has, as a careless hook would: the room is not checked.
    std::memcpy(from, &g_one.from, g_one.from_len);
    *fromlen = g_one.from_len;
    return static_cast<ssize_t>(n);
}

std::vector<socklen_t> g_send_lens;
ssize_t counting_send(int, const void *, size_t len, int, const sockaddr *, socklen_t tolen) {
    g_send_lens.push_back(tolen);
    return static_cast<ssize_t>(len);
}

class AddressTest : public CoreTest {
  protected:
    void TearDown() override {
        for (iax_event *e : held_)
            iax_event_free(e);
        CoreTest::TearDown();
    }
    // Every event the datagram `process` hands in gives, at once or from
    // the loop within the next second; the test fixture frees them.
    template <class F>
    std::vector<iax_event *> deliver(F process) {
        std::vector<iax_event *> out;
        if (iax_event *e = process())
            out.push_back(e);
        std::vector<iax_event *> later = iaxtest::run_for(1000, 10);
        out.insert(out.end(), later.begin(), later.end());
        held_.insert(held_.end(), out.begin(), out.end());
        return out;
    }
    std::vector<iax_event *> held_;
    void SetUp() override {
        CoreTest::SetUp();
        g_one = OneDatagram{};
        g_send_lens.clear();
    }
    // A PING from the session's peer call, received from `from`.
    iax_event *receive_ping_from(const void *from, socklen_t len) {
        g_one.bytes = iaxtest::full_frame(4321, s->callno, 5, 0, 0, IAX_FRAME_IAX, IAX_CMD_PING);
        std::memcpy(&g_one.from, from, len);
        g_one.from_len = len;
        g_one.ready = true;
        iax_set_networking(nullptr, one_recv);
        return iax_get_event(0);
    }
};

TEST_F(AddressTest, AnIpv4PeerSeenThroughAnIpv6SocketIsTheSamePeer) {
    iax::set_wide_addresses(true);
    sockaddr_in6 mapped{};
    mapped.sin6_family = AF_INET6;
    mapped.sin6_port = net->addr(1).sin_port;
    mapped.sin6_addr.s6_addr[10] = mapped.sin6_addr.s6_addr[11] = 0xff;
    const sockaddr_in peer = net->addr(1);
    std::memcpy(mapped.sin6_addr.s6_addr + 12, &peer.sin_addr, 4);
    iax_event_free(receive_ping_from(&mapped, sizeof mapped));
    EXPECT_EQ(g_one.room_given, sizeof(sockaddr_in6));
    // Found by the IPv4 address it was aimed at: the session answers.
    size_t pongs = 0;
    for (size_t i = 0; i < sent_count(); ++i) {
        if (sent(i).is_iax(IAX_CMD_PONG)) {
            ++pongs;
            EXPECT_TRUE(iaxtest::same_addr(net->sent()[i].to, net->addr(1)));
        }
    }
    EXPECT_EQ(pongs, 1u);
    EXPECT_FALSE(s->peeraddr.is_v6());
}

TEST_F(AddressTest, WithoutConsentAHookSeesIpv4AddressesOnly) {
    // Offered room for an IPv4 address only; what it wrote is read as one.
    sockaddr_in6 wide{};
    wide.sin6_family = AF_INET6;
    iax_event *e = receive_ping_from(&wide, sizeof(sockaddr_in));
    EXPECT_EQ(g_one.room_given, sizeof(sockaddr_in));
    iax_event_free(e);

    // A session aimed at an IPv6 peer sends nothing through such a hook.
    iax_set_sendto(s, counting_send);
    iaxtest::aim_at_peer(s, v6("2001:db8::5", 4569), 4321);
    iax_send_ping(s); // kept for retransmission: its result says nothing yet
    iax_send_voice(s, IAX_FORMAT_ULAW, "abcd", 4, 4);
    // The mini frame that follows is sent once: its failure is reported.
    EXPECT_EQ(iax_send_voice(s, IAX_FORMAT_ULAW, "abcd", 4, 4), -1);
    EXPECT_NE(std::strstr(iax_errstr, std::strerror(EAFNOSUPPORT)), nullptr) << iax_errstr;
    EXPECT_TRUE(g_send_lens.empty());

    // With consent, the 28 octets go through.
    iax::set_wide_addresses(true);
    EXPECT_GT(iax_send_voice(s, IAX_FORMAT_ULAW, "abcd", 4, 4), 0);
    ASSERT_EQ(g_send_lens.size(), 1u);
    EXPECT_EQ(g_send_lens[0], sizeof(sockaddr_in6));
}

// The application's consent to IPv6 in hook mode is iax_init_ex's flags;
// without it an IPv6 sender is refused before anything is kept for it.
TEST_F(AddressTest, Ipv6SendersNeedConsentAndThenGetTheirSockaddrForms) {
    const iax::engine_addr peer6 = v6("2001:db8::7", 4570);
    const std::vector<uint8_t> new_frame = iaxtest::full_frame(
        77, 0, 3, 0, 0, IAX_FRAME_IAX, IAX_CMD_NEW, iaxtest::Ies().u16(IAX_IE_VERSION, 2).bytes);
    const int before = iax::session_count();
    EXPECT_EQ(iax_net_process_sockaddr(new_frame.data(), static_cast<int>(new_frame.size()),
                                       &peer6.sa, peer6.len),
              nullptr);
    EXPECT_NE(std::strstr(iax_errstr, "IPv6"), nullptr) << iax_errstr;
    EXPECT_EQ(iax::session_count(), before);

    EXPECT_EQ(iax_init_ex(0, 7), -1) << "unknown flags";
    EXPECT_EQ(iax_init_ex(0, IAX_INIT_DUALSTACK), 0) << "hook mode opens nothing";
    iax_session *call = nullptr;
    for (iax_event *e : deliver([&] {
             return iax_net_process_sockaddr(new_frame.data(), static_cast<int>(new_frame.size()),
                                             &peer6.sa, peer6.len);
         }))
        if (e->kind == IAX_EV_NEW)
            call = e->session;
    ASSERT_NE(call, nullptr);

    // The old form has no room: zeros and a reason.
    iax_errstr[0] = '\0';
    const sockaddr_in old = iax_get_peer_addr(call);
    EXPECT_EQ(old.sin_addr.s_addr, 0u);
    EXPECT_EQ(old.sin_port, 0);
    EXPECT_NE(std::strstr(iax_errstr, "iax_get_peer_sockaddr"), nullptr) << iax_errstr;
    // getpeername's contract: too little room fails and says what is needed.
    sockaddr_in small{};
    socklen_t len = sizeof small;
    EXPECT_EQ(iax_get_peer_sockaddr(call, reinterpret_cast<sockaddr *>(&small), &len), -1);
    EXPECT_EQ(len, sizeof(sockaddr_in6));
    sockaddr_storage got{};
    len = sizeof got;
    ASSERT_EQ(iax_get_peer_sockaddr(call, reinterpret_cast<sockaddr *>(&got), &len), 0);
    EXPECT_EQ(len, sizeof(sockaddr_in6));
    char text[64];
    iax_addr_to_string(reinterpret_cast<sockaddr *>(&got), len, text, sizeof text);
    EXPECT_STREQ(text, "[2001:db8::7]:4570");
    EXPECT_EQ(iax_get_peer_sockaddr(call, nullptr, &len), -1);

    // A v4-mapped sender is the IPv4 peer, given back as 16 octets.
    const iax::engine_addr mapped = v6("::ffff:192.0.2.9", 4569);
    ASSERT_FALSE(mapped.is_v6());
    sockaddr_in6 mapped6{};
    mapped6.sin6_family = AF_INET6;
    mapped6.sin6_port = htons(4569);
    inet_pton(AF_INET6, "::ffff:192.0.2.9", &mapped6.sin6_addr);
    const std::vector<uint8_t> other_new = iaxtest::full_frame(
        78, 0, 3, 0, 0, IAX_FRAME_IAX, IAX_CMD_NEW, iaxtest::Ies().u16(IAX_IE_VERSION, 2).bytes);
    iax_session *mapped_call = nullptr;
    for (iax_event *e : deliver([&] {
             return iax_net_process_sockaddr(other_new.data(), static_cast<int>(other_new.size()),
                                             reinterpret_cast<sockaddr *>(&mapped6),
                                             sizeof mapped6);
         }))
        if (e->kind == IAX_EV_NEW)
            mapped_call = e->session;
    ASSERT_NE(mapped_call, nullptr);
    len = sizeof got;
    ASSERT_EQ(iax_get_peer_sockaddr(mapped_call, reinterpret_cast<sockaddr *>(&got), &len), 0);
    EXPECT_EQ(len, sizeof(sockaddr_in));
    EXPECT_EQ(iax_get_peer_addr(mapped_call).sin_addr.s_addr, htonl(0xc0000209u));
}

TEST(AddrToString, TakesEitherFamilyAndRefusesTheRest) {
    char out[64];
    sockaddr_in6 mapped{};
    mapped.sin6_family = AF_INET6;
    mapped.sin6_port = htons(4569);
    inet_pton(AF_INET6, "::ffff:127.0.0.1", &mapped.sin6_addr);
    EXPECT_EQ(
        iax_addr_to_string(reinterpret_cast<sockaddr *>(&mapped), sizeof mapped, out, sizeof out),
        14);
    EXPECT_STREQ(out, "127.0.0.1:4569");
    sockaddr other{};
    other.sa_family = AF_UNIX;
    EXPECT_EQ(iax_addr_to_string(&other, sizeof other, out, sizeof out), -1);
    EXPECT_STREQ(out, "?");
    EXPECT_EQ(iax_addr_to_string(nullptr, 0, out, sizeof out), -1);
}

// An APPARENT ADDR of either form is read back from the event that carried
// it; iax_ies keeps its size and its field keeps to the IPv4 form.
TEST_F(AddressTest, AnEventsApparentAddressReadsInEitherForm) {
    const iax::engine_addr v6_addr = v6("2001:db8::1", 4570);
    uint8_t v6_form[28];
    ASSERT_EQ(iax::encode_apparent_addr(&v6_addr.sa, v6_addr.len, v6_form), sizeof v6_form);
    for (int form = 0; form < 2; ++form) {
        iaxtest::Ies ies;
        if (form == 0)
            ies.addr(IAX_IE_APPARENT_ADDR, iaxtest::make_addr("203.0.113.5", 4570));
        else
            ies.raw(IAX_IE_APPARENT_ADDR, v6_form, sizeof v6_form);
        ies.u16(IAX_IE_REFRESH, 60);
        const std::vector<uint8_t> regack =
            iaxtest::full_frame(4321, s->callno, 9, static_cast<int>(s->iseqno), 0, IAX_FRAME_IAX,
                                IAX_CMD_REGACK, ies.bytes);
        const sockaddr_in from = net->addr(1);
        iax_event *e = nullptr;
        for (iax_event *got : deliver([&] {
                 return iax_net_process(regack.data(), static_cast<int>(regack.size()), &from);
             }))
            if (got->kind == IAX_EV_REGACK)
                e = got;
        ASSERT_NE(e, nullptr);
        sockaddr_storage got{};
        socklen_t len = sizeof got;
        ASSERT_EQ(iax_event_get_apparent_addr(e, reinterpret_cast<sockaddr *>(&got), &len), 0);
        char text[64];
        iax_addr_to_string(reinterpret_cast<sockaddr *>(&got), len, text, sizeof text);
        EXPECT_STREQ(text, form == 0 ? "203.0.113.5:4570" : "[2001:db8::1]:4570");
        EXPECT_EQ(e->ies.apparent_address != nullptr, form == 0);
    }
    socklen_t len = sizeof(sockaddr_storage);
    sockaddr_storage got{};
    EXPECT_EQ(iax_event_get_apparent_addr(nullptr, reinterpret_cast<sockaddr *>(&got), &len), -1);
}

} // namespace
} // namespace coretest
