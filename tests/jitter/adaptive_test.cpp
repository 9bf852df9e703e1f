// The adaptive margin: off unless asked for, and then following the late
// loss within the buffer's usual growth and shrink rules.
#include "fixture.h"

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

TEST_F(AdaptiveTest, MarginGrowsAfterALateFrameWithinReachAndShrinksSlowly) {
    ASSERT_EQ(jb_set_adaptive(jb, 0.5), 0);
    std::vector<Arrival> trace = stream(1000, 800, 10); // the offset settles at 10
    trace[100].at += 25;  // misses its slot by a little: more delay would save it
    trace[400].at += 500; // far too late to wait for: a loss to accept
    sort_by_arrival(trace);
    const std::vector<Step> steps = play(jb, trace, 1000 + 20 * 800 + 100);
    const int64_t down = jb::margin_step * 5000 / (1000000 - 5000);
    int lates = 0;
    for (size_t i = 1; i < steps.size(); ++i) {
        const Step &s = steps[i];
        const int64_t before = steps[i - 1].margin;
        SCOPED_TRACE(i);
        if (s.trace == "l") {
            ++lates;
            // The first grows the margin by one step, the second leaves it.
            EXPECT_EQ(s.margin, lates == 1 ? before + jb::margin_step : before);
        } else if (s.trace == "v") {
            EXPECT_EQ(s.margin, std::max<int64_t>(0, before - down));
        }
    }
    EXPECT_EQ(lates, 2);
    // One millisecond of margin is no reason to play a whole frame later.
    EXPECT_EQ(trace_text().find('G'), std::string::npos);
    EXPECT_EQ(info().current_offset, 10);
    EXPECT_EQ(jb->margin, 0);
}

} // namespace
} // namespace jbtest
