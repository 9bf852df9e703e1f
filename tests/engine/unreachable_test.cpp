// Peers that cannot be reached: the kernel's ICMP errors for datagrams we
// sent end a session at once, but only two in a row with nothing from the
// peer between, and only for a datagram of that session to that peer.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <unistd.h>

#include <iaxkit/iaxkit.h>

#include "core_fixture.h"
#include "engine/unreachable.h"
#include "support/loopback_udp.h"
#include "support/scripted_peer.h"

namespace {

using coretest::CoreTest;
using iaxtest::ManualClock;

class Unreachable : public CoreTest {
  protected:
    // What the kernel quotes of a full frame of ours: its header.
    std::vector<uint8_t> ours() const {
        return iaxtest::full_frame(s->callno, 4321, 3, 0, 0, IAX_FRAME_IAX, IAX_CMD_NEW);
    }
    void icmp(const std::vector<uint8_t> &quoted, int err = ECONNREFUSED,
              const iax::engine_addr *to = nullptr) {
        iax::icmp_unreachable(to ? *to : s->peeraddr, quoted.data(), quoted.size(), err, now());
    }
    // A PING from the peer, as proof that it is there.
    void peer_speaks() {
        const auto b =
            iaxtest::full_frame(4321, s->callno, 10, seq_++, 0, IAX_FRAME_IAX, IAX_CMD_PING);
        const sockaddr_in from = iax::engine_addr_sockaddr_in(s->peeraddr);
        if (iax_event *e = iax_net_process(b.data(), int(b.size()), &from))
            iax_event_free(e);
    }
    // What the loop gives over the next 100 ms (an error waits 50 ms for
    // datagrams the socket still holds before it ends anything).
    std::vector<iax_event *> events() { return iaxtest::run_for(100, 5); }
    uint8_t seq_ = 0;
};

TEST_F(Unreachable, TwoInARowEndTheSessionAsItsTimeoutWould) {
    ASSERT_GT(command(IAX_CMD_NEW), 0);
    icmp(ours());
    auto none = events();
    EXPECT_TRUE(none.empty()) << "one stray message ends nothing";
    icmp(ours(), EHOSTUNREACH);
    auto got = events();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0]->kind, IAX_EV_TIMEOUT);
    EXPECT_EQ(got[0]->session, s);
    ASSERT_NE(got[0]->ies.cause, nullptr);
    EXPECT_STREQ(got[0]->ies.cause, "Host unreachable at 127.0.0.2:4569");
    EXPECT_STREQ(iax_errstr, "Host unreachable at 127.0.0.2:4569");
    iaxtest::free_events(got);
    // It is told once; its frames went with it.
    icmp(ours());
    icmp(ours());
    auto later = iaxtest::run_for(40000, 500);
    EXPECT_TRUE(later.empty());
    iaxtest::free_events(later);
}

// The socket reports an error ahead of the datagrams queued before it: the
// peer's HANGUP, read just after its closed port's errors, ends the call as
// a HANGUP, not as unreachable.
TEST_F(Unreachable, WhatThePeerSentBeforeTheErrorsStillCounts) {
    ASSERT_GT(command(IAX_CMD_NEW), 0);
    icmp(ours());
    icmp(ours());
    peer_speaks();
    auto got = events();
    for (iax_event *e : got)
        EXPECT_NE(e->kind, IAX_EV_TIMEOUT);
    iaxtest::free_events(got);
    EXPECT_FALSE(s->unreachable_ended);
}

TEST_F(Unreachable, APeerThatAnswersOrAForgedMessageEndsNothing) {
    ASSERT_GT(command(IAX_CMD_NEW), 0);
    const iax::engine_addr elsewhere = iax::engine_addr_of(iaxtest::make_addr("192.0.2.99", 4570));
    auto other_call = ours();
    other_call[1] ^= 0x55; // another call number
    for (int round = 0; round < 5; ++round) {
        icmp(ours());
        peer_speaks(); // the peer is there after all
        icmp(other_call);
        icmp(ours(), ECONNREFUSED, &elsewhere);
    }
    auto got = events();
    for (iax_event *e : got)
        EXPECT_NE(e->kind, IAX_EV_TIMEOUT);
    iaxtest::free_events(got);
    EXPECT_FALSE(s->unreachable_ended);
    // A peer that has hung up (its HANGUP still waiting behind its voice)
    // went away as it said: its closed port ends nothing more.
    peer_speaks();
    const auto hangup =
        iaxtest::full_frame(4321, s->callno, 20, seq_++, 0, IAX_FRAME_IAX, IAX_CMD_HANGUP);
    const sockaddr_in from = iax::engine_addr_sockaddr_in(s->peeraddr);
    if (iax_event *e = iax_net_process(hangup.data(), int(hangup.size()), &from))
        iax_event_free(e);
    ASSERT_TRUE(s->peer_ended);
    icmp(ours());
    icmp(ours());
    EXPECT_FALSE(s->unreachable_ended);
}

// Media counts as the peer speaking too: a mini frame, a video frame or a
// trunk entry of the call between two errors keeps the session.
TEST_F(Unreachable, MediaFromThePeerBetweenTheErrorsEndsNothing) {
    const std::vector<uint8_t> mini = {0x10, 0xe1, 0x00, 0x28, 0xff, 0xff, 0xff, 0xff};
    const std::vector<uint8_t> video = {0x00, 0x00, 0x90, 0xe1, 0x00, 0x28, 0xff, 0xff};
    const std::vector<uint8_t> trunk = {0x00, 0x00, 0x01, 0x01, 0x00, 0x00, 0x03, 0xfc, 0x00,
                                        0x04, 0x10, 0xe1, 0x00, 0x28, 0xff, 0xff, 0xff, 0xff};
    ASSERT_GT(command(IAX_CMD_NEW), 0);
    peer_speaks();
    for (const auto *media : {&mini, &video, &trunk}) {
        SCOPED_TRACE(media == &mini ? "mini" : media == &video ? "video" : "trunk");
        icmp(ours());
        const sockaddr_in from = iax::engine_addr_sockaddr_in(s->peeraddr);
        if (iax_event *e = iax_net_process(media->data(), int(media->size()), &from))
            iax_event_free(e);
        icmp(ours());
        auto got = events();
        for (iax_event *e : got)
            EXPECT_NE(e->kind, IAX_EV_TIMEOUT);
        iaxtest::free_events(got);
        EXPECT_FALSE(s->unreachable_ended);
    }
}

// Real sockets: a call to a closed port on loopback used to retransmit for
// 31 s while the kernel reported "port unreachable" for every datagram.
TEST(SocketUnreachable, ACallToAClosedPortEndsAtOnce) {
    iax::library_reset();
    ASSERT_GT(iax_init(-1), 0);
    uint16_t port = 0;
    const int holder = iaxtest::bound_udp(&port);
    ASSERT_GE(holder, 0);
    close(holder); // nobody listens there now
    iax_session *s = iax_session_new();
    char dial[64];
    std::snprintf(dial, sizeof dial, "127.0.0.1:%u/100", port);
    ASSERT_GE(iax_call(s, "1", "n", dial, nullptr, 0, IAX_FORMAT_ULAW, IAX_FORMAT_ULAW), 0)
        << iax_errstr;
    using steady = std::chrono::steady_clock;
    const auto t0 = steady::now();
    const auto ms = [&] {
        return std::chrono::duration_cast<std::chrono::milliseconds>(steady::now() - t0).count();
    };
    iax_event *timeout = nullptr;
    while (!timeout && ms() < 10000) {
        iax_event *e = iax_get_event(1);
        if (e && e->kind == IAX_EV_TIMEOUT)
            timeout = e;
        else if (e)
            iax_event_free(e);
    }
    ASSERT_NE(timeout, nullptr);
    EXPECT_LT(ms(), 3000);
    const std::string want = "Port unreachable at 127.0.0.1:" + std::to_string(port);
    ASSERT_NE(timeout->ies.cause, nullptr);
    EXPECT_EQ(std::string(timeout->ies.cause), want);
    EXPECT_EQ(std::string(iax_errstr), want);
    iax_event_free(timeout);
    iax_destroy(s);
    iax::library_reset();
}

} // namespace
