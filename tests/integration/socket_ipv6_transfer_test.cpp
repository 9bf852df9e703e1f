// A native transfer over IPv6 on real loopback sockets: the library is one
// end of a call on ::1; a bridge and the transfer target, played by the test
// on sockets of their own, move the call to the target (TXREQ naming it in
// the 28-octet APPARENT ADDR, TXCNT, TXACC, TXREADY, TXREL), and the voice
// then goes to the target. Skips, saying why, where the host has no IPv6.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <cstring>
#include <poll.h>
#include <unistd.h>
#include <vector>

#include <iaxkit/iaxkit.h>

#include "engine/state.h"
#include "support/frame_view.h"
#include "support/loopback_udp.h"
#include "support/scripted_peer.h"
#include "wire/address.h"

namespace {

using iaxtest::FrameView;
using iaxtest::Ies;

// A peer on its own socket on ::1 that numbers its full frames and
// acknowledges what it has read of the library's.
class Peer6 {
  public:
    explicit Peer6(int callno) : callno_(callno) { fd_ = iaxtest::bound_udp6(&port_); }
    ~Peer6() {
        if (fd_ >= 0)
            close(fd_);
    }
    bool ok() const { return fd_ >= 0; }
    sockaddr_in6 addr() const { return iaxtest::loopback6(port_); }
    int callno() const { return callno_; }

    void send_iax(int lib_port, int dcallno, int cmd, const Ies &ies = {}, bool numbered = true) {
        ts_ += 10;
        std::vector<uint8_t> f =
            iaxtest::full_frame(callno_, dcallno, ts_, oseqno_, next_from_library_, 6, cmd);
        for (uint8_t b : ies.bytes)
            f.push_back(b);
        const sockaddr_in6 to = iaxtest::loopback6(static_cast<uint16_t>(lib_port));
        sendto(fd_, f.data(), f.size(), 0, reinterpret_cast<const sockaddr *>(&to), sizeof to);
        if (numbered)
            oseqno_ = (oseqno_ + 1) & 0xff;
    }

    // Runs the library's loop until this peer has read a frame `pick`
    // accepts (up to two seconds); returns it, or an empty view.
    template <class F>
    FrameView wait_for(F pick, sockaddr_storage *from = nullptr) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        while (std::chrono::steady_clock::now() < end) {
            while (iax_event *e = iax_get_event(0))
                iax_event_free(e);
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, 10) <= 0)
                continue;
            uint8_t buf[1500];
            sockaddr_storage src{};
            socklen_t len = sizeof src;
            const ssize_t n =
                recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr *>(&src), &len);
            if (n <= 0)
                continue;
            FrameView v = FrameView::parse(std::vector<uint8_t>(buf, buf + n));
            if (v.kind == FrameView::Full && !v.is_iax(IAX_CMD_ACK))
                next_from_library_ = (v.oseqno + 1) & 0xff;
            if (pick(v)) {
                if (from)
                    *from = src;
                return v;
            }
        }
        return {};
    }

  private:
    int fd_ = -1;
    uint16_t port_ = 0;
    int callno_;
    int oseqno_ = 0;
    int next_from_library_ = 0;
    uint32_t ts_ = 0;
};

class SocketIpv6Transfer : public ::testing::Test {
  protected:
    void SetUp() override { iax::library_reset(); }
    void TearDown() override { iax::library_reset(); }
};

TEST_F(SocketIpv6Transfer, TheCallMovesToTheTargetAndItsVoiceFollows) {
    if (!iaxtest::host_has_ipv6())
        GTEST_SKIP() << "no IPv6 on this host: a UDP socket cannot be bound to ::1";
    const sockaddr_in6 here = iaxtest::loopback6(0);
    const int port = iax_init_bind(reinterpret_cast<const sockaddr *>(&here), sizeof here, 0);
    ASSERT_GT(port, 0) << iax_errstr;
    Peer6 bridge(11), target(33);
    ASSERT_TRUE(bridge.ok() && target.ok());

    // The bridge calls; the library accepts.
    bridge.send_iax(port, 0, IAX_CMD_NEW, Ies().u16(IAX_IE_VERSION, 2));
    iax_session *s = nullptr;
    for (int i = 0; i < 200 && !s; ++i) {
        iax_event *e = iax_get_event(0);
        if (e && e->kind == IAX_EV_NEW)
            s = e->session;
        iax_event_free(e);
        if (!s)
            usleep(2000);
    }
    ASSERT_NE(s, nullptr);
    ASSERT_GE(iax_accept(s, IAX_FORMAT_ULAW), 0);
    FrameView accept = bridge.wait_for([](const FrameView &v) { return v.is_iax(IAX_CMD_ACCEPT); });
    ASSERT_TRUE(accept.is_iax(IAX_CMD_ACCEPT));
    const int lib_callno = accept.scallno;

    // TXREQ naming the target in the IPv6 form.
    const sockaddr_in6 t = target.addr();
    uint8_t apparent[28];
    ASSERT_EQ(iax::encode_apparent_addr(reinterpret_cast<const sockaddr *>(&t), sizeof t, apparent),
              28u);
    bridge.send_iax(port, lib_callno, IAX_CMD_TXREQ,
                    Ies()
                        .raw(IAX_IE_APPARENT_ADDR, apparent, sizeof apparent)
                        .u16(IAX_IE_CALLNO, 33)
                        .u32(IAX_IE_TRANSFERID, 77));
    sockaddr_storage from{};
    FrameView cnt =
        target.wait_for([](const FrameView &v) { return v.is_iax(IAX_CMD_TXCNT); }, &from);
    ASSERT_TRUE(cnt.is_iax(IAX_CMD_TXCNT));
    EXPECT_EQ(from.ss_family, AF_INET6);
    EXPECT_EQ(cnt.dcallno, 33);

    target.send_iax(port, lib_callno, IAX_CMD_TXACC, Ies().u32(IAX_IE_TRANSFERID, 77), false);
    FrameView ready = bridge.wait_for([](const FrameView &v) { return v.is_iax(IAX_CMD_TXREADY); });
    ASSERT_TRUE(ready.is_iax(IAX_CMD_TXREADY));
    bridge.send_iax(port, lib_callno, IAX_CMD_TXREL, Ies().u16(IAX_IE_CALLNO, 33));
    bridge.wait_for([](const FrameView &v) { return v.is_iax(IAX_CMD_ACK); });

    // The call is the target's now: voice goes there.
    const uint8_t voice[160] = {};
    ASSERT_GT(iax_send_voice(s, IAX_FORMAT_ULAW, voice, sizeof voice, 160), 0);
    FrameView v = target.wait_for(
        [](const FrameView &f) { return f.kind != FrameView::Full || f.type == IAX_FRAME_VOICE; },
        &from);
    ASSERT_NE(v.kind, FrameView::Short) << "no voice reached the target";
    EXPECT_EQ(from.ss_family, AF_INET6);
    sockaddr_storage peer{};
    socklen_t len = sizeof peer;
    ASSERT_EQ(iax_get_peer_sockaddr(s, reinterpret_cast<sockaddr *>(&peer), &len), 0);
    char text[64];
    iax_addr_to_string(reinterpret_cast<sockaddr *>(&peer), len, text, sizeof text);
    EXPECT_EQ(std::string(text), "[::1]:" + std::to_string(ntohs(t.sin6_port)));
}

} // namespace
