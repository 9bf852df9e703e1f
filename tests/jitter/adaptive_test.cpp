// The adaptive margin: off unless asked for, and then following the late
// loss within the buffer's usual growth and shrink rules.
#include "fixture.h"
#include "jitter/queue.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>

namespace jbtest {
namespace {

using AdaptiveTest = JitterTest;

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

// Drives the buffer a millisecond at a time and notes the margin after every
// jb_get, with that call's trace letters.
struct Step {
    std::string trace;
    int64_t margin;
};
std::vector<Step> play(jb_buffer *jb, const std::vector<Arrival> &arrivals, int64_t until) {
    std::vector<Step> steps;
    size_t next = 0;
    jb_frame f;
    for (int64_t now = arrivals.front().at; now <= until; ++now) {
        for (; next < arrivals.size() && arrivals[next].at <= now; ++next)
            jb_put(jb, token(next + 1), JB_FRAME_VOICE, 20, arrivals[next].ts, now);
        for (int i = 0; i < 16 && jb_next(jb) <= now; ++i) {
            const size_t before = captured().debug.size();
            const int r = jb_get(jb, &f, now, 20);
            std::string letters;
            for (size_t d = before; d < captured().debug.size(); ++d)
                letters += captured().debug[d];
            steps.push_back({letters, jb->margin});
            if (r == JB_RESULT_NOFRAME)
                break;
        }
    }
    return steps;
}

size_t count(const std::string &text, char c) {
    return static_cast<size_t>(std::count(text.begin(), text.end(), c));
}

// Where the offset starts before the first frame and stays while the
// history is short: just under one frame, or target_extra if smaller.
TEST(JitterAdaptive, StartsJustUnderAFrameOrAtTargetExtra) {
    struct Case {
        int64_t target_extra;
        int64_t offset;
    };
    for (const Case c : {Case{-1, 19}, Case{40, 19}, Case{10, 10}, Case{0, 0}}) {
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
// offset, a little under one frame above the delays, is not shrunk by
// dropping a frame (both happened before: a first second that lost frames,
// then a floor of target_extra whose end dropped one).
TEST_F(AdaptiveTest, NoFrameIsLostOrDroppedWhileTheSpreadIsLearnt) {
    ASSERT_EQ(jb_set_adaptive(jb, 0.5), 0);
    std::vector<Arrival> trace = stream(1000, 150, 3);
    for (size_t i = 0; i < trace.size(); ++i)
        trace[i].at += static_cast<int64_t>((i * 7) % 3); // 3-5 ms
    sort_by_arrival(trace);
    run(trace, 1000, trace.back().ts + 30); // ends before the slot after the last frame
    EXPECT_EQ(trace_text(), "V" + std::string(149, 'v'));
    const jb_info i = info();
    EXPECT_EQ(i.count_late + i.count_dropped + i.count_lost, 0);
    EXPECT_EQ(i.current_offset, 3 + 19); // the first delay and the floor
}

TEST_F(AdaptiveTest, MarginGrowsAfterALateFrameWithinReachAndShrinksSlowly) {
    ASSERT_EQ(jb_set_adaptive(jb, 0.5), 0);
    std::vector<Arrival> trace = stream(1000, 800, 10); // the offset settles at 10 + 19
    trace[100].at += 25;  // misses its slot by a little: more delay would save it
    trace[400].at += 500; // far too late to wait for: a loss to accept
    sort_by_arrival(trace);
    const std::vector<Step> steps = play(jb, trace, 1000 + 20 * 800 + 100);
    const int64_t down = jb::margin_step * 5000 / (1000000 - 5000);
    int lates = 0;
    std::string letters;
    for (size_t i = 1; i < steps.size(); ++i) {
        const Step &s = steps[i];
        const int64_t before = steps[i - 1].margin;
        SCOPED_TRACE(i);
        letters += s.trace;
        if (s.trace == "l") {
            ++lates;
            // The first grows the margin by one step, the second leaves it.
            EXPECT_EQ(s.margin, lates == 1 ? before + jb::margin_step : before);
        } else if (s.trace == "v") {
            EXPECT_EQ(s.margin, std::max<int64_t>(0, before - down));
        }
    }
    EXPECT_EQ(lates, 2);
    // The frame that came after its playout time grows the offset by one
    // frame at once (its slot was concealed first); the one far too late
    // does not, nor does the margin's single millisecond. Once the target
    // shows the growth is no longer needed, one frame dropped brings the
    // offset back.
    EXPECT_EQ(count(letters, 'G'), 1u);
    EXPECT_LT(letters.find("LG"), letters.find('s'));
    EXPECT_EQ(count(letters, 's'), 1u);
    EXPECT_EQ(info().current_offset, 29);
    EXPECT_EQ(jb->margin, 0);
}

// The adaptive margin across what may happen to a buffer mid-stream, at
// loss targets from the smallest to above the 50% it uses at most: every
// frame put comes out once (or is refused, or released by jb_reset), the
// queue and the margin stay sound, and a small target keeps few frames late.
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
                ASSERT_GE(b->margin, 0);
                ASSERT_LE(b->margin, jb::margin_max);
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

} // namespace
} // namespace jbtest
