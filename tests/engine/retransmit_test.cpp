// Retransmission and expiry of retained frames, driven by the event loop
// and the manual clock.
#include <vector>

#include "support/same_addr.h"
#include "core_fixture.h"
#include "engine/retained.h"
#include "support/peer_exchange.h"

namespace coretest {
namespace {

// Drives the engine only through the manual clock and the event loop, so every expected time below
// is exact to the step size. The tests share the session, the network double and the elapsed-time
// bookkeeping in run().
class RetransmitTest : public CoreTest {
  protected:
    // Steps the clock by `step_ms` up to `total_ms`, running the loop after
    // each step; returns the elapsed time of every datagram sent from the
    // first one on, and collects the events handed out.
    std::vector<int64_t> run(int64_t total_ms, int64_t step_ms = 100) {
        // Datagrams sent before this call are entered as time 0, so times[i] always describes
        // sent(i), even when run() is called a second time.
        std::vector<int64_t> times(sent_count(), 0);
        for (int64_t t = step_ms; t <= total_ms; t += step_ms) {
            ManualClock::advance_ms(step_ms);
            auto got = iaxtest::drain_events();
            events.insert(events.end(), got.begin(), got.end());
            // Everything sent in one step gets that step's end time; a send between steps is
            // rounded up to the next multiple of step_ms.
            while (times.size() < sent_count())
                times.push_back(t);
        }
        return times;
    }
    // The collected events belong to the test and are freed before the base fixture is taken down.
    void TearDown() override {
        iaxtest::free_events(events);
        CoreTest::TearDown();
    }
    std::vector<iax_event *> events;
};

// The gaps grow fourfold from 200 ms (200, 800, 3200) and then stay at the 4000 ms cap: 200, 1000,
// 4200, 8200 and so on to 32200. That is the first send plus ten retransmissions, eleven datagrams
// in all.
TEST_F(RetransmitTest, ScheduleWithRtt100AndOneTimeout) {
    ASSERT_GT(command(IAX_CMD_NEW), 0);
    std::vector<int64_t> times = run(40000);
    const std::vector<int64_t> expected = {0,     200,   1000,  4200,  8200, 12200,
                                           16200, 20200, 24200, 28200, 32200};
    EXPECT_EQ(times, expected);
    for (size_t i = 0; i < sent_count(); ++i) {
        FrameView v = sent(i);
        EXPECT_TRUE(v.is_iax(IAX_CMD_NEW));
        EXPECT_EQ(v.retransmitted, i > 0) << i;
        EXPECT_EQ(v.oseqno, 0) << i;
    }
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0]->kind, IAX_EV_TIMEOUT);
    EXPECT_EQ(events[0]->session, s);
    EXPECT_EQ(events[0]->datalen, 0);
    EXPECT_EQ(iax_time_to_next_event(), -1);
}

// The last retransmission leaves at 32200 and still gets a full 4000 ms interval for an answer, so
// expiry falls at 36200.
TEST_F(RetransmitTest, TimeoutComesAt36200) {
    ASSERT_GT(command(IAX_CMD_NEW), 0);
    run(36100);
    EXPECT_TRUE(events.empty());
    run(100);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0]->kind, IAX_EV_TIMEOUT);
}

// The first interval is twice the round trip, held between 10 and 4000 ms: 1 gives 10, 100 gives
// 200, 3000 gives 4000. The largest int checks that doubling it does not overflow.
TEST_F(RetransmitTest, FirstIntervalFollowsTheRoundTrip) {
    const struct {
        int rtt, first_ms;
    } rows[] = {{1, 10}, {100, 200}, {3000, 4000}, {2147483647, 4000}};
    for (const auto &r : rows) {
        iaxtest::set_round_trip(s, r.rtt);
        net->clear_sent();
        ASSERT_GT(command(IAX_CMD_PING), 0);
        EXPECT_EQ(iax_time_to_next_event(), r.first_ms) << r.rtt;
        iax::retained_cancel_all(s);
        // Cancelling leaves the entry queued until it falls due. One step of the whole interval
        // clears it, so the next row measures only its own PING.
        run(r.first_ms, r.first_ms);
        EXPECT_EQ(sent_count(), 1u) << "cancelled frames are not sent again";
        EXPECT_EQ(iax_time_to_next_event(), -1);
    }
}

// NEW takes number 0 and PING number 1, both due at 200 ms. Two first sends and one repeat of the
// PING make three datagrams.
TEST_F(RetransmitTest, AcknowledgedFrameIsFreedWhenDue) {
    ASSERT_GT(command(IAX_CMD_NEW), 0);
    ASSERT_GT(command(IAX_CMD_PING), 0);
    iax::retained_cancel_seqno(s, 0);
    run(200);
    ASSERT_EQ(sent_count(), 3u);
    EXPECT_TRUE(sent(2).is_iax(IAX_CMD_PING)) << "only the unacknowledged frame is sent again";
    EXPECT_TRUE(sent(2).retransmitted);
}

// The ACK still occupies the queue for one interval; when due it is dropped without a resend or a
// timeout event.
TEST_F(RetransmitTest, QueuedAckIsRetainedButNeverRetransmitted) {
    ASSERT_GT(iax::send_reliable(s, {IAX_FRAME_IAX, IAX_CMD_ACK}, now()), 0);
    EXPECT_EQ(iax_time_to_next_event(), 200);
    run(1000);
    EXPECT_EQ(sent_count(), 1u);
    EXPECT_TRUE(events.empty());
    EXPECT_EQ(iax_time_to_next_event(), -1);
    EXPECT_TRUE(iax::session_is_live(s));
}

TEST_F(RetransmitTest, FinalAckDestroysItsSessionWhenDue) {
    ASSERT_GT(iax::send_command(s, {IAX_FRAME_IAX, IAX_CMD_ACK}, {.is_final = true}, now()), 0);
    run(200);
    EXPECT_FALSE(iax::session_is_live(s));
    EXPECT_TRUE(events.empty());
}

// The schedule is that of any unanswered frame, eleven sends and expiry at 36200 ms, but expiry
// destroys the session instead of raising an event.
TEST_F(RetransmitTest, UnansweredFinalFrameDestroysItsSession) {
    ASSERT_GT(iax::send_final(s, {IAX_FRAME_IAX, IAX_CMD_HANGUP}, now()), 0);
    run(36100);
    EXPECT_TRUE(iax::session_is_live(s));
    EXPECT_EQ(sent_count(), 11u);
    run(100);
    EXPECT_FALSE(iax::session_is_live(s));
    EXPECT_TRUE(events.empty()) << "a final frame raises no timeout";
}

// Acknowledgement stops the resends but does not end the session at once; that waits for the
// frame's entry to fall due at 200 ms.
TEST_F(RetransmitTest, AcknowledgedFinalFrameDestroysItsSessionAtItsNextDueTime) {
    ASSERT_GT(iax::send_final(s, {IAX_FRAME_IAX, IAX_CMD_HANGUP}, now()), 0);
    iax::retained_cancel_seqno(s, 0);
    run(100);
    EXPECT_TRUE(iax::session_is_live(s));
    run(100);
    EXPECT_FALSE(iax::session_is_live(s));
    EXPECT_EQ(sent_count(), 1u);
}

TEST_F(RetransmitTest, TransferPathExpirySendsOneTxrej) {
    iaxtest::send_acknowledged_to_peer(s, 6);
    iaxtest::set_transfer_target(s, net->addr(2), 99, 0x01020304);
    ASSERT_GT(iax::send_via_transfer(s, {IAX_FRAME_IAX, 23}, now()), 0);
    std::vector<int64_t> times = run(20000);
    // Intervals grow from 200 ms but never beyond 1000 ms on this path.
    ASSERT_GE(times.size(), 12u);
    const std::vector<int64_t> head = {0, 200, 1000, 2000, 3000};
    // The gaps are 200, 800 and then 1000 ms each, which puts the tenth retransmission at 9000 and
    // expiry, with its TXREJ, at 10000.
    EXPECT_EQ(std::vector<int64_t>(times.begin(), times.begin() + 5), head);
    EXPECT_EQ(times[10], 9000);
    FrameView rej = sent(11);
    EXPECT_EQ(times[11], 10000);
    EXPECT_TRUE(rej.is_iax(IAX_CMD_TXREJ));
    EXPECT_EQ(rej.dcallno, 99);
    EXPECT_EQ(rej.oseqno, 0);
    EXPECT_EQ(rej.iseqno, 0);
    EXPECT_EQ(rej.payload, (std::vector<uint8_t>{IAX_IE_TRANSFERID, 4, 1, 2, 3, 4}));
    EXPECT_TRUE(iaxtest::same_addr(net->sent()[11].to, net->addr(2)));
    // Neither the transfer frame nor the TXREJ uses up a number of the session's own sequence, so
    // it stays at 6.
    EXPECT_EQ(s->oseqno, 6);
    EXPECT_TRUE(events.empty()) << "no timeout on the transfer path";
    EXPECT_TRUE(iax::session_is_live(s));
}

// The TXREJ travels the transfer path itself; when it runs out of
// retransmissions nothing further is sent (no TXREJ for the TXREJ).
TEST_F(RetransmitTest, ExpiredTxrejSendsNothingFurther) {
    iaxtest::set_transfer_target(s, net->addr(2));
    ASSERT_GT(iax::send_via_transfer(s, {IAX_FRAME_IAX, 23}, now()), 0);
    run(60000);
    int txrej = 0;
    for (size_t i = 0; i < sent_count(); ++i)
        txrej += sent(i).is_iax(IAX_CMD_TXREJ) ? 1 : 0;
    EXPECT_EQ(txrej, 11) << "one TXREJ and its ten retransmissions";
    // Eleven sends of the first frame and eleven of the TXREJ.
    EXPECT_EQ(sent_count(), 22u);
    EXPECT_EQ(iax_time_to_next_event(), -1);
    EXPECT_TRUE(events.empty());
}

TEST_F(RetransmitTest, DestroyingASessionStopsItsRetransmissions) {
    iax_session *other = iax_session_new();
    iaxtest::aim_at_peer(other, net->addr(2));
    ASSERT_GT(iax::send_final(s, {IAX_FRAME_IAX, IAX_CMD_HANGUP}, now()), 0);
    iax_destroy(s);
    // A new session may get the freed record; the old frames must not act on it.
    iax_session *reused = iax_session_new();
    iaxtest::aim_at_peer(reused, net->addr(1));
    // This runs past 36200 ms, when a leftover final frame would expire and destroy whichever
    // session then held the record.
    run(40000);
    EXPECT_EQ(sent_count(), 1u);
    EXPECT_TRUE(events.empty());
    EXPECT_TRUE(iax::session_is_live(reused));
    EXPECT_TRUE(iax::session_is_live(other));
    EXPECT_EQ(iax_time_to_next_event(), -1);
}

} // namespace
} // namespace coretest
