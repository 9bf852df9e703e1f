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

} // namespace
} // namespace coretest
