// Trunk frames sent: with trunking enabled toward a peer, the mini-frame
// voice of every call with it leaves in one datagram a tick, split where the
// size requires, behind nothing and ahead of nothing of its own call.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "engine/state.h"
#include "inbound_fixture.h"
#include "support/alloc_counter.h"
#include "support/manual_clock.h"
#include "wire/frame.h"

namespace inbound_test {
namespace {

using iaxtest::ManualClock;

class TrunkSend : public InboundTest {
  protected:
    void SetUp() override {
        InboundTest::SetUp();
        calls.push_back(s);
        for (int i = 1; i < kCalls; ++i) {
            iax_session *x = iax_session_new();
            ASSERT_NE(x, nullptr);
            iaxtest::aim_at_peer(x, peer, kPeerCall + i);
            calls.push_back(x);
        }
        // Each call's first voice goes as a full frame, whatever trunking says.
        for (iax_session *x : calls)
            ASSERT_GT(voice(x, 0), 0);
        net->clear_sent();
    }
    void TearDown() override {
        iax_trunk_disable(peer_sa(), sizeof peer);
        InboundTest::TearDown();
    }
    const sockaddr *peer_sa() const { return reinterpret_cast<const sockaddr *>(&peer); }
    void enable(int flags = IAX_TRUNK_TIMESTAMPS) {
        ASSERT_EQ(iax_trunk_enable(peer_sa(), sizeof peer, flags), 0) << iax_errstr;
    }

    // A 20 ms frame of `x` whose octets say which call and which frame.
    int voice(iax_session *x, int n, size_t len = 20) {
        std::vector<uint8_t> b(len, static_cast<uint8_t>(n));
        b[0] = static_cast<uint8_t>(x->callno);
        return iax_send_voice(x, IAX_FORMAT_ULAW, b.data(), static_cast<int>(b.size()), 160);
    }
    // One tick: the clock moves 20 ms and the loop runs (sending what the
    // last tick queued), then every call sends frame `n`.
    void tick(int n) {
        ManualClock::advance_ms(20);
        drain_and_free();
        for (iax_session *x : calls)
            voice(x, n);
    }
    std::vector<FrameView> trunk_frames() const {
        std::vector<FrameView> out;
        for (const FrameView &f : sent())
            if (f.kind == FrameView::Trunk)
                out.push_back(f);
        return out;
    }
    iax_trunk_stats stats() const {
        iax_trunk_stats st{};
        EXPECT_EQ(iax_get_trunk_stats(peer_sa(), sizeof peer, &st, sizeof st), 0);
        return st;
    }

    // A full frame without payload from the peer of `x`, numbered as it
    // expects, stamped `ts`.
    Bytes peer_frame(iax_session *x, uint32_t ts, int type, int subclass) const {
        Bytes b(12);
        iax::put_be16(b.data(), static_cast<uint16_t>(0x8000 | x->peercallno));
        iax::put_be16(b.data() + 2, static_cast<uint16_t>(x->callno));
        iax::put_be32(b.data() + 4, 1000 + ts);
        b[8] = x->iseqno;
        b[9] = x->oseqno;
        b[10] = static_cast<uint8_t>(type);
        b[11] = static_cast<uint8_t>(subclass);
        return b;
    }

    static constexpr int kCalls = 10;
    std::vector<iax_session *> calls;
};

TEST_F(TrunkSend, OffByDefaultEveryCallSendsItsOwnMiniFrames) {
    tick(1);
    EXPECT_EQ(sent().size(), static_cast<size_t>(kCalls));
    for (const FrameView &f : sent())
        EXPECT_EQ(f.kind, FrameView::Mini);
    iax_trunk_stats st{};
    EXPECT_EQ(iax_get_trunk_stats(peer_sa(), sizeof peer, &st, sizeof st), -1);
}

TEST_F(TrunkSend, OneDatagramATickCarriesEveryCallsFrameAsItsMiniFrameWould) {
    // What the mini frames of one tick say, for comparison.
    tick(1);
    const std::vector<FrameView> minis = sent();
    net->clear_sent();
    enable();
    for (int n = 2; n <= 5; ++n)
        tick(n);
    ManualClock::advance_ms(20);
    drain_and_free();
    const auto frames = trunk_frames();
    EXPECT_EQ(sent().size(), frames.size()); // nothing else left
    ASSERT_EQ(frames.size(), 4u);
    for (size_t t = 0; t < frames.size(); ++t) {
        const FrameView &f = frames[t];
        EXPECT_TRUE(f.timestamped);
        ASSERT_EQ(f.entries.size(), static_cast<size_t>(kCalls));
        for (int i = 0; i < kCalls; ++i) {
            const auto &e = f.entries[i];
            EXPECT_EQ(e.callno, calls[i]->callno);
            // The call's own stamp, 20 ms a frame after the mini frame's.
            EXPECT_EQ(e.ts, static_cast<uint16_t>(minis[i].ts + 20 * (t + 1)));
            ASSERT_EQ(e.media.size(), 20u);
            EXPECT_EQ(e.media[0], calls[i]->callno);
            EXPECT_EQ(e.media[1], 2 + t);
        }
    }
    // Each datagram's own clock moves by the interval.
    EXPECT_EQ(frames[1].ts - frames[0].ts, 20u);
    const iax_trunk_stats st = stats();
    EXPECT_EQ(st.datagrams_sent, 4u);
    EXPECT_EQ(st.entries_sent, 4u * kCalls);
    EXPECT_EQ(iax::state().trunk.entries_sent, 4u * kCalls);
}

// A call whose peer has not proven its address keeps its three-times budget
// with trunking on: its voice is not trunked (a trunk datagram is charged to
// one call only, so a withheld one would take every other call's entries
// with it, and a sent one would carry the unproven call's voice past its
// budget).
TEST_F(TrunkSend, AnUnprovenCallKeepsItsBudgetAndHoldsBackNoOtherCall) {
    iax_session *unproven = calls[0];
    unproven->unproven = true;
    unproven->unproven_rx_bytes = 40; // its NEW
    enable();
    for (int n = 1; n <= 20; ++n)
        tick(n);
    ManualClock::advance_ms(20);
    drain_and_free();
    std::vector<int> entries(kCalls, 0);
    for (const FrameView &f : trunk_frames())
        for (const auto &e : f.entries)
            for (int i = 0; i < kCalls; ++i)
                entries[i] += e.callno == calls[i]->callno;
    EXPECT_EQ(entries[0], 0) << "the unproven call's voice was trunked";
    for (int i = 1; i < kCalls; ++i)
        EXPECT_EQ(entries[i], 20) << "call " << i;
    size_t to_unproven = 0;
    for (const FrameView &f : sent())
        if (f.kind == FrameView::Mini && f.callno == unproven->callno)
            to_unproven += 4 + f.payload.size();
    EXPECT_LE(to_unproven, 3u * 40);
    iax_amplification_stats st{};
    ASSERT_EQ(iax_get_amplification_stats(unproven, &st, sizeof st), 0);
    EXPECT_GT(st.withheld_datagrams, 0u);
}

TEST_F(TrunkSend, ATickBeyondTheSizeIsSplitAndAFrameTooLargeGoesAsAMiniFrame) {
    // 8 + 2 x 26 octets fit in 64; 10 entries take 5 datagrams.
    ASSERT_EQ(iax_set_trunk_mtu(64), 0);
    enable();
    tick(1);
    ManualClock::advance_ms(20);
    drain_and_free();
    auto frames = trunk_frames();
    ASSERT_EQ(frames.size(), 5u);
    std::vector<int> order;
    for (const FrameView &f : frames) {
        EXPECT_EQ(f.entries.size(), 2u);
        for (const auto &e : f.entries)
            order.push_back(e.callno);
    }
    for (int i = 0; i < kCalls; ++i)
        EXPECT_EQ(order[i], calls[i]->callno); // in the order queued
    net->clear_sent();
    // 60 octets of media need 74 with their headers.
    EXPECT_EQ(voice(s, 2, 60), 64);
    ASSERT_EQ(sent().size(), 1u);
    EXPECT_EQ(sent()[0].kind, FrameView::Mini);
    EXPECT_EQ(stats().entries_sent_plain, 1u);
}

TEST_F(TrunkSend, AMediaOrSignallingFrameFirstSendsItsOwnCallsQueuedEntries) {
    enable();
    tick(1);
    ASSERT_TRUE(sent().empty());
    // A PING is in no order with the media: the entries wait for the tick.
    ASSERT_GE(iax_send_ping(calls[3]), 0);
    ASSERT_EQ(sent().size(), 1u);
    EXPECT_EQ(sent()[0].kind, FrameView::Full);
    net->clear_sent();
    ASSERT_GE(iax_send_dtmf(calls[3], '5'), 0);
    auto all = sent();
    ASSERT_EQ(all.size(), 2u);
    ASSERT_EQ(all[0].kind, FrameView::Trunk);
    ASSERT_EQ(all[0].entries.size(), 1u);
    EXPECT_EQ(all[0].entries[0].callno, calls[3]->callno);
    EXPECT_EQ(all[1].kind, FrameView::Full);
    EXPECT_EQ(all[1].type, IAX_FRAME_DTMF);
    net->clear_sent();
    ManualClock::advance_ms(20);
    drain_and_free();
    auto frames = trunk_frames();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].entries.size(), static_cast<size_t>(kCalls - 1)); // the others, once
}

TEST_F(TrunkSend, QuelchHangUpAndEndDropTheCallsQueuedEntries) {
    enable();
    tick(1);
    const int gone[] = {calls[0]->callno, calls[1]->callno, calls[2]->callno};
    // The peer quelches call 0; call 1 hangs up; call 2 is destroyed.
    push(peer_frame(s, 0, IAX_FRAME_IAX, IAX_CMD_QUELCH));
    ASSERT_EQ(s->peer_quelched, 1);
    ASSERT_GE(iax_hangup(calls[1], "done"), 0);
    iax_destroy(calls[2]);
    net->clear_sent();
    ManualClock::advance_ms(20);
    drain_and_free();
    auto frames = trunk_frames();
    ASSERT_EQ(frames.size(), 1u);
    std::vector<int> carried;
    for (const auto &e : frames[0].entries)
        carried.push_back(e.callno);
    EXPECT_EQ(carried.size(), static_cast<size_t>(kCalls - 3));
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(std::count(carried.begin(), carried.end(), gone[i]), 0) << i;
    EXPECT_EQ(stats().entries_dropped, 3u);
}

TEST_F(TrunkSend, UntimedDatagramsCarryAtMostOneFrameOfACall) {
    enable(0);
    tick(1);
    voice(s, 2); // a second frame of call 0 before the tick
    auto early = trunk_frames();
    ASSERT_EQ(early.size(), 1u);
    EXPECT_FALSE(early[0].timestamped);
    ASSERT_EQ(early[0].entries.size(), 1u);
    EXPECT_EQ(early[0].entries[0].callno, s->callno);
    EXPECT_EQ(early[0].entries[0].media[1], 1);
    net->clear_sent();
    ManualClock::advance_ms(20);
    drain_and_free();
    auto frames = trunk_frames();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].entries.size(), static_cast<size_t>(kCalls));
}

TEST_F(TrunkSend, DisableSendsWhatIsQueuedAndCallsGoBackToMiniFrames) {
    enable();
    tick(1);
    ASSERT_EQ(iax_trunk_disable(peer_sa(), sizeof peer), 0);
    auto frames = trunk_frames();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].entries.size(), static_cast<size_t>(kCalls));
    EXPECT_EQ(iax_trunk_disable(peer_sa(), sizeof peer), -1);
    net->clear_sent();
    tick(2);
    EXPECT_EQ(sent().size(), static_cast<size_t>(kCalls));
    EXPECT_EQ(iax::state().trunk.datagrams_sent, 1u); // the totals keep what it sent
}

TEST_F(TrunkSend, SettingsAndAddressesOutOfRangeAreRefused) {
    EXPECT_EQ(iax_set_trunk_interval(9), -1);
    EXPECT_EQ(iax_set_trunk_interval(101), -1);
    EXPECT_EQ(iax_set_trunk_interval(10), 0);
    EXPECT_EQ(iax_set_trunk_interval(100), 0);
    EXPECT_EQ(iax_set_trunk_interval(20), 0);
    EXPECT_EQ(iax_set_trunk_mtu(63), -1);
    EXPECT_EQ(iax_set_trunk_mtu(1473), -1);
    EXPECT_EQ(iax_set_trunk_mtu(0), 0);
    EXPECT_EQ(iax_trunk_enable(nullptr, 0, IAX_TRUNK_TIMESTAMPS), -1);
    EXPECT_EQ(iax_trunk_enable(peer_sa(), sizeof peer - 1, IAX_TRUNK_TIMESTAMPS), -1);
    EXPECT_EQ(iax_trunk_enable(peer_sa(), sizeof peer, 2), -1);
    EXPECT_EQ(iax_get_trunk_stats(nullptr, 0, nullptr, 0), -1);
    // A shorter record is filled no further than its size.
    enable();
    tick(1);
    ManualClock::advance_ms(20);
    drain_and_free();
    uint64_t first[2] = {0, 0xdead};
    ASSERT_EQ(iax_get_trunk_stats(nullptr, 0, reinterpret_cast<iax_trunk_stats *>(first), 8), 0);
    EXPECT_EQ(first[0], 1u);
    EXPECT_EQ(first[1], 0xdeadu);
}

TEST_F(TrunkSend, AV4MappedAddressNamesTheSameIPv4Peer) {
    sockaddr_in6 mapped{};
    mapped.sin6_family = AF_INET6;
    mapped.sin6_port = peer.sin_port;
    mapped.sin6_addr.s6_addr[10] = 0xff;
    mapped.sin6_addr.s6_addr[11] = 0xff;
    std::memcpy(mapped.sin6_addr.s6_addr + 12, &peer.sin_addr, 4);
    ASSERT_EQ(iax_trunk_enable(reinterpret_cast<const sockaddr *>(&mapped), sizeof mapped,
                               IAX_TRUNK_TIMESTAMPS),
              0);
    tick(1);
    ManualClock::advance_ms(20);
    drain_and_free();
    EXPECT_EQ(trunk_frames().size(), 1u);
    EXPECT_EQ(stats().entries_sent, static_cast<uint64_t>(kCalls)); // under its IPv4 name
}

// Once the aggregator has grown to a tick's entries, trunking costs no
// allocation: the entries are written into its buffer and sent from a
// datagram on the stack, and the timer's queue entry is recycled.
TEST_F(TrunkSend, SteadyTrunkingAllocatesNothing) {
    for (iax_session *x : calls) {
        iax_set_sendto(x, iaxtest::discard_send);
        // The peer acknowledges the first voice frame: nothing is retransmitted.
        push(peer_frame(x, 1, IAX_FRAME_IAX, IAX_CMD_ACK));
    }
    enable();
    uint8_t frame[160] = {};
    auto one_tick = [&] {
        ManualClock::advance_ms(20);
        while (iax_event *e = iax_get_event(0))
            iax_event_free(e);
        for (iax_session *x : calls)
            iax_send_voice(x, IAX_FORMAT_ULAW, frame, sizeof frame, 160);
    };
    for (int i = 0; i < 5; ++i)
        one_tick();
    size_t allocations = 0;
    {
        iaxtest::AllocCounter count;
        for (int i = 0; i < 50; ++i)
            one_tick();
        allocations = count.allocations();
    }
    EXPECT_EQ(allocations, 0u);
    EXPECT_GE(stats().datagrams_sent, 50u);
}

// Voice frames that left, as mini frames or trunk entries, counted by a
// send hook that allocates nothing (so that only the library's allocations
// can be made to fail).
size_t g_frames_out = 0;
ssize_t count_frames(int, const void *buf, size_t len, int, const sockaddr *, socklen_t) {
    const auto *b = static_cast<const uint8_t *>(buf);
    if (len >= 8 && b[0] == 0 && b[1] == 0 && b[2] == 1) {
        const size_t header = (b[3] & 1) ? 6 : 4;
        for (size_t at = 8; at + header <= len; ++g_frames_out)
            at += header + iax::get_be16(b + at + ((b[3] & 1) ? 0 : 2));
    } else if (len >= 4 && !(b[0] & 0x80)) {
        ++g_frames_out;
    }
    return static_cast<ssize_t>(len);
}

// Whichever allocation fails, every frame still leaves once: as an entry,
// or as its mini frame when it cannot be queued.
TEST_F(TrunkSend, EveryFrameLeavesOnceWhateverAllocationFails) {
    for (iax_session *x : calls)
        iax_set_sendto(x, count_frames);
    uint8_t frame[20] = {};
    size_t refused = 0;
    for (size_t n = 1; n < 40; ++n) {
        SCOPED_TRACE(n);
        g_frames_out = 0;
        bool fired = false;
        {
            iaxtest::AllocFailer fail(n);
            iax_trunk_enable(peer_sa(), sizeof peer, IAX_TRUNK_TIMESTAMPS);
            ManualClock::advance_ms(20);
            for (iax_session *x : calls)
                iax_send_voice(x, IAX_FORMAT_ULAW, frame, sizeof frame, 160);
            fired = fail.fired();
        }
        ManualClock::advance_ms(20);
        while (iax_event *e = iax_get_event(0))
            iax_event_free(e);
        EXPECT_EQ(g_frames_out, static_cast<size_t>(kCalls));
        iax_trunk_disable(peer_sa(), sizeof peer);
        if (!fired)
            break;
        ++refused;
    }
    EXPECT_GE(refused, 3u); // the table of aggregators, the aggregator, its buffers
}

TEST_F(TrunkSend, TheIntervalSetsTheTick) {
    ASSERT_EQ(iax_set_trunk_interval(60), 0);
    enable();
    voice(s, 1);
    ManualClock::advance_ms(59);
    drain_and_free();
    EXPECT_TRUE(trunk_frames().empty());
    ManualClock::advance_ms(1);
    drain_and_free();
    EXPECT_EQ(trunk_frames().size(), 1u);
}

} // namespace
} // namespace inbound_test
