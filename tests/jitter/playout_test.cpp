// Playout decisions: talk spurts, loss and late frames, growth and shrink
// limits, the target and its cap, and the loss average.
#include "fixture.h"

#include "jitter/queue.h"

#include <algorithm>
#include <random>

namespace jbtest {
namespace {

using PlayoutTest = JitterTest;

// Several tests play a steady stream of 40 frames from ts 1000 at delay 60
// until the last of them (ts 1780) has played, at now 1880. The target is
// then 60 + 40: every frame plays 100 ms after its timestamp.

TEST_F(PlayoutTest, EmptySilentBufferExpectsNothing) {
    EXPECT_EQ(jb_next(jb), JB_NEXT_NEVER);
    jb_frame f{};
    f.ts = 777;
    EXPECT_EQ(jb_get(jb, &f, 5000, 20), JB_RESULT_NOFRAME);
    EXPECT_EQ(f.ts, 777);
    EXPECT_EQ(trace_text(), "");
}

TEST_F(PlayoutTest, FirstVoiceFrameStartsTheTalkSpurtAtTheTarget) {
    ASSERT_EQ(put_voice(1000, 1010), JB_RESULT_RESCHEDULE);
    // Silent: due at its ts plus the stored target (target_extra until a get).
    EXPECT_EQ(jb_next(jb), 1040);
    const Outcome o = get(1040);
    EXPECT_EQ(o.result, JB_RESULT_OK);
    EXPECT_EQ(o.ts, 1000);
    EXPECT_EQ(o.trace, "V");
    const jb_info i = info();
    EXPECT_EQ(i.target, 10 + 0 + 40);
    EXPECT_EQ(i.current_offset, i.target);
    EXPECT_EQ(i.silence_start, 0);
    EXPECT_EQ(jb_next(jb), 1000 + i.target + 20);
    EXPECT_EQ(i.count_out, 1);
}

TEST_F(PlayoutTest, SilentBufferWaitsForTheCallersClock) {
    put_voice(1000, 1010);
    EXPECT_EQ(get(1039).result, JB_RESULT_NOFRAME);
    EXPECT_EQ(info().count_queued, 1);
}

TEST_F(PlayoutTest, MissingFrameIsInterpolatedAndItsLateArrivalDropped) {
    auto out = run(stream(1000, 40, 60), 1000, 1880);
    ASSERT_EQ(trace_text(), "V" + std::string(39, 'v'));
    EXPECT_EQ(jb_next(jb), 1900);

    const Outcome lost = get(1900);
    EXPECT_EQ(lost.result, JB_RESULT_INTERP);
    EXPECT_EQ(lost.trace, "L");
    EXPECT_EQ(info().count_lost, 1);
    EXPECT_EQ(jb_next(jb), 1920);

    // ts 1800 arrives after its whole slot (1900 to 1920) has passed.
    put_voice(1800, 1910);
    const Outcome late = get(1920);
    EXPECT_EQ(late.result, JB_RESULT_DROP);
    EXPECT_EQ(late.ts, 1800);
    EXPECT_EQ(late.trace, "l");
    const jb_info i = info();
    EXPECT_EQ(i.count_late, 1);
    EXPECT_EQ(i.count_lost, 0);
}

TEST_F(PlayoutTest, LateFrameOverlappingTheCurrentSlotStillPlays) {
    run(stream(1000, 40, 60), 1000, 1880);
    get(1900); // "L": slot 1900-1920 interpolated
    // ts 1805 would play at 1905, inside the slot being played.
    put_voice(1805, 1915);
    const Outcome o = get(1920);
    EXPECT_EQ(o.result, JB_RESULT_OK);
    EXPECT_EQ(o.trace, "v");
    EXPECT_EQ(jb_next(jb), 1805 + 100 + 20);
    EXPECT_EQ(info().count_late, 0);
}

TEST_F(PlayoutTest, JitterCapClampsTheTarget) {
    struct Case {
        int64_t cap;
        int64_t target;
        bool clamped;
    };
    // Delays 10 and 120: jitter 110, min_delay 10, so jitter + extra = 150.
    const Case cases[] = {{0, 160, false}, {200, 160, false}, {150, 160, false}, {100, 110, true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.cap);
        jb_reset(jb);
        captured().debug.clear();
        configure(c.cap, 1000, 0);
        put_voice(1000, 1010);
        put_voice(1020, 1140);
        ASSERT_EQ(get(1140).result, JB_RESULT_OK);
        EXPECT_EQ(info().target, c.target);
        EXPECT_EQ(info().current_offset, c.target);
        const auto &d = captured().debug;
        const auto clamping = std::count_if(
            d.begin(), d.end(), [](const std::string &l) { return l.rfind("clamping", 0) == 0; });
        // One line for each jb_get that clamps; here the one that played.
        EXPECT_EQ(clamping, c.clamped ? 1 : 0);
        if (c.clamped) {
            EXPECT_EQ(d.front(), "clamping target from 150 to 100\n");
        }
        jb_frame f;
        while (jb_getall(jb, &f) == JB_RESULT_OK) {
        }
    }
}

TEST_F(PlayoutTest, MaxInterpRunMakesTheStreamSilent) {
    struct Case {
        int64_t max_interp_run;
        int silent_after; // 0: never within the run
    };
    for (const Case c : {Case{3, 3}, Case{1, 1}, Case{0, 0}}) {
        SCOPED_TRACE(c.max_interp_run);
        jb_reset(jb);
        configure(0, 1000, c.max_interp_run);
        put_voice(1000, 1010);
        get(1040); // "V"
        for (int n = 1; n <= 50; ++n) {
            const int64_t due = jb_next(jb);
            if (due == JB_NEXT_NEVER)
                break;
            ASSERT_EQ(get(due).result, JB_RESULT_INTERP);
            const bool silent = info().silence_start != 0;
            EXPECT_EQ(silent, c.silent_after != 0 && n >= c.silent_after) << n;
            EXPECT_EQ(info().interp_run, n);
        }
        if (c.silent_after) {
            EXPECT_EQ(jb_next(jb), JB_NEXT_NEVER);
        }
    }
}

TEST_F(PlayoutTest, GrowsWhileTheTargetIsAboveTheOffset) {
    put_voice(1000, 1010);
    get(1040);             // "V": offset 50
    put_voice(1020, 1100); // delay 100: target becomes 10 + 90 + 40 = 140
    const Outcome o = get(1070);
    EXPECT_EQ(o.result, JB_RESULT_INTERP);
    EXPECT_EQ(o.trace, "G");
    const jb_info i = info();
    EXPECT_EQ(i.current_offset, 70);
    EXPECT_EQ(i.last_adjust_time, 1070);
    EXPECT_EQ(i.next_play_ts, 1090);
    // The queue spans 0 ms, less than the gap, so growth need not wait 40 ms.
    EXPECT_EQ(get(1090).trace, "G");
}

TEST_F(PlayoutTest, GrowsAtMostEvery40msWhileTheQueueCoversTheGap) {
    put_voice(1000, 1010);
    get(1040); // "V": offset 50
    // Delays 100 down to -20: target -20 + 120 + 40 = 140; the queue spans
    // 100 ms, more than the gap, so growth waits for its interval.
    for (int64_t ts = 1020; ts <= 1120; ts += 20)
        put_voice(ts, 1100);
    std::string trace;
    for (int64_t now : {1070, 1090, 1110, 1130})
        trace += get(now).trace;
    EXPECT_EQ(trace, "GvvG");
    EXPECT_EQ(info().current_offset, 90);
}

TEST_F(PlayoutTest, ShrinksByDroppingAtMostOncePerHalfSecond) {
    // 500 frames at delay 300 raise the offset; then the network speeds up to
    // delay 60 and, once the slow delays have left the history, the target
    // falls far below the offset.
    std::vector<Arrival> a = stream(1000, 500, 300);
    const std::vector<Arrival> fast = stream(1000 + 20 * 500, 800, 60);
    a.insert(a.end(), fast.begin(), fast.end());
    std::stable_sort(a.begin(), a.end(),
                     [](const Arrival &x, const Arrival &y) { return x.at < y.at; });
    const int64_t offset_before = [&] {
        run({a.begin(), a.begin() + 500}, 1000, 11300);
        return info().current_offset;
    }();
    EXPECT_EQ(offset_before, 340);
    const auto out = run({a.begin() + 500, a.end()}, 11301, 1000 + 20 * 1300 + 60);
    std::vector<int64_t> drops;
    for (const Outcome &o : out)
        if (o.trace == "s") {
            EXPECT_EQ(o.result, JB_RESULT_DROP);
            drops.push_back(o.now);
        }
    ASSERT_GE(drops.size(), 3u);
    for (size_t i = 1; i < drops.size(); ++i)
        EXPECT_GT(drops[i] - drops[i - 1], 500);
    const jb_info i = info();
    EXPECT_EQ(i.count_dropped, static_cast<int64_t>(drops.size()));
    EXPECT_EQ(i.current_offset, offset_before - 20 * i.count_dropped);
}

TEST_F(PlayoutTest, ShrinksBySkippingSlotsAtMostEvery80ms) {
    // Delay 300 raises the offset to 340; then the delay jumps by 1260, the
    // buffer resynchronises, and the new history (delay 0) asks for 40.
    std::vector<Arrival> a = stream(1000, 50, 300);
    const std::vector<Arrival> after = stream(2000, 100, 1560);
    a.insert(a.end(), after.begin(), after.end());
    const auto out = run(a, 1000, 6000);
    ASSERT_EQ(captured().warnings.size(), 1u);
    std::vector<int64_t> skips;
    int64_t drops = 0;
    for (const Outcome &o : out) {
        if (o.trace == "S") {
            EXPECT_EQ(o.result, JB_RESULT_NOFRAME);
            skips.push_back(o.now);
        }
        drops += o.trace == "s";
    }
    // Slots are skipped while no frame is due, both before the resynchronised
    // frames come due and after the stream ends.
    EXPECT_GE(skips.size(), 6u);
    for (size_t i = 1; i < skips.size(); ++i)
        EXPECT_GT(skips[i] - skips[i - 1], 80);
    EXPECT_EQ(info().current_offset, 340 - 20 * (static_cast<int64_t>(skips.size()) + drops));
}

TEST_F(PlayoutTest, SilentBufferShrinksEvery10msAndAnnouncesIt) {
    // The sender's clock runs 100 ms ahead: delay -100, target -100 + 40.
    put_voice(1000, 900);
    EXPECT_EQ(get(900).result, JB_RESULT_NOFRAME);
    EXPECT_EQ(jb->info.current_offset, 20);
    EXPECT_EQ(jb_next(jb), 910); // a shrink is pending
    EXPECT_EQ(get(905).result, JB_RESULT_NOFRAME);
    EXPECT_EQ(jb->info.current_offset, 20); // too soon after the last one
    get(910);
    EXPECT_EQ(jb->info.current_offset, 0);
    EXPECT_EQ(jb_next(jb), 920);
    get(920);
    EXPECT_EQ(jb->info.current_offset, -20);
    // Within target_extra of the target: due at ts + target.
    EXPECT_EQ(jb_next(jb), 1000 - 60);
    EXPECT_EQ(trace_text(), "");
}

TEST_F(PlayoutTest, ControlFrameWhileTalkingPlaysByVoiceTime) {
    run(stream(1000, 40, 60), 1000, 1880);
    jb_put(jb, token(9), JB_FRAME_CONTROL, 0, 1850, 1880);
    // The caller's clock is far ahead; only the voice time counts.
    std::string results;
    for (int n = 0; n < 4; ++n)
        results += std::to_string(get(100000).result);
    EXPECT_EQ(results, "3330");
    EXPECT_EQ(trace_text().substr(40), "LLLo");
    EXPECT_EQ(info().silence_start, 0);
}

TEST_F(PlayoutTest, SilenceFrameEndsTheTalkSpurt) {
    auto a = stream(1000, 10, 60);
    a.push_back({1200, 1260, JB_FRAME_SILENCE, 0});
    run(a, 1000, 1400);
    EXPECT_EQ(info().silence_start, 1200);
    EXPECT_EQ(jb_next(jb), JB_NEXT_NEVER);
    EXPECT_EQ(trace_text(), "V" + std::string(9, 'v') + "o");

    // While silent a voice frame from before the silence is late; the next
    // talk spurt starts afresh at the target.
    put_voice(1190, 1400);
    const Outcome late = get(1400);
    EXPECT_EQ(late.result, JB_RESULT_DROP);
    EXPECT_EQ(late.trace, "l");
    EXPECT_EQ(info().count_late, 1);
    // A frame from the very start of the silence begins the next talk spurt.
    put_voice(1200, 1410);
    const Outcome next = get(1420);
    EXPECT_EQ(next.trace, "V");
    EXPECT_EQ(info().silence_start, 0);
    EXPECT_EQ(info().current_offset, info().target);
    EXPECT_EQ(jb_next(jb), 1200 + info().target + 20);
}

TEST_F(PlayoutTest, LossAverageRisesTowardsFullScaleWithoutExceedingIt) {
    put_voice(1000, 1060);
    get(1060); // "V", offset 100
    int64_t prev = 0;
    for (int n = 1; n <= 500; ++n) {
        ASSERT_EQ(get(0).result, JB_RESULT_INTERP);
        const int64_t rate = info().loss_rate;
        ASSERT_GT(rate, prev);
        ASSERT_LT(rate, 100000);
        prev = rate;
    }
    EXPECT_GT(prev, 60000); // 1 - (499/500)^500 is about 63%
    for (int n = 0; n < 5000; ++n)
        get(0);
    EXPECT_LE(info().loss_rate, 100000);
    EXPECT_GT(info().loss_rate, 99000);
    // A received frame takes 1/500 of the average off.
    const int64_t before = info().loss_rate;
    const jb_info i = info();
    const int64_t q = i.next_play_ts - i.current_offset;
    put_voice(q, q + 60);
    ASSERT_EQ(get(0).trace, "v");
    EXPECT_EQ(info().loss_rate, before * 499 / 500);
}

// A seeded lossy, jittery link: every frame put in comes out exactly once,
// and the queue stays ordered and counted throughout.
TEST_F(PlayoutTest, JitteryLossyStreamKeepsEveryFrameAccounted) {
    std::mt19937 rng(5);
    std::vector<Arrival> a;
    for (int i = 0; i < 3000; ++i) {
        if (rng() % 20 == 0)
            continue; // lost on the way
        const int64_t ts = 1000 + 20 * i;
        const int32_t type = rng() % 50 == 0 ? JB_FRAME_CONTROL : JB_FRAME_VOICE;
        a.push_back({ts, ts + 40 + static_cast<int64_t>(rng() % 80), type});
    }
    std::stable_sort(a.begin(), a.end(),
                     [](const Arrival &x, const Arrival &y) { return x.at < y.at; });
    const auto out = run(a, 1000, 1000 + 20 * 3000 + 1000);
    std::vector<int> seen(a.size() + 1, 0);
    int64_t handed_out = 0;
    for (const Outcome &o : out)
        if (o.result == JB_RESULT_OK || o.result == JB_RESULT_DROP) {
            ++seen.at(reinterpret_cast<uintptr_t>(o.data));
            ++handed_out;
        }
    jb_frame f;
    while (jb_getall(jb, &f) == JB_RESULT_OK)
        ++seen.at(reinterpret_cast<uintptr_t>(f.data));
    EXPECT_EQ(std::count(seen.begin() + 1, seen.end(), 1), static_cast<long>(a.size()));
    const jb_info i = info();
    EXPECT_TRUE(jb::queue_consistent(*jb));
    EXPECT_EQ(i.count_in, static_cast<int64_t>(a.size()));
    EXPECT_EQ(i.count_out, handed_out);
    EXPECT_GT(i.jitter, 0);
    EXPECT_GE(i.current_offset, i.min_delay);
}

} // namespace
} // namespace jbtest
