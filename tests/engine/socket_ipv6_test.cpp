// The library's own socket for IPv6 and dual stack, on real loopback:
// iax_init_ex and iax_init_bind, an IPv4 peer on a dual-stack socket, an
// IPv6 peer on ::1, and the fall-back where the host has no IPv6. Tests that
// need IPv6 skip, saying why, on a host without it.
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "engine/state.h"
#include "support/loopback_udp.h"
#include "support/scripted_peer.h"

namespace {

using iaxtest::host_has_ipv6;

#define REQUIRE_IPV6()                                                                             \
    do {                                                                                           \
        if (!host_has_ipv6())                                                                      \
            GTEST_SKIP() << "no IPv6 on this host: a UDP socket cannot be bound to ::1";           \
    } while (0)

using iaxtest::loopback6;

class SocketIpv6 : public ::testing::Test {
  protected:
    void SetUp() override { iax::library_reset(); }
    void TearDown() override {
        iax::library_reset();
        if (peer_ >= 0)
            close(peer_);
    }

    // A peer socket of `family` on loopback, port of the system's choosing.
    void open_peer(int family) {
        peer_ = socket(family, SOCK_DGRAM | SOCK_NONBLOCK, 0);
        ASSERT_GE(peer_, 0);
        if (family == AF_INET6) {
            sockaddr_in6 a = loopback6(0);
            ASSERT_EQ(bind(peer_, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
        } else {
            sockaddr_in a = iaxtest::loopback(0);
            ASSERT_EQ(bind(peer_, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
        }
    }
    void send_to(const void *to, socklen_t len, const std::vector<uint8_t> &bytes) {
        ASSERT_EQ(
            sendto(peer_, bytes.data(), bytes.size(), 0, static_cast<const sockaddr *>(to), len),
            static_cast<ssize_t>(bytes.size()));
    }
    // Runs the loop until an event of `kind` comes (up to two seconds).
    iax_session *wait_for(int kind) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        while (std::chrono::steady_clock::now() < end) {
            pollfd p{iax_get_fd(), POLLIN, 0};
            poll(&p, 1, 20);
            while (iax_event *e = iax_get_event(0)) {
                iax_session *s = e->kind == kind ? e->session : nullptr;
                iax_event_free(e);
                if (s)
                    return s;
            }
        }
        return nullptr;
    }
    // The first datagram the peer receives within two seconds, and whom from.
    std::vector<uint8_t> receive(sockaddr_storage *from) {
        pollfd p{peer_, POLLIN, 0};
        if (poll(&p, 1, 2000) <= 0)
            return {};
        uint8_t buf[1500];
        socklen_t len = sizeof *from;
        const ssize_t n =
            recvfrom(peer_, buf, sizeof buf, 0, reinterpret_cast<sockaddr *>(from), &len);
        return n > 0 ? std::vector<uint8_t>(buf, buf + n) : std::vector<uint8_t>{};
    }
    static std::string text(const sockaddr *a, socklen_t len) {
        char out[64];
        iax_addr_to_string(a, len, out, sizeof out);
        return out;
    }
    static std::vector<uint8_t> new_frame(int scallno) {
        std::vector<uint8_t> f =
            iaxtest::full_frame(scallno, 0, 3, 0, 0, IAX_FRAME_IAX, IAX_CMD_NEW);
        // VERSION 2, appended byte by byte (GCC 12 sees a false overrun in
        // an inlined vector insert here).
        for (uint8_t b : {uint8_t{IAX_IE_VERSION}, uint8_t{2}, uint8_t{0}, uint8_t{2}})
            f.push_back(b);
        return f;
    }
    int peer_ = -1;
};

TEST_F(SocketIpv6, AnIpv4PeerOnADualStackSocketIsAnIpv4Address) {
    const int port = iax_init_ex(-1, IAX_INIT_DUALSTACK);
    ASSERT_GT(port, 0) << iax_errstr;
    open_peer(AF_INET);
    const sockaddr_in to = iaxtest::loopback(static_cast<uint16_t>(port));
    send_to(&to, sizeof to, new_frame(61));
    iax_session *s = wait_for(IAX_EV_NEW);
    ASSERT_NE(s, nullptr);
    sockaddr_storage peer{};
    socklen_t len = sizeof peer;
    ASSERT_EQ(iax_get_peer_sockaddr(s, reinterpret_cast<sockaddr *>(&peer), &len), 0);
    EXPECT_EQ(peer.ss_family, AF_INET);
    EXPECT_EQ(len, sizeof(sockaddr_in));
    EXPECT_EQ(text(reinterpret_cast<sockaddr *>(&peer), len).rfind("127.0.0.1:", 0), 0u);
    EXPECT_EQ(iax_get_peer_addr(s).sin_addr.s_addr, htonl(INADDR_LOOPBACK));
    // And it is answered, as IPv4, from the port it called.
    ASSERT_GE(iax_accept(s, IAX_FORMAT_ULAW), 0);
    sockaddr_storage from{};
    std::vector<uint8_t> reply = receive(&from);
    ASSERT_FALSE(reply.empty());
    EXPECT_EQ(from.ss_family, AF_INET);
    EXPECT_EQ(ntohs(reinterpret_cast<sockaddr_in *>(&from)->sin_port), port);
}

TEST_F(SocketIpv6, AnIpv6PeerOnLoopbackIsAnsweredAsOne) {
    REQUIRE_IPV6();
    const sockaddr_in6 here = loopback6(0);
    const int port = iax_init_bind(reinterpret_cast<const sockaddr *>(&here), sizeof here, 0);
    ASSERT_GT(port, 0) << iax_errstr;
    open_peer(AF_INET6);
    const sockaddr_in6 to = loopback6(static_cast<uint16_t>(port));
    send_to(&to, sizeof to, new_frame(62));
    iax_session *s = wait_for(IAX_EV_NEW);
    ASSERT_NE(s, nullptr);
    sockaddr_storage peer{};
    socklen_t len = sizeof peer;
    ASSERT_EQ(iax_get_peer_sockaddr(s, reinterpret_cast<sockaddr *>(&peer), &len), 0);
    EXPECT_EQ(len, sizeof(sockaddr_in6));
    EXPECT_EQ(text(reinterpret_cast<sockaddr *>(&peer), len).rfind("[::1]:", 0), 0u);
    ASSERT_GE(iax_accept(s, IAX_FORMAT_ULAW), 0);
    sockaddr_storage from{};
    ASSERT_FALSE(receive(&from).empty());
    EXPECT_EQ(from.ss_family, AF_INET6);
    // Bound to ::1 alone, an IPv4 peer cannot be reached: a dial string
    // naming one is refused, not sent.
    iax_session *other = iax_session_new();
    EXPECT_EQ(
        iax_call(other, "1", nullptr, "127.0.0.1/2", nullptr, 0, IAX_FORMAT_ULAW, IAX_FORMAT_ULAW),
        -1);
    EXPECT_NE(std::strstr(iax_errstr, "this socket can reach"), nullptr) << iax_errstr;
}

TEST_F(SocketIpv6, AnIpv4OnlySocketRefusesIpv6Hosts) {
    ASSERT_GT(iax_init(-1), 0);
    iax_session *s = iax_session_new();
    EXPECT_EQ(iax_call(s, "1", nullptr, "[::1]/2", nullptr, 0, IAX_FORMAT_ULAW, IAX_FORMAT_ULAW),
              -1);
    EXPECT_NE(std::strstr(iax_errstr, "IPv4 only"), nullptr) << iax_errstr;
}

// The host's lack of IPv6 is played by a socket call that refuses the
// family, as the kernel does without IPv6.
int no_ipv6_socket(int domain, int type, int protocol) {
    if (domain == AF_INET6) {
        errno = EAFNOSUPPORT;
        return -1;
    }
    return ::socket(domain, type, protocol);
}

TEST_F(SocketIpv6, DualStackFallsBackToIpv4WhereTheHostHasNoIpv6) {
    iax::socket_ops().open = no_ipv6_socket;
    iax_enable_debug();
    testing::internal::CaptureStderr();
    const int port = iax_init_ex(-1, IAX_INIT_DUALSTACK);
    const std::string log = testing::internal::GetCapturedStderr();
    ASSERT_GT(port, 0) << iax_errstr;
    EXPECT_NE(log.find("No IPv6 on this host"), std::string::npos) << log;
    sockaddr_storage bound{};
    socklen_t len = sizeof bound;
    ASSERT_EQ(getsockname(iax_get_fd(), reinterpret_cast<sockaddr *>(&bound), &len), 0);
    EXPECT_EQ(bound.ss_family, AF_INET);
    EXPECT_EQ(iax::state().families, iax::kFamilyIpv4);
}

TEST_F(SocketIpv6, Ipv6OnlyFailsWhereTheHostHasNoIpv6) {
    iax::socket_ops().open = no_ipv6_socket;
    EXPECT_EQ(iax_init_ex(-1, IAX_INIT_IPV6ONLY), -1);
    EXPECT_EQ(iax_get_fd(), -1);
}

TEST_F(SocketIpv6, ExplicitBindRefusesWhatItCannotBind) {
    sockaddr other{};
    other.sa_family = AF_UNIX;
    EXPECT_EQ(iax_init_bind(&other, sizeof other, 0), -1);
    const sockaddr_in here = iaxtest::loopback(0);
    EXPECT_EQ(iax_init_bind(reinterpret_cast<const sockaddr *>(&here), sizeof here, 5), -1);
    EXPECT_EQ(iax_init_bind(nullptr, 0, 0), -1);
    // An IPv4 loopback bind works and reaches IPv4 alone.
    const int port = iax_init_bind(reinterpret_cast<const sockaddr *>(&here), sizeof here, 0);
    ASSERT_GT(port, 0) << iax_errstr;
    EXPECT_EQ(iax::state().families, iax::kFamilyIpv4);
    EXPECT_EQ(iax_init_bind(reinterpret_cast<const sockaddr *>(&here), sizeof here, 0), 0)
        << "already started";
}

} // namespace
