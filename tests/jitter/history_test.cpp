// The delay history: resynchronisation, the sorted window and the jitter
// estimate drawn from them.
#include "fixture.h"

#include "jitter/history.h"

#include <algorithm>
#include <climits>
#include <functional>
#include <random>

namespace jbtest {
namespace {

using HistoryTest = JitterTest;

// jitter and min_delay computed the slow way from the delays in the ring.
struct Expected {
    int64_t jitter;
    int64_t min_delay;
};
Expected brute_force(std::vector<int64_t> window) {
    const size_t k = 3 * window.size() / 100;
    std::sort(window.begin(), window.end());
    const int64_t low = window[k];
    const int64_t high = window[window.size() - 1 - k];
    return {high - low, low};
}

// The sorted window the buffer keeps must be a full sort of the ring's last
// delays.
void expect_window_matches(const jb_buffer &b, std::vector<int64_t> window) {
    std::sort(window.begin(), window.end());
    for (size_t i = 0; i < window.size(); ++i)
        ASSERT_EQ(jb::history_ordered(b, static_cast<int>(i)), window[i]) << "ordered " << i;
}

TEST_F(HistoryTest, DelayJumpAtThresholdIsAcceptedAndBeyondItRefusedThreeTimes) {
    ASSERT_EQ(put_voice(1000, 1000), JB_RESULT_RESCHEDULE); // delay 0
    EXPECT_EQ(put_voice(1020, 1020 + 1000), JB_RESULT_OK);  // jump of exactly 1000
    EXPECT_EQ(jb->info.last_delay, 1000);

    jb_reset(jb);
    put_voice(1000, 1000);
    for (int refused = 1; refused <= 3; ++refused) {
        const int64_t ts = 1000 + 20 * refused;
        EXPECT_EQ(put_voice(ts, ts + 1001), JB_RESULT_DROP);
        EXPECT_EQ(jb->info.jump_count, refused);
    }
    EXPECT_TRUE(captured().warnings.empty());
    EXPECT_EQ(jb->info.count_queued, 1);
    EXPECT_EQ(jb->info.count_in, 4);

    // The fourth in a row resynchronises and is queued with queue time now.
    EXPECT_EQ(put_voice(1080, 2081), JB_RESULT_OK);
    ASSERT_EQ(captured().warnings.size(), 1u);
    EXPECT_EQ(captured().warnings[0], "Resyncing the jb. last_delay 0, this delay 1001, "
                                      "threshold 1000, new offset -1001\n");
    EXPECT_EQ(jb->info.sync_offset, -1001);
    EXPECT_EQ(jb->info.jump_count, 0);
    EXPECT_EQ(jb->info.last_delay, 0);
    EXPECT_EQ(jb->delay_count, 1);
    EXPECT_EQ(jb->delays[0], 0);
    EXPECT_EQ(jb->queue->prev->ts, 2081);

    // Later frames are measured against the new time base.
    EXPECT_EQ(put_voice(1100, 2101), JB_RESULT_OK);
    EXPECT_EQ(jb->info.last_delay, 0);
    EXPECT_EQ(jb->queue->prev->ts, 2101);
}

TEST_F(HistoryTest, ThresholdWidensWithTwiceTheJitter) {
    put_voice(1000, 1000);
    put_voice(1020, 1020 + 100); // jitter becomes 100 at the next update
    info();
    ASSERT_EQ(jb->info.jitter, 100);
    EXPECT_EQ(put_voice(1040, 1040 + 100 + 1200), JB_RESULT_OK);    // 1200 <= 1000 + 200
    EXPECT_EQ(put_voice(1060, 1060 + 1300 + 1201), JB_RESULT_DROP); // 1201 > 1200
}

TEST_F(HistoryTest, AcceptedFrameBetweenRefusalsRestartsTheCount) {
    put_voice(1000, 1000);
    put_voice(1020, 1020 + 1001);
    put_voice(1040, 1040 + 1001);
    EXPECT_EQ(put_voice(1060, 1060 + 10), JB_RESULT_OK);
    EXPECT_EQ(jb->info.jump_count, 0);
    for (int64_t ts : {1080, 1100, 1120})
        EXPECT_EQ(put_voice(ts, ts + 2000), JB_RESULT_DROP);
    EXPECT_TRUE(captured().warnings.empty());
    EXPECT_EQ(put_voice(1140, 1140 + 2000), JB_RESULT_OK);
    EXPECT_EQ(captured().warnings.size(), 1u);
}

TEST_F(HistoryTest, ResyncOffTakesEveryJump) {
    configure(0, -1, 0);
    put_voice(1000, 1000);
    EXPECT_EQ(put_voice(1020, 1020 + 50000), JB_RESULT_OK);
    EXPECT_EQ(jb->delay_count, 2);
    EXPECT_TRUE(captured().warnings.empty());
}

TEST_F(HistoryTest, NonVoiceFramesAndVoiceAtOrBelowZeroLeaveHistoryAlone) {
    put_voice(1000, 1010);
    struct Case {
        int32_t type;
        int64_t ts;
    };
    const Case cases[] = {{JB_FRAME_VOICE, 0},   {JB_FRAME_VOICE, -5},    {JB_FRAME_CONTROL, 900},
                          {JB_FRAME_VIDEO, 900}, {JB_FRAME_SILENCE, 900}, {77, 900},
                          {INT32_MIN, 900}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.type);
        // A delay this far off would be refused if it were measured.
        EXPECT_NE(jb_put(jb, token(3), c.type, 20, c.ts, 900000), JB_RESULT_DROP);
        EXPECT_EQ(jb->delay_count, 1);
        EXPECT_EQ(jb->info.last_delay, 10);
        EXPECT_EQ(jb->info.jump_count, 0);
    }
}

TEST_F(HistoryTest, JitterIgnoresNoOutliersWithTenDelays) {
    const int64_t delays[] = {40, 12, 95, 33, 60, 71, 18, 55, 27, 80};
    for (int i = 0; i < 10; ++i)
        put_voice(1000 + 20 * i, 1000 + 20 * i + delays[i]);
    const jb_info i = info();
    EXPECT_EQ(i.jitter, 95 - 12);
    EXPECT_EQ(i.min_delay, 12);
}

TEST_F(HistoryTest, JitterIgnoresFifteenOutliersEachSideWithFiveHundredDelays) {
    std::vector<int64_t> delays(500);
    for (int i = 0; i < 500; ++i)
        delays[i] = i;
    std::shuffle(delays.begin(), delays.end(), std::mt19937(3));
    for (int i = 0; i < 500; ++i)
        put_voice(1000 + 20 * i, 1000 + 20 * i + delays[i]);
    const jb_info i = info();
    EXPECT_EQ(i.min_delay, 15);    // the 16th smallest
    EXPECT_EQ(i.jitter, 484 - 15); // the 16th largest minus the 16th smallest
}

// The sorted window must always agree with a full sort of the ring, both
// while the ring fills and long after it has wrapped.
TEST_F(HistoryTest, CachedExtremesAlwaysMatchTheHistory) {
    configure(0, -1, 0);
    std::mt19937 rng(11);
    std::vector<int64_t> all;
    for (int i = 0; i < 2000; ++i) {
        // Mostly a narrow band, with spikes that enter and leave the extremes.
        const int64_t d = rng() % 10 == 0 ? rng() % 1000 : 100 + rng() % 20;
        const int64_t ts = 1000 + 20 * i;
        put_voice(ts, ts + d);
        all.push_back(d);
        const size_t n = std::min<size_t>(all.size(), 500);
        const Expected e = brute_force({all.end() - n, all.end()});
        SCOPED_TRACE(i + 1);
        expect_window_matches(*jb, {all.end() - n, all.end()});
        const jb_info got = info();
        ASSERT_EQ(got.jitter, e.jitter);
        ASSERT_EQ(got.min_delay, e.min_delay);
        jb_frame f;
        jb_getall(jb, &f); // keep the queue short
    }
}

TEST_F(HistoryTest, DelayCountStaysInsideTheRingAtItsLimit) {
    configure(0, -1, 0);
    const int32_t start = INT32_MAX - 2;
    for (int j = 0; j < 500; ++j)
        put_voice(1000 + 20 * j, 1000 + 20 * j + 50);
    jb->delay_count = start; // as after 2^31 delays: the ring is all 50s
    std::vector<int64_t> added;
    for (int j = 0; j < 6; ++j) {
        const int64_t ts = 1000 + 20 * j;
        put_voice(ts, ts + 100 + j);
        added.push_back(100 + j);
        ASSERT_GE(jb->delay_count, 500);
    }
    // Each delay went to the position its true count gives.
    for (int j = 0; j < 6; ++j)
        EXPECT_EQ(jb::history_at(*jb, (static_cast<int64_t>(start) + j) % 500), added[j]) << j;
    // And the next position continues the sequence after the fold.
    EXPECT_EQ(jb->delay_count % 500, (static_cast<int64_t>(start) + 6) % 500);
    std::vector<int64_t> ring;
    for (int p = 0; p < 500; ++p)
        ring.push_back(jb::history_at(*jb, p));
    const Expected e = brute_force(ring);
    const jb_info got = info();
    EXPECT_EQ(got.jitter, e.jitter);
    EXPECT_EQ(got.min_delay, e.min_delay);
}

} // namespace
} // namespace jbtest
