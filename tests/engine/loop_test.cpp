// The event loop: order of its stages, the hand-out step, blocking without
// a socket, timeouts and jitter-buffer playout.
#include <gtest/gtest.h>

#include <algorithm>

#include "engine/event.h"
#include "engine/loop.h"
#include "engine/sched.h"
#include "engine/send.h"
#include "inbound_fixture.h"
#include "support/manual_clock.h"

namespace inbound_test {
namespace {

using iaxtest::ManualClock;

class InboundLoop : public InboundTest {};

TEST_F(InboundLoop, NothingToDoReturnsNullAtOnce) {
    EXPECT_EQ(iax_get_event(0), nullptr);
}

TEST_F(InboundLoop, BlockingInHookModeDoesNotWait) {
    // Hook mode has no socket to wait on: a blocking call behaves like a
    // non-blocking one (the application waits on its own descriptor).
    EXPECT_EQ(iax_get_event(1), nullptr);
    iax_disable_jitterbuffer();
    Bytes ring = frame(0, 0, IAX_FRAME_CONTROL, IAX_CONTROL_RINGING);
    net->inject(peer, ring.data(), ring.size());
    iax_event *e = iax_get_event(1);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->kind, IAX_EV_RINGING); // the read hands its event out at once
    iax_event_free(e);
    EXPECT_EQ(iax_get_event(1), nullptr);
}

// The read hands its queued event out itself, so a LAGRQ is answered in
// the call that reads it; the application sees that the read gave nothing.
TEST_F(InboundLoop, ALagRequestIsAnsweredInTheCallThatReadsIt) {
    iax_disable_jitterbuffer();
    Bytes lagrq = frame(0, 0, IAX_FRAME_IAX, IAX_CMD_LAGRQ, {}, 40);
    net->inject(peer, lagrq.data(), lagrq.size());
    iax_event *e = iax_get_event(0);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->kind, IAX_EV_NULL);
    iax_event_free(e);
    EXPECT_EQ(sent_count(IAX_FRAME_IAX, IAX_CMD_LAGRP), 1u);
    EXPECT_EQ(iax_get_event(0), nullptr);
}

TEST_F(InboundLoop, HangupIsHandedOutAfterItsSessionEnded) {
    iax_disable_jitterbuffer();
    push(frame(0, 0, IAX_FRAME_IAX, IAX_CMD_HANGUP));
    EXPECT_TRUE(live(s));
    iax_event *e = iax_get_event(0);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->kind, IAX_EV_HANGUP);
    EXPECT_EQ(e->session, s);
    EXPECT_FALSE(live(s));
    iax_event_free(e); // destroys nothing more
}

TEST_F(InboundLoop, EventsOfADestroyedSessionAreDropped) {
    iax_disable_jitterbuffer();
    iax_event *e = iax::event_new_bare(IAX_EV_ANSWER, s).release();
    ASSERT_TRUE(iax::sched_add_event(iax::event_ptr(e), 0, ManualClock::now()));
    // The entry outlives nothing: destruction releases queued events, and a
    // stray event handed in directly is released by the hand-out step.
    iax_event *stray = iax::event_new_bare(IAX_EV_ANSWER, s).release();
    iax_destroy(s);
    EXPECT_EQ(iax::hand_out_event(iax::event_ptr(stray), ManualClock::now()), nullptr);
    EXPECT_EQ(iax_get_event(0), nullptr);
}

TEST_F(InboundLoop, NullEventsPassTheHandOutUnchanged) {
    iax_event *e = iax::event_new_bare(IAX_EV_NULL, nullptr).release();
    EXPECT_EQ(iax::hand_out_event(iax::event_ptr(e), ManualClock::now()), e);
    iax_event_free(e);
    EXPECT_EQ(iax::hand_out_event(nullptr, ManualClock::now()), nullptr);
}

TEST_F(InboundLoop, AnUnansweredFrameEndsInATimeout) {
    iax::send_reliable(s, {IAX_FRAME_IAX, IAX_CMD_LAGRQ}, ManualClock::now());
    auto events = iaxtest::run_for(36100, 100);
    EXPECT_TRUE(events.empty());
    events = iaxtest::run_for(200, 100);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0]->kind, IAX_EV_TIMEOUT);
    EXPECT_EQ(events[0]->session, s);
    iaxtest::free_events(events);
    EXPECT_EQ(sent_count(IAX_FRAME_IAX, IAX_CMD_LAGRQ), 11u);
}

TEST_F(InboundLoop, DueSchedulerEntriesComeBeforeTheNetwork) {
    iax_disable_jitterbuffer();
    push(frame(0, 0, IAX_FRAME_CONTROL, IAX_CONTROL_ANSWER));
    Bytes dtmf = frame(1, 0, IAX_FRAME_DTMF, '7');
    net->inject(peer, dtmf.data(), dtmf.size());
    iax_event *first = iax_get_event(0);
    iax_event *second = iax_get_event(0);
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(first->kind, IAX_EV_ANSWER);
    EXPECT_EQ(second->kind, IAX_EV_DTMF);
    EXPECT_EQ(second->subclass, '7');
    iax_event_free(first);
    iax_event_free(second);
}

// Signalling keeps its sequence order behind the media before it: a DTMF
// and a TEXT wait for the voice queued ahead of them (and come out as soon
// as it has played), never for their own stamps, and a voice frame that
// arrives after them plays after them.
TEST_F(InboundLoop, SignallingWaitsOnlyForTheVoiceBeforeIt) {
    // Nothing queued: the DTMF comes out of the call that reads it.
    iax_event *d = feed(frame(0, 0, IAX_FRAME_DTMF, '5', {}, 10));
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->kind, IAX_EV_DTMF);
    EXPECT_EQ(d->subclass, 53);
    EXPECT_EQ(d->datalen, 0);
    iax_event_free(d);
    push(frame(1, 0, IAX_FRAME_VOICE, 4, Bytes(160, 0), 20));
    EXPECT_EQ(feed(frame(2, 0, IAX_FRAME_DTMF, '7', {}, 5000)), nullptr) << "waits for the voice";
    push(frame(3, 0, IAX_FRAME_TEXT, 0, Bytes{'a', 0}, 1));
    ManualClock::advance_ms(20);
    push(mini(40, Bytes(160, 0)));
    auto events = iaxtest::run_for(300, 5);
    std::vector<std::pair<int, int>> got; // kind, subclass or first byte
    for (iax_event *e : events)
        if (e->kind != IAX_EV_VOICE || e->datalen > 0)
            got.emplace_back(e->kind, e->kind == IAX_EV_TEXT ? e->data[0] : e->subclass);
    iaxtest::free_events(events);
    const std::vector<std::pair<int, int>> want = {
        {IAX_EV_VOICE, 4}, {IAX_EV_DTMF, '7'}, {IAX_EV_TEXT, 'a'}, {IAX_EV_VOICE, 4}};
    EXPECT_EQ(got, want);
}

// The caller's last digit and its HANGUP arrive while its voice still waits
// to play: the digit comes out before the call ends.
TEST_F(InboundLoop, TheDigitBeforeAHangupIsNotLost) {
    for (uint16_t i = 0; i < 4; ++i)
        push(i == 0 ? frame(0, 0, IAX_FRAME_VOICE, 4, Bytes(160, 0), 20)
                    : mini(static_cast<uint16_t>(20 + 20 * i), Bytes(160, 0)));
    push(frame(1, 0, IAX_FRAME_DTMF, '5', {}, 100));
    push(frame(2, 0, IAX_FRAME_IAX, IAX_CMD_HANGUP, {}, 103));
    auto events = iaxtest::run_for(500, 5);
    std::vector<int> kinds;
    for (iax_event *e : events)
        if (e->kind != IAX_EV_VOICE)
            kinds.push_back(e->kind);
    iaxtest::free_events(events);
    EXPECT_EQ(kinds, (std::vector<int>{IAX_EV_DTMF, IAX_EV_HANGUP}));
}

TEST_F(InboundLoop, AGapInTheVoiceIsFilledByTheLoop) {
    // 20 ms frames; the one stamped 100 never comes.
    push(frame(0, 0, IAX_FRAME_VOICE, 4, Bytes(160, 1), 20));
    uint16_t ts = 20;
    std::vector<iax_event *> events;
    for (int i = 1; i < 20; ++i) {
        ManualClock::advance_ms(20);
        ts = static_cast<uint16_t>(ts + 20);
        if (ts != 100)
            feed(mini(ts, Bytes(160, 1)));
        auto got = iaxtest::drain_events();
        events.insert(events.end(), got.begin(), got.end());
    }
    auto rest = iaxtest::run_for(300, 5);
    events.insert(events.end(), rest.begin(), rest.end());
    int gaps = 0, voice = 0;
    for (iax_event *e : events) {
        ASSERT_EQ(e->kind, IAX_EV_VOICE);
        if (e->datalen == 0) {
            ++gaps;
            EXPECT_EQ(e->subclass, 4);
            EXPECT_EQ(e->session, s);
        } else {
            ++voice;
        }
    }
    EXPECT_EQ(voice, 19);
    EXPECT_GE(gaps, 1);
    iaxtest::free_events(events);
}

TEST_F(InboundLoop, AKeepAliveWhoseSessionEndedRunsOnceAndStops) {
    // A NEW from a stranger makes a session with its keep-alive 2000 ms ahead.
    Bytes nw = iaxtest::full_frame(500, 0, 3, 0, 0, IAX_FRAME_IAX, IAX_CMD_NEW);
    push_from(nw, net->addr(2));
    iax_session *made = iax::session_newest();
    ASSERT_NE(made, s);
    ASSERT_NE(made, nullptr);
    drain_and_free();
    iax_destroy(made);
    net->clear_sent();
    auto events = iaxtest::run_for(12000, 100);
    EXPECT_TRUE(events.empty());
    EXPECT_EQ(sent_count(IAX_FRAME_IAX, IAX_CMD_PING), 0u);
    EXPECT_EQ(iax_time_to_next_event(), -1); // nothing rescheduled
}

TEST_F(InboundLoop, AWildVoiceTimestampLeavesSignallingAndPlayoutWorking) {
    // One voice frame stamped 2^31 ms away from the stream. (The fuzz corpus
    // holds the sequence that drags playout billions of milliseconds behind;
    // the loop then starts playout over instead of making that up in gaps.)
    push(frame(0, 0, IAX_FRAME_VOICE, 4, Bytes(160), 0x80000000u));
    for (int i = 1; i < 10; ++i) {
        ManualClock::advance_ms(20);
        push(frame(i, 0, IAX_FRAME_VOICE, 4, Bytes(160), 20u * i));
    }
    push(frame(10, 0, IAX_FRAME_CONTROL, IAX_CONTROL_RINGING, {}, 220));
    auto events = iaxtest::run_for(500, 20);
    EXPECT_LT(events.size(), 1000u);
    EXPECT_EQ(std::count_if(events.begin(), events.end(),
                            [](iax_event *e) { return e->kind == IAX_EV_RINGING; }),
              1);
    iaxtest::free_events(events);
    // Playout carries on for the stream that follows.
    for (int i = 11; i < 30; ++i) {
        ManualClock::advance_ms(20);
        push(frame(i, 0, IAX_FRAME_VOICE, 4, Bytes(160),
                   static_cast<uint32_t>(ManualClock::elapsed_ms())));
    }
    events = iaxtest::run_for(300, 10);
    EXPECT_GT(
        std::count_if(events.begin(), events.end(), [](iax_event *e) { return e->datalen == 160; }),
        10);
    iaxtest::free_events(events);
}

TEST_F(InboundLoop, CallbacksRunOnceWhenDue) {
    static int runs;
    runs = 0;
    auto cb = [](void *, uint64_t, const timeval &) { ++runs; };
    iax::sched_add_timer(nullptr, {cb, nullptr, 0}, 50, ManualClock::now());
    EXPECT_EQ(iax_get_event(0), nullptr);
    EXPECT_EQ(runs, 0);
    ManualClock::advance_ms(50);
    EXPECT_EQ(iax_get_event(0), nullptr);
    EXPECT_EQ(runs, 1);
    EXPECT_EQ(iax_time_to_next_event(), -1);
}

} // namespace
} // namespace inbound_test
