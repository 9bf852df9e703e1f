// The adaptive target: off unless asked for, and then following the delays
// the recent frames needed, on the caller's clock once it shows one, within
// the buffer's usual growth and shrink rules.
#include "fixture.h"
#include "jitter/history.h"
#include "jitter/queue.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>

namespace jbtest {
namespace {

class AdaptiveTest : public JitterTest {
  protected:
    // Streams the arrivals of `trace` (sorted by arrival) that come from
    // `from` to `until`, a millisecond at a time, and returns the buffer's
    // statistics then.
    jb_info play_between(const std::vector<Arrival> &trace, int64_t from, int64_t until) {
        std::vector<Arrival> part;
        for (const Arrival &a : trace)
            if (a.at >= from && a.at <= until)
                part.push_back(a);
        run(part, from, until);
        return info();
    }
};

void sort_by_arrival(std::vector<Arrival> &v) {
    std::stable_sort(v.begin(), v.end(),
                     [](const Arrival &a, const Arrival &b) { return a.at < b.at; });
}

// 20 ms frames with seeded 0-40 ms jitter.
std::vector<Arrival> jittered(int count) {
    std::mt19937 rng(5);
    std::vector<Arrival> v;
    for (int i = 0; i < count; ++i) {
        const int64_t ts = 1000 + 20 * i;
        v.push_back({ts, ts + static_cast<int64_t>(rng() % 41)});
    }
    sort_by_arrival(v);
    return v;
}

void drain(jb_buffer *jb) {
    jb_frame f;
    while (jb_getall(jb, &f) == JB_RESULT_OK) {
    }
}

TEST(JitterAdaptive, ArgumentsAreChecked) {
    jb_buffer *b = jb_new();
    EXPECT_EQ(jb_set_adaptive(nullptr, 1), -1);
    EXPECT_EQ(jb_set_adaptive(b, std::nan("")), -1);
    EXPECT_EQ(jb_set_adaptive(b, 100.5), -1);
    EXPECT_EQ(b->late_goal, 0);
    EXPECT_EQ(jb_set_adaptive(b, 0.5), 0);
    EXPECT_EQ(b->late_goal, 5000); // millionths
    EXPECT_EQ(jb_set_adaptive(b, 1e-9), 0);
    EXPECT_EQ(b->late_goal, 1); // the smallest target, not off
    for (double off : {0.0, -3.0, -HUGE_VAL}) {
        ASSERT_EQ(jb_set_adaptive(b, 0.5), 0);
        EXPECT_EQ(jb_set_adaptive(b, off), 0);
        EXPECT_EQ(b->late_goal, 0) << off;
    }
    ASSERT_EQ(jb_set_adaptive(b, 2), 0);
    jb_reset(b); // keeps the choice
    EXPECT_EQ(b->late_goal, 20000);
    jb_destroy(b);
}

// Turned off again, the buffer takes exactly the fixed-margin decisions.
TEST_F(AdaptiveTest, OffDecidesAsTheFixedMargin) {
    const std::vector<Arrival> trace = jittered(400);
    const std::vector<Outcome> fixed = run(trace, 1000, 10000);
    const jb_info fixed_info = info();
    drain(jb);
    jb_reset(jb);
    ASSERT_EQ(jb_set_adaptive(jb, 2), 0);
    ASSERT_EQ(jb_set_adaptive(jb, 0), 0);
    const std::vector<Outcome> again = run(trace, 1000, 10000);
    ASSERT_EQ(again.size(), fixed.size());
    for (size_t i = 0; i < fixed.size(); ++i) {
        ASSERT_EQ(again[i].result, fixed[i].result) << i;
        ASSERT_EQ(again[i].trace, fixed[i].trace) << i;
    }
    const jb_info i = info();
    EXPECT_EQ(std::memcmp(&i, &fixed_info, sizeof i), 0);
}

// On 0-40 ms jitter the fixed margin plays 40 ms later than needed; the
// adaptive one settles just above the delays, with hardly a frame lost.
TEST_F(AdaptiveTest, SettlesJustAboveTheDelays) {
    const std::vector<Arrival> trace = jittered(3000);
    run(trace, 1000, 62000);
    const jb_info fixed = info();
    drain(jb);
    jb_reset(jb);
    ASSERT_EQ(jb_set_adaptive(jb, 0.5), 0);
    run(trace, 1000, 62000);
    const jb_info i = info();
    EXPECT_GE(fixed.current_offset, 80);
    // No delay is above 40, so none need be late; the offset moves in whole
    // frames from where the first frame set it, so it ends below 60.
    EXPECT_GE(i.current_offset, 40);
    EXPECT_LT(i.current_offset, 60);
    EXPECT_LE(i.count_late + i.count_dropped, 3000 / 200);
}

// Talk spurts: of every `period` frames the first `talk` are sent, and the
// silence after them is opened by one comfort-noise frame; `delay(i)` is
// frame i's delay. Sorted by arrival.
template <typename Delay>
std::vector<Arrival> spurts(int count, int period, int talk, Delay delay) {
    std::vector<Arrival> trace;
    for (int i = 0; i < count; ++i) {
        const int64_t ts = 1000 + 20 * i;
        if (i % period >= talk) {
            if (i % period == talk)
                trace.push_back({ts, ts + 10, JB_FRAME_SILENCE, 0});
            continue;
        }
        trace.push_back({ts, ts + delay(i)});
    }
    sort_by_arrival(trace);
    return trace;
}

// A buffer as the library configures one, with a 0.5% adaptive target.
jb_buffer *adaptive_buffer() {
    jb_buffer *b = jb_new();
    const jb_conf conf{0, 1000, 0, -1};
    EXPECT_EQ(jb_setconf(b, &conf), 0);
    EXPECT_EQ(jb_set_adaptive(b, 0.5), 0);
    return b;
}

// Driven once per tick of an audio clock, at a phase of its own: frames are
// put as they arrive, and each tick asks for its sound (again after a frame
// that fills none). Returns each voice frame's playout delay (tick - ts).
std::vector<int64_t> on_clock(jb_buffer *jb, const std::vector<Arrival> &arrivals,
                              int64_t first_tick, int64_t until) {
    std::vector<int64_t> delays;
    size_t next = 0;
    jb_frame f;
    for (int64_t tick = first_tick; tick <= until; tick += 20) {
        for (; next < arrivals.size() && arrivals[next].at <= tick; ++next)
            jb_put(jb, token(next + 1), arrivals[next].type, arrivals[next].length_ms,
                   arrivals[next].ts, arrivals[next].at);
        for (int i = 0; i < 16; ++i) {
            const int r = jb_get(jb, &f, tick, 20);
            if (r == JB_RESULT_OK && f.type == JB_FRAME_VOICE)
                delays.push_back(tick - f.ts);
            else if (r == JB_RESULT_DROP || r == JB_RESULT_OK)
                continue;
            break;
        }
    }
    return delays;
}

// Talk spurts of 2 s with 1 s silences, 10-13 ms delays. On an audio clock
// whose ticks fall 7 ms after the frames' slots, the buffer learns the
// ticks from its calls and aims each spurt at the first tick that has the
// delays covered (27 ms), instead of at 13 ms and then playing a tick later
// than it thinks; asked at its due times it plays at the delays themselves.
TEST(JitterAdaptive, LearnsTheCallersClockAndAimsAtItsTicks) {
    const std::vector<Arrival> trace =
        spurts(1500, 150, 100, [](int i) { return 10 + (i * 7) % 4; });
    for (const int64_t phase : {7, 0, 19}) {
        SCOPED_TRACE(phase);
        jb_buffer *b = adaptive_buffer();
        const std::vector<int64_t> d = on_clock(b, trace, 1000 + phase, 1000 + 20 * 1500);
        EXPECT_EQ(b->call_phase, phase);
        // After the first spurt every frame plays at the first tick 13 ms or
        // more after its slot, none later.
        const int64_t best = 13 + (phase - 13 % 20 + 20) % 20;
        ASSERT_GT(d.size(), 900u);
        for (size_t i = 150; i < d.size(); ++i)
            ASSERT_EQ(d[i], best) << i;
        jb_frame f;
        while (jb_getall(b, &f) == JB_RESULT_OK) {
        }
        jb_destroy(b);
    }
}

// On a clock a spurt can start only on a tick. Delays of 10-26 ms with a
// few frames at 29 ms, ticks 7 ms after the slots: the tick after the loss
// target is 47 ms, the one before 27 ms. With 2% of the frames at 29 ms the
// tick before is worth its loss (1.5 points beyond the target, against
// 20 ms of delay) and the spurts after the first play there; with 12.5% it
// is not, and they play at 47 ms, nothing late.
TEST(JitterAdaptive, OnAClockASpurtStartsAtTheTickBeforeTheTargetWhenWorthIt) {
    struct Case {
        int slow_every;
        int64_t delay; // of the spurts after the first
    };
    for (const Case c : {Case{50, 27}, Case{8, 47}}) {
        SCOPED_TRACE(c.slow_every);
        const std::vector<Arrival> trace = spurts(
            1500, 150, 100, [&](int i) { return i % c.slow_every == 3 ? 29 : 10 + (i * 7) % 17; });
        jb_buffer *b = adaptive_buffer();
        const std::vector<int64_t> d = on_clock(b, trace, 1007, 1000 + 20 * 1500);
        ASSERT_GT(d.size(), 900u);
        for (size_t i = 150; i < d.size(); ++i)
            ASSERT_EQ(d[i], c.delay) << i;
        jb_info info{};
        ASSERT_EQ(jb_getinfo(b, &info), 0);
        if (c.delay == 47) // one in the first spurt, while the spread is learnt
            EXPECT_LE(info.count_late, 1);
        else // the slow frames of the spurts played at 27 ms
            EXPECT_GT(info.count_late, 10);
        drain(b);
        jb_destroy(b);
    }
}

// A stream without silences moves to the tick before the target too, but
// only for a loss it can afford all along: delays of 10-26 ms with a share
// of frames at 29 ms, ticks 7 ms after the slots. With 1% at 29 ms the tick
// before (27 ms) leaves them late and the stream ends up there; with 2% it
// stays at the tick after (47 ms), nothing late.
TEST(JitterAdaptive, OnAClockAContinuousStreamMovesToTheTickBeforeOnlyForLittleLoss) {
    struct Case {
        int slow_every;
        int64_t delay; // of the last 500 frames
    };
    for (const Case c : {Case{100, 27}, Case{50, 47}}) {
        SCOPED_TRACE(c.slow_every);
        const std::vector<Arrival> trace = spurts(1500, 1500, 1500, [&](int i) {
            return i % c.slow_every == 3 ? 29 : 10 + (i * 7) % 17;
        });
        jb_buffer *b = adaptive_buffer();
        const std::vector<int64_t> d = on_clock(b, trace, 1007, 1000 + 20 * 1500);
        ASSERT_GT(d.size(), 1400u);
        for (size_t i = d.size() - 500; i < d.size(); ++i)
            ASSERT_EQ(d[i], c.delay) << i;
        drain(b);
        jb_destroy(b);
    }
}

// On a clock, a talk spurt whose first frame came a tick late plays that
// late only until the buffer can shrink: it does not stay late to its end.
TEST(JitterAdaptive, ALateFirstFrameDoesNotHoldTheSpurtLate) {
    // The first frames of the third spurt come 50 ms late.
    const std::vector<Arrival> trace =
        spurts(900, 300, 250, [](int i) { return 10 + (i >= 600 && i < 605 ? 50 : 0); });
    jb_buffer *b = adaptive_buffer();
    const std::vector<int64_t> d = on_clock(b, trace, 1003, 1000 + 20 * 900);
    ASSERT_GT(d.size(), 700u);
    // The spurt's first frames play 60 ms late; from its second second the
    // spurt is back at the delay of the spurts before it.
    const int64_t usual = d[300];
    EXPECT_EQ(d.back(), usual);
    int64_t late = 0;
    for (size_t i = 500; i < d.size(); ++i)
        late += d[i] > usual;
    EXPECT_GT(late, 0);
    EXPECT_LT(late, 50);
    jb_frame f;
    while (jb_getall(b, &f) == JB_RESULT_OK) {
    }
    jb_destroy(b);
}

// The target covers a smooth tail up to the loss target, but gives up a few
// isolated spikes that would cost far more delay than their loss is worth.
TEST(JitterAdaptive, GivesUpIsolatedSpikesButCoversASteadyTail) {
    struct Case {
        const char *what;
        int spike_every; // frames; 0: none
        int64_t spike_ms;
        bool spread;       // spikes spread evenly over 0 to spike_ms
        int64_t low, high; // bounds for the target above the smallest delay
    };
    const Case cases[] = {
        {"0-40 ms", 0, 0, false, 38, 41},
        {"0-40 ms, 3% +150 ms", 33, 150, false, 38, 41},
        {"0-40 ms, 0.2% +150 ms", 500, 150, false, 38, 41},  // within the loss target
        {"0-40 ms, 10% +0-200 ms", 10, 200, true, 180, 241}, // a wide tail, waited for
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        jb_buffer *b = jb_new();
        ASSERT_EQ(jb_set_adaptive(b, 0.5), 0);
        std::mt19937 rng(3);
        for (int i = 0; i < 500; ++i) {
            const int64_t ts = 1000 + 20 * i;
            int64_t delay = 100 + static_cast<int64_t>(rng() % 41);
            if (c.spike_every && i % c.spike_every == 7)
                delay += c.spread ? (i * 37) % (c.spike_ms + 1) : c.spike_ms;
            jb_put(b, token(1), JB_FRAME_VOICE, 20, ts, ts + delay);
        }
        int64_t floor = 0;
        const int64_t target = jb::history_tail(*b, b->late_goal, floor) - 100;
        EXPECT_GE(target, c.low);
        EXPECT_LE(target, c.high);
        jb_frame f;
        while (jb_getall(b, &f) == JB_RESULT_OK) {
        }
        jb_destroy(b);
    }
}

// A queue builds up for 50 frames (150 ms) on a steady link. The target
// follows it at once, losing only the frames that arrive while the offset
// grows (not giving the first of them up as isolated spikes), and comes
// back down once the burst has left the last 5 s (a frame dropped every
// 500 ms), not only when it has left the 10 s history.
TEST_F(AdaptiveTest, FollowsABurstAndComesBackDownWithinSeconds) {
    ASSERT_EQ(jb_set_adaptive(jb, 0.5), 0);
    std::vector<Arrival> trace;
    for (int i = 0; i < 2000; ++i) {
        const int64_t ts = 1000 + 20 * i;
        const int64_t queue = i >= 1000 && i < 1050 ? 150 : 0;
        trace.push_back({ts, ts + 10 + (i * 7) % 5 + queue});
    }
    sort_by_arrival(trace);
    const int64_t burst_end = 1000 + 20 * 1050;
    const jb_info before = play_between(trace, 1000, 1000 + 20 * 1000);
    EXPECT_LT(before.current_offset, 40);
    const jb_info during = play_between(trace, 1000 + 20 * 1000 + 1, burst_end);
    EXPECT_GE(during.current_offset, 160);
    EXPECT_LE(during.count_late + during.count_lost - before.count_late - before.count_lost, 10);
    const jb_info after = play_between(trace, burst_end + 1, burst_end + 9500);
    EXPECT_LT(after.current_offset, 40);
}

// Where the offset starts before the first frame and stays while the
// history is short: a quarter frame, or target_extra if smaller.
TEST(JitterAdaptive, StartsAQuarterFrameUpOrAtTargetExtra) {
    struct Case {
        int64_t target_extra;
        int64_t offset;
    };
    for (const Case c : {Case{-1, 5}, Case{40, 5}, Case{3, 3}, Case{0, 0}}) {
        SCOPED_TRACE(c.target_extra);
        jb_buffer *b = jb_new();
        const jb_conf conf{0, 1000, 0, c.target_extra};
        ASSERT_EQ(jb_setconf(b, &conf), 0);
        ASSERT_EQ(jb_set_adaptive(b, 0.5), 0);
        jb_info i{};
        ASSERT_EQ(jb_getinfo(b, &i), 0);
        EXPECT_EQ(i.current_offset, c.offset);
        EXPECT_EQ(i.target, c.offset);
        jb_reset(b); // keeps the adaptive start
        ASSERT_EQ(jb_getinfo(b, &i), 0);
        EXPECT_EQ(i.current_offset, c.offset);
        ASSERT_EQ(jb_setconf(b, &conf), 0);
        ASSERT_EQ(jb_getinfo(b, &i), 0);
        EXPECT_EQ(i.current_offset, c.offset);
        ASSERT_EQ(jb_set_adaptive(b, 0), 0); // back to the fixed margin's start
        ASSERT_EQ(jb_getinfo(b, &i), 0);
        EXPECT_EQ(i.current_offset, c.target_extra == -1 ? 40 : c.target_extra);
        jb_destroy(b);
    }
}

// A loopback-like link: a millisecond or two of jitter. The first frames
// are not lost while the spread is learnt, and when the warm-up ends the
// offset, a little above the delays, is not shrunk by dropping a frame
// (both happened before: a first second that lost frames, then a floor of
// target_extra whose end dropped one).
TEST_F(AdaptiveTest, NoFrameIsLostOrDroppedWhileTheSpreadIsLearnt) {
    ASSERT_EQ(jb_set_adaptive(jb, 0.5), 0);
    std::vector<Arrival> trace = stream(1000, 150, 3);
    for (size_t i = 0; i < trace.size(); ++i)
        trace[i].at += static_cast<int64_t>((i * 7) % 3); // 3-5 ms
    sort_by_arrival(trace);
    run(trace, 1000, trace.back().ts + 25); // ends before the slot after the last frame
    EXPECT_EQ(trace_text(), "V" + std::string(149, 'v'));
    const jb_info i = info();
    EXPECT_EQ(i.count_late + i.count_dropped + i.count_lost, 0);
    EXPECT_EQ(i.current_offset, 3 + 5); // the first delay and the floor
}

// The adaptive target across what may happen to a buffer mid-stream, at
// loss targets from the smallest to 100%: every frame put comes out once
// (or is refused, or released by jb_reset), the queue stays sound, and a
// small target keeps few frames late.
TEST(JitterAdaptive, EdgesOfTargetsAndMidStreamChangesKeepTheBufferSound) {
    enum class Event { none, resync, reset, setconf, toggle, retarget };
    const Event events[] = {Event::none,    Event::resync, Event::reset,
                            Event::setconf, Event::toggle, Event::retarget};
    for (const double goal : {1e-9, 0.5, 50.0, 100.0}) {
        for (const Event event : events) {
            SCOPED_TRACE(testing::Message() << "goal " << goal << " event " << int(event));
            jb_buffer *b = jb_new();
            const jb_conf conf{0, 1000, 0, -1};
            ASSERT_EQ(jb_setconf(b, &conf), 0);
            ASSERT_EQ(jb_set_adaptive(b, goal), 0);
            std::mt19937 rng(11);
            std::vector<Arrival> a;
            for (int i = 0; i < 1500; ++i) {
                if (rng() % 20 == 0)
                    continue; // lost on the way
                const int64_t ts = 1000 + 20 * i;
                // From frame 700 the delay jumps by 5 s: a resynchronisation.
                const int64_t jump = event == Event::resync && i >= 700 ? 5000 : 0;
                a.push_back({ts, ts + jump + static_cast<int64_t>(rng() % 61)});
            }
            sort_by_arrival(a);
            const int64_t change_at = 1000 + 20 * 700;
            std::vector<int> seen(a.size() + 1, 0);
            int64_t refused = 0, released = 0, late_tail = 0, played_tail = 0;
            size_t next = 0;
            jb_frame f;
            for (int64_t now = 1000; now <= 1000 + 20 * 1500 + 5500; ++now) {
                if (now == change_at) {
                    jb_info i{};
                    jb_getinfo(b, &i);
                    if (event == Event::reset) {
                        released = i.count_queued;
                        jb_reset(b);
                    } else if (event == Event::setconf) {
                        const jb_conf other{0, 1000, 0, 10};
                        jb_setconf(b, &other);
                    } else if (event == Event::toggle) {
                        jb_set_adaptive(b, 0);
                        jb_set_adaptive(b, goal);
                    } else if (event == Event::retarget) {
                        jb_set_adaptive(b, goal == 0.5 ? 2 : 0.5);
                    }
                }
                for (; next < a.size() && a[next].at <= now; ++next)
                    refused += jb_put(b, token(next + 1), JB_FRAME_VOICE, 20, a[next].ts, now) ==
                               JB_RESULT_DROP;
                for (int k = 0; k < 16 && jb_next(b) <= now; ++k) {
                    const int r = jb_get(b, &f, now, 20);
                    if (r == JB_RESULT_NOFRAME)
                        break;
                    if (r == JB_RESULT_OK || r == JB_RESULT_DROP)
                        ++seen.at(reinterpret_cast<uintptr_t>(f.data));
                    if (now > 1000 + 20 * 1000 && r != JB_RESULT_INTERP)
                        (r == JB_RESULT_OK ? played_tail : late_tail) += 1;
                }
                ASSERT_GE(b->call_hits, 0);
            }
            while (jb_getall(b, &f) == JB_RESULT_OK)
                ++seen.at(reinterpret_cast<uintptr_t>(f.data));
            EXPECT_TRUE(jb::queue_consistent(*b));
            EXPECT_EQ(std::count(seen.begin() + 1, seen.end(), 0), refused + released);
            EXPECT_EQ(std::count_if(seen.begin() + 1, seen.end(), [](int n) { return n > 1; }), 0);
            if (goal <= 0.5) {
                EXPECT_LT(late_tail * 50, played_tail) << late_tail << " of " << played_tail;
            }
            jb_destroy(b);
        }
    }
}

// What the buffer keeps drawn from its history between frames (the choice of
// slow frames to give up and its floor, the jitter figures) is what a fresh
// draw gives whenever it is not marked for a redraw: delays in whole ms over
// a few values, so many enter and leave at the floor itself, with a slow
// tail and a drift that moves the floor.
TEST_F(AdaptiveTest, WhatIsKeptFromTheHistoryIsWhatAFreshDrawGives) {
    for (const unsigned seed : {1u, 2u, 3u}) {
        SCOPED_TRACE(seed);
        jb_buffer *b = jb_new();
        ASSERT_EQ(jb_set_adaptive(b, 0.5), 0);
        std::mt19937 rng(seed);
        jb_frame f;
        for (int i = 0; i < 3000; ++i) {
            const int64_t ts = 1000 + 20 * i;
            int64_t delay = 100 + i / 300 + static_cast<int64_t>(rng() % 4);
            if (rng() % 16 == 0)
                delay += 20 + static_cast<int64_t>(rng() % 6);
            jb_put(b, token(1), JB_FRAME_VOICE, 20, ts, ts + delay);
            if (!b->tail_dirty) {
                int64_t floor = 0;
                ASSERT_EQ(b->tail, jb::history_tail(*b, b->late_goal, floor)) << i;
                ASSERT_EQ(b->tail_floor, floor) << i;
            }
            jb_get(b, &f, ts + 60, 20);
            // jb_get has drawn the figures; a redraw must find them so.
            ASSERT_EQ(b->jitter_stale, 0);
            const jb_info kept = b->info;
            b->jitter_stale = 1;
            jb::update_jitter(*b);
            ASSERT_EQ(kept.jitter, b->info.jitter) << i;
            ASSERT_EQ(kept.min_delay, b->info.min_delay) << i;
        }
        while (jb_getall(b, &f) == JB_RESULT_OK) {
        }
        jb_destroy(b);
    }
}

} // namespace
} // namespace jbtest
