// Statistics, receiver reports, the automatic answers to PING, POKE and
// LAGRQ, and the keep-alive timer.
#include <cstring>

#include "client/call_fixture.h"
#include "client/stats.h"
#include "client/stats.h"
#include "engine/sched.h"
#include "engine/send.h"
#include "jitter/buffer.h"
#include "support/session_state.h"

using namespace iaxtest;

namespace {

class StatsTest : public ScriptedPeerTest {
  protected:
    void SetUp() override {
        ScriptedPeerTest::SetUp();
        // Has to follow the base SetUp and precede any dial(), because whether a session gets a
        // jitter buffer is settled when it is made.
        iax_disable_jitterbuffer();
    }
    // Start of the call for the session clock: the NEW set tx_origin.
    int pings_sent() const {
        // Retransmissions are left out, so a PING that goes unacknowledged and is sent again still
        // counts once.
        int n = 0;
        for (const FrameView &v : frames_to_peer())
            n += v.is_iax(IAX_CMD_PING) && !v.retransmitted;
        return n;
    }
    // Acknowledges everything the library sent so far.
    void peer_acks() {
        // Naming the session's current oseqno as the next frame expected covers every frame
        // numbered below it. Without this, unanswered PINGs would go on being retried and could
        // end the call in the middle of a long keep-alive run. An ACK takes no sequence number of
        // its own, so peer_oseqno is not advanced.
        Bytes b = full_frame(kPeerCallno, session->callno, next_peer_ts(), peer_oseqno,
                             session->oseqno, IAX_FRAME_IAX, IAX_CMD_ACK);
        net->inject(peer_addr(), b.data(), b.size());
        release(drain_events());
    }
};

TEST_F(StatsTest, FreshSessionReportsDefaults) {
    iax_session *s = iax_session_new();
    int rtt = -1;
    iax_netstat local, remote;
    // The filler, like the -1 in rtt, cannot be mistaken for a default: the zeros found below must
    // have been written by the call.
    std::memset(&remote, 0x55, sizeof remote);
    ASSERT_EQ(iax_get_netstats(s, &rtt, &local, &remote), 0);
    EXPECT_EQ(rtt, 100);
    // With no jitter buffer and nothing received, the packet count is reported as 1, not 0. The
    // PONG test below expects the same 1 on the wire.
    EXPECT_EQ(local.packets, 1);
    EXPECT_EQ(local.jitter, 0);
    EXPECT_EQ(local.loss_count, 0);
    iax_netstat zero{};
    EXPECT_EQ(std::memcmp(&remote, &zero, sizeof zero), 0);
}

TEST_F(StatsTest, DestroyedSessionWritesNothing) {
    iax_session *s = iax_session_new();
    iax_destroy(s);
    int rtt = 7;
    iax_netstat local, remote;
    // Filled with a pattern so that a write to either report shows up. On failure the call must
    // return -1 and leave all three outputs as they were.
    std::memset(&local, 0x5a, sizeof local);
    std::memset(&remote, 0x5a, sizeof remote);
    iax_netstat before = local;
    EXPECT_EQ(iax_get_netstats(s, &rtt, &local, &remote), -1);
    EXPECT_EQ(rtt, 7);
    EXPECT_EQ(std::memcmp(&local, &before, sizeof before), 0);
    EXPECT_EQ(std::memcmp(&remote, &before, sizeof before), 0);
}

TEST_F(StatsTest, LocalReportComesFromTheJitterBuffer) {
    // A session gets a jitter buffer only when made with the buffer on;
    // delivery then goes on without it, as in the other tests here.
    iax_enable_jitterbuffer();
    dial();
    iax_disable_jitterbuffer();
    ASSERT_NE(session->jb, nullptr);
    jb_info &info = session->jb->info;
    // The report keeps whole percents and drops the rest: 2500 thousandths is 2.5 percent and
    // comes out as 2.
    info.loss_rate = 2500; // thousandths of a percent
    // This is 2^24 + 1, one more than 24 bits can count. The local report must give it in full,
    // while the PONG below carries only its low 24 bits, which is 1.
    info.count_lost = 16777217;
    info.count_in = 900;
    info.count_dropped = 4;
    info.count_ooo = 3;
    info.current_offset = 140;
    jb_info now{};
    jb_getinfo(session->jb, &now); // brings min_delay up to date
    int rtt;
    iax_netstat local, remote;
    ASSERT_EQ(iax_get_netstats(session, &rtt, &local, &remote), 0);
    EXPECT_EQ(local.loss_percent, 2);
    EXPECT_EQ(local.loss_count, 16777217);
    EXPECT_EQ(local.packets, 900);
    EXPECT_EQ(local.dropped, 4);
    EXPECT_EQ(local.ooo, 3);
    // The delay is current_offset less min_delay. The expected value is worked out from the
    // jb_getinfo snapshot because min_delay is computed by the buffer, not set by the test.
    EXPECT_EQ(local.delay, int32_t(140 - now.min_delay));
    EXPECT_EQ(local.jitter, int32_t(now.jitter));

    // A PING makes the library send the same figures over the wire, where loss shares one word and
    // delay has only 16 bits.
    release(peer_sends(IAX_FRAME_IAX, IAX_CMD_PING, {}, 99));
    FrameView pong = last_to_peer();
    ASSERT_TRUE(pong.is_iax(IAX_CMD_PONG));
    EXPECT_EQ(uint_of(pong.payload, IAX_IE_RR_LOSS), (2u << 24) | 1u);
    EXPECT_EQ(uint_of(pong.payload, IAX_IE_RR_PKTS), 900u);
    EXPECT_EQ(uint_of(pong.payload, IAX_IE_RR_DROPPED), 4u);
    EXPECT_EQ(uint_of(pong.payload, IAX_IE_RR_OOO), 3u);
    // The inner cast cuts the difference to the 16 bits that are sent, and the outer one widens it
    // without a sign to match uint_of.
    EXPECT_EQ(uint_of(pong.payload, IAX_IE_RR_DELAY), uint32_t(uint16_t(140 - now.min_delay)));
}

TEST(ReceiverReport, LossPacksPercentAboveTheLow24BitsOfTheCount) {
    // The count is masked before packing, so its 25th bit cannot spill into the percentage: the
    // result is 2 percent and a count of 1, not 3 percent.
    EXPECT_EQ(iax::client::pack_rr_loss(2, 16777217), (2u << 24) | 1u);
    EXPECT_EQ(iax::client::pack_rr_loss(100, 5), (100u << 24) | 5u);
    iax_ies ies{};
    ies.rr_loss = (7u << 24) | 0x123456u;
    // The largest 16-bit delay has to read back as 65535, not as -1, so it must be widened without
    // a sign.
    ies.rr_delay = 0xffff;
    iax_netstat r = iax::client::report_from_ies(ies);
    EXPECT_EQ(r.loss_percent, 7);
    EXPECT_EQ(r.loss_count, 0x123456);
    EXPECT_EQ(r.delay, 0xffff);
}

TEST_F(StatsTest, PongUpdatesRoundTripAndPeerReport) {
    dial();
    iaxtest::set_round_trip(session, 90);
    // Puts the session clock at 1000, so the PONG stamped 940 below reads as a round trip of 60
    // ms.
    ManualClock::advance_ms(1000);
    Bytes report = Ies()
                       .u32(IAX_IE_RR_JITTER, 12)
                       .u32(IAX_IE_RR_LOSS, (3u << 24) | 40u)
                       .u32(IAX_IE_RR_PKTS, 500)
                       .u16(IAX_IE_RR_DELAY, 60)
                       .u32(IAX_IE_RR_DROPPED, 2)
                       .u32(IAX_IE_RR_OOO, 1)
                       .bytes;
    auto events = peer_sends(IAX_FRAME_IAX, IAX_CMD_PONG, report, 1000 - 60);
    // The PONG is both recorded in the session and handed to the application as an event.
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0]->kind, IAX_EV_PONG);
    free_events(events);

    int rtt = 0;
    iax_netstat local, remote;
    ASSERT_EQ(iax_get_netstats(session, &rtt, &local, &remote), 0);
    EXPECT_EQ(rtt, 80); // (2 * 90 + 60) / 3
    EXPECT_EQ(remote.jitter, 12);
    EXPECT_EQ(remote.loss_percent, 3);
    EXPECT_EQ(remote.loss_count, 40);
    EXPECT_EQ(remote.packets, 500);
    EXPECT_EQ(remote.delay, 60);
    EXPECT_EQ(remote.dropped, 2);
    EXPECT_EQ(remote.ooo, 1);

    // A PONG without a report clears it.
    release(peer_sends(IAX_FRAME_IAX, IAX_CMD_PONG, {}, 1000));
    ASSERT_EQ(iax_get_netstats(session, &rtt, &local, &remote), 0);
    iax_netstat zero{};
    EXPECT_EQ(std::memcmp(&remote, &zero, sizeof zero), 0);
}

TEST(RoundTrip, SmoothsTowardTheEchoedSample) {
    using iax::client::kMaxRttMs;
    using iax::client::smoothed_rtt;
    // The estimate is (2 * rtt + sample) / 3, where the sample is now - echo read as a signed
    // 32-bit difference. That is why a wrapped clock works: 10 - 0xfffffff6 is 20, and (180 + 20)
    // / 3 gives 66. A sample of -30 gives (180 - 30) / 3 = 50. The last two rows show the limits:
    // a far negative sample leaves rtt alone, and a huge positive one is held to kMaxRttMs.
    const struct {
        int rtt;
        uint32_t now, echo;
        int want;
    } cases[] = {
        {90, 1000, 940, 80},              // a sample 60 ms old
        {100, 5000, 5000, 66},            // rounded down
        {90, 1000, 1030, 50},             // a little in our future still averages
        {90, 10, 0xfffffff6u, 66},        // the session clock wrapped between PING and PONG
        {90, 1000, 1000 + 500000000, 90}, // far in our future: ignored
        {90, 1000, 1000u - 2000000000u, kMaxRttMs}, // weeks old: capped
    };
    for (const auto &c : cases)
        EXPECT_EQ(smoothed_rtt(c.rtt, c.now, c.echo), c.want) << c.rtt << " " << c.echo;
}

TEST_F(StatsTest, HostilePongKeepsTheSessionUsable) {
    dial();
    ManualClock::advance_ms(1000);
    // Stamped 700000000 ms ahead of the session clock, so the sample is dropped and the initial
    // estimate of 100 stays.
    release(peer_sends(IAX_FRAME_IAX, IAX_CMD_PONG, {}, 1000 + 700000000));
    EXPECT_EQ(session->rtt_ms, 100);
    // The sample is 2100000000 ms, just under 2^31, so it still counts as positive and tests the
    // cap instead of the rejection above.
    release(peer_sends(IAX_FRAME_IAX, IAX_CMD_PONG, {}, 1000u - 2100000000u));
    EXPECT_LE(session->rtt_ms, iax::client::kMaxRttMs);
    // The next reliable frame derives its retry interval from the estimate.
    EXPECT_GT(iax_send_ping(session), 0);
}

TEST_F(StatsTest, PingIsAnsweredWithAReportStampedLikeThePing) {
    dial();
    ManualClock::advance_ms(5000);
    auto events = peer_sends(IAX_FRAME_IAX, IAX_CMD_PING, {}, 1234);
    EXPECT_TRUE(events.empty());
    free_events(events);
    FrameView pong = last_to_peer();
    ASSERT_TRUE(pong.is_iax(IAX_CMD_PONG));
    // The PONG repeats the PING's own stamp, not the 5000 of the local clock, since the pinging
    // side subtracts that echo from its clock to get the round trip.
    EXPECT_EQ(pong.ts, 1234u);
    EXPECT_EQ(ie_order(pong.payload),
              (std::vector<int>{IAX_IE_RR_JITTER, IAX_IE_RR_LOSS, IAX_IE_RR_PKTS, IAX_IE_RR_DELAY,
                                IAX_IE_RR_DROPPED, IAX_IE_RR_OOO}));
    EXPECT_EQ(size_of_ie(pong.payload, IAX_IE_RR_DELAY), 2);
    EXPECT_EQ(uint_of(pong.payload, IAX_IE_RR_PKTS), 1u); // nothing received yet
    EXPECT_EQ(uint_of(pong.payload, IAX_IE_RR_LOSS), 0u);
}

TEST_F(StatsTest, PokeIsAnsweredAndItsSessionEnds) {
    // Sent to call number 0 with no dial() beforehand, so the only session that can exist is one
    // the POKE itself brings about. The last check depends on this.
    Bytes b = full_frame(90, 0, 55, 0, 0, IAX_FRAME_IAX, IAX_CMD_POKE);
    net->inject(peer_addr(), b.data(), b.size());
    auto events = drain_events();
    EXPECT_TRUE(events.empty());
    free_events(events);
    ASSERT_FALSE(net->sent().empty());
    bool pong = false;
    // Every datagram is searched, so the test does not depend on the PONG being the last or only
    // frame sent.
    for (const Datagram &d : net->sent()) {
        FrameView v = FrameView::parse(d.bytes);
        if (v.is_iax(IAX_CMD_PONG)) {
            pong = true;
            EXPECT_EQ(v.ts, 55u);
            EXPECT_EQ(v.dcallno, 90);
        }
    }
    EXPECT_TRUE(pong);
    EXPECT_EQ(iax::session_newest(), nullptr);
}

TEST_F(StatsTest, LagRequestIsAnsweredAndLagReplyGivesTheLag) {
    dial();
    ManualClock::advance_ms(3000);
    release(peer_sends(IAX_FRAME_IAX, IAX_CMD_LAGRQ, {}, 777));
    FrameView lagrp = last_to_peer();
    ASSERT_TRUE(lagrp.is_iax(IAX_CMD_LAGRP));
    EXPECT_EQ(lagrp.ts, 777u);
    EXPECT_TRUE(lagrp.payload.empty());

    // Taken from the library's own outgoing clock and set back 45 ms, so the lag comes to exactly
    // 45. The event's ts carries that difference, not the stamp that was received.
    uint32_t stamp = iax::calc_outgoing_timestamp(session, 0, nullptr, ManualClock::now()) - 45;
    auto events = peer_sends(IAX_FRAME_IAX, IAX_CMD_LAGRP, {}, stamp);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0]->kind, IAX_EV_LAGRP);
    EXPECT_EQ(events[0]->ts, 45u);
    free_events(events);
}

TEST_F(StatsTest, KeepalivePingsAt2000ThenEvery10000) {
    dial();
    // One-millisecond steps pin the exact moment: nothing at 1999, the first PING at 2000. The
    // next is due 10000 later, at 12000, and the third at 22000.
    release(run_for(1999, 1));
    EXPECT_EQ(pings_sent(), 0);
    release(run_for(1, 1));
    EXPECT_EQ(pings_sent(), 1);
    // The acknowledgement keeps retries of this PING from timing the call out before the next one
    // is due.
    peer_acks();
    release(run_for(9999, 1));
    EXPECT_EQ(pings_sent(), 1);
    release(run_for(1, 1));
    EXPECT_EQ(pings_sent(), 2);
    peer_acks();
    release(run_for(10000, 10));
    EXPECT_EQ(pings_sent(), 3);
}

// An incoming call is kept alive once accepted, not before: a NEW nobody
// took up (or one with a forged source) is never probed.
TEST_F(StatsTest, IncomingCallGetsAKeepaliveOnceAccepted) {
    Bytes b =
        full_frame(91, 0, 3, 0, 0, IAX_FRAME_IAX, IAX_CMD_NEW, Ies().u16(IAX_IE_VERSION, 2).bytes);
    net->inject(peer_addr(), b.data(), b.size());
    auto events = drain_events();
    ASSERT_EQ(events.size(), 1u);
    iax_session *incoming = events[0]->session;
    release(events);
    // Counts retransmissions too, unlike pings_sent(). That does no harm here, as the last window
    // closes just when the first PING is due.
    auto pings = [&] {
        int n = 0;
        for (const Datagram &d : net->sent())
            n += FrameView::parse(d.bytes).is_iax(IAX_CMD_PING);
        return n;
    };
    net->clear_sent();
    // Long enough for both the 2000 and the 12000 ms PING of a dialled call, so a timer started by
    // the NEW alone would be seen.
    release(run_for(12000, 100));
    EXPECT_EQ(pings(), 0);
    ASSERT_GE(iax_accept(incoming, 4), 0);
    ASSERT_GE(iax_accept(incoming, 4), 0); // a second accept starts no second timer
    // The caller acknowledges the ACCEPTs: its address is proven, and a
    // keep-alive may go to it.
    Bytes ack = full_frame(91, incoming->callno, 10, 1, 2, IAX_FRAME_IAX, IAX_CMD_ACK);
    net->inject(peer_addr(), ack.data(), ack.size());
    release(drain_events());
    net->clear_sent();
    // No time has passed since the accepts, so 2000 ms just reaches the first PING. A second timer
    // would make the count 2.
    release(run_for(2000, 10));
    EXPECT_EQ(pings(), 1);
}

TEST_F(StatsTest, SilentPeerEndsInTimeout) {
    dial();
    release(peer_sends(IAX_FRAME_IAX, IAX_CMD_ACCEPT, Ies().u32(IAX_IE_FORMAT, 4).bytes));
    // The peer sends nothing after its ACCEPT, so the keep-alive PINGs go unacknowledged and the
    // call has to end in a timeout within these 40 seconds.
    auto events = run_for(40000, 100);
    int timeouts = 0;
    for (iax_event *e : events)
        timeouts += e->kind == IAX_EV_TIMEOUT && e->session == session;
    EXPECT_GE(timeouts, 1);
    EXPECT_GE(pings_sent(), 1);
    free_events(events);
}

TEST_F(StatsTest, TimerOfAnEndedSessionNeverActsOnItsSuccessor) {
    dial();
    // Make the record look like a later session that reuses it: same
    // address, new serial. The pending timer must leave it alone.
    iaxtest::pretend_reused(session);
    // Runs past the 2000 ms mark at which the keep-alive falls due, so the timer has had its
    // chance to act.
    release(run_for(2500, 10));
    EXPECT_EQ(pings_sent(), 0);
    int timers = 0;
    // Counts the scheduler entries that hold a timer. The lambda captures nothing and gets the
    // counter through the void pointer. Zero means the stale timer did not queue itself again for
    // its next round.
    iax::sched_visit(
        [](const iax_sched *e, void *n) { *static_cast<int *>(n) += e->job.timer() != nullptr; },
        &timers);
    EXPECT_EQ(timers, 0);
}

TEST_F(StatsTest, DestroyedSessionsTimerEndsQuietly) {
    dial();
    // Destroyed while the first keep-alive is still pending; running past 2000 ms then shows that
    // it neither sends a PING nor stays queued.
    iax_destroy(session);
    release(run_for(2500, 10));
    EXPECT_EQ(pings_sent(), 0);
    int timers = 0;
    iax::sched_visit(
        [](const iax_sched *e, void *n) { *static_cast<int *>(n) += e->job.timer() != nullptr; },
        &timers);
    EXPECT_EQ(timers, 0);
}

} // namespace
