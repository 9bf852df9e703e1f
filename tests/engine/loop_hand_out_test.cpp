// The read of the event loop with the jitter buffer on: an event the read
// puts in a jitter buffer that is due at once comes out of that same
// iax_get_event call, after anything in the timer queue that is due; one
// that is not due waits for its time as before.
#include <gtest/gtest.h>

#include "engine/event.h"
#include "engine/sched.h"
#include "inbound_fixture.h"
#include "support/manual_clock.h"

namespace inbound_test {
namespace {

using iaxtest::ManualClock;

class ReadHandOut : public InboundTest {
  protected:
    // The peer talks for 200 ms and falls silent; everything is played out,
    // so the buffer is silent and empty. Returns the peer's next stamp.
    uint32_t talk_then_fall_silent() {
        read(frame(0, 0, IAX_FRAME_VOICE, IAX_FORMAT_ULAW, Bytes(160, 1), 20));
        for (uint16_t ts = 40; ts <= 200; ts = static_cast<uint16_t>(ts + 20)) {
            ManualClock::advance_ms(20);
            read(mini(ts, Bytes(160, 1)));
        }
        ManualClock::advance_ms(20);
        read(frame(1, 0, IAX_FRAME_CNG, 0, {}, 220));
        auto rest = iaxtest::run_for(500, 5);
        EXPECT_FALSE(rest.empty());
        iaxtest::free_events(rest);
        net->clear_sent();
        return 240;
    }
    // Queues a datagram from the peer for the loop and runs it until idle.
    void read(const Bytes &b) {
        net->inject(peer, b.data(), b.size());
        drain_and_free();
    }
    void inject(const Bytes &b) { net->inject(peer, b.data(), b.size()); }
};

// An old-stamped TEXT into a silent buffer is due at once: the call that
// reads it hands it out, instead of IAX_EV_NULL and the TEXT from the next
// call's jitter-buffer pass.
TEST_F(ReadHandOut, AnEventDueAtOnceComesOutOfTheCallThatReadsIt) {
    const uint32_t ts = talk_then_fall_silent();
    inject(frame(2, 0, IAX_FRAME_TEXT, 0, Bytes{'h', 'i'}, ts));
    iax_event *e = iax_get_event(0);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->kind, IAX_EV_TEXT);
    EXPECT_EQ(e->session, s);
    EXPECT_EQ(e->datalen, 2);
    iax_event_free(e);
    EXPECT_EQ(iax_get_event(0), nullptr);
}

// Signalling is never held by its own timestamp: a TEXT stamped a second,
// or a thousand seconds, ahead of the stream still comes out of the call
// that reads it (it used to wait out its stamp, or never come at all).
TEST_F(ReadHandOut, AnEventStampedAheadIsNotHeldByItsStamp) {
    uint32_t ts = talk_then_fall_silent();
    uint8_t seq = 2;
    for (uint32_t ahead : {1000u, 8000u, 1000000u}) {
        SCOPED_TRACE(ahead);
        inject(frame(seq++, 0, IAX_FRAME_TEXT, 0, Bytes{'h', 'i'}, ts + ahead));
        iax_event *e = iax_get_event(0);
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(e->kind, IAX_EV_TEXT);
        iax_event_free(e);
        EXPECT_EQ(iax_get_event(0), nullptr);
    }
}

// A LAGRQ due at once is answered in the call that reads it; the hand-out
// consumes it, so the call says IAX_EV_NULL, as it would had it waited.
TEST_F(ReadHandOut, ALagRequestDueAtOnceIsAnsweredByTheReadingCall) {
    const uint32_t ts = talk_then_fall_silent();
    inject(frame(2, 0, IAX_FRAME_IAX, IAX_CMD_LAGRQ, {}, ts));
    iax_event *e = iax_get_event(0);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->kind, IAX_EV_NULL);
    iax_event_free(e);
    EXPECT_EQ(sent_count(IAX_FRAME_IAX, IAX_CMD_LAGRP), 1u);
    EXPECT_EQ(iax_get_event(0), nullptr);
}

// Stands for a timer that falls due while a blocking call waits: the
// receive hook queues an event due at once, then hands over the datagram.
iax_session *g_timer_session = nullptr;
ssize_t recv_after_a_timer(int, void *buf, size_t len, int, struct sockaddr *from,
                           socklen_t *fromlen) {
    if (g_timer_session) {
        EXPECT_TRUE(iax::sched_add_event(iax::event_new_bare(IAX_EV_ANSWER, g_timer_session), 0,
                                         ManualClock::now()));
        g_timer_session = nullptr;
    }
    return iaxtest::FakeNetwork::get().on_recv(buf, len, from, fromlen);
}

// The timer goes first: the read says IAX_EV_NULL, and the next calls give
// the timer's event, then the buffer's.
TEST_F(ReadHandOut, ATimerDueAtTheReadComesBeforeTheBuffersEvent) {
    const uint32_t ts = talk_then_fall_silent();
    iax_set_networking(nullptr, recv_after_a_timer);
    g_timer_session = s;
    inject(frame(2, 0, IAX_FRAME_TEXT, 0, Bytes{'h', 'i'}, ts));
    int kinds[3] = {};
    for (int &kind : kinds) {
        iax_event *e = iax_get_event(0);
        ASSERT_NE(e, nullptr);
        kind = e->kind;
        iax_event_free(e);
    }
    EXPECT_EQ(kinds[0], IAX_EV_NULL);
    EXPECT_EQ(kinds[1], IAX_EV_ANSWER);
    EXPECT_EQ(kinds[2], IAX_EV_TEXT);
    EXPECT_EQ(iax_get_event(0), nullptr);
}

} // namespace
} // namespace inbound_test
