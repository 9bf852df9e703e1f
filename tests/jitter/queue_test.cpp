// Configuration, the frame queue, jb_getall and the fresh statistics record.
#include "fixture.h"

#include "jitter/queue.h"

#include <cstring>

namespace jbtest {
namespace {

using QueueTest = JitterTest;

// Creates its own buffer, because the defaults have to be read before any jb_setconf call replaces
// them.
TEST(JitterDefaults, NewBufferHasTheLibrarySettingsBeforeConfiguration) {
    jb_buffer *b = jb_new();
    ASSERT_NE(b, nullptr);
    jb_info i{};
    ASSERT_EQ(jb_getinfo(b, &i), 0);
    EXPECT_EQ(i.conf.jitter_cap, 0);
    EXPECT_EQ(i.conf.resync_limit, 1000);
    EXPECT_EQ(i.conf.max_interp_run, 0);
    EXPECT_EQ(i.conf.target_extra, 40);
    EXPECT_EQ(i.current_offset, 40);
    // Zero in silence_start means a talk spurt is running, so a new buffer needs a non-zero value
    // to begin silent.
    EXPECT_EQ(i.silence_start, -1);
    jb_destroy(b);
}

TEST_F(QueueTest, FreshConfiguredBufferReportsTargetExtraAndZeroCounters) {
    const jb_info i = info();
    EXPECT_EQ(i.conf.target_extra, 40);
    EXPECT_EQ(i.current_offset, 40);
    EXPECT_EQ(i.target, 40);
    EXPECT_EQ(i.silence_start, -1);
    const int64_t zero_fields[] = {
        i.count_in,     i.count_out,     i.count_late,       i.count_lost, i.count_dropped,
        i.count_ooo,    i.count_queued,  i.jitter,           i.min_delay,  i.loss_rate,
        i.next_play_ts, i.last_frame_ms, i.last_adjust_time, i.last_delay, i.jump_count,
        i.sync_offset,  i.interp_run};
    for (int64_t v : zero_fields)
        EXPECT_EQ(v, 0);
}

TEST_F(QueueTest, SetconfCopiesSettingsAndMovesOffsetsToTargetExtra) {
    // Each value differs from the library default (0, 1000, 0 and 40), so a setting that was not
    // copied shows up.
    configure(120, -1, 5, 75);
    const jb_info i = info();
    EXPECT_EQ(i.conf.jitter_cap, 120);
    EXPECT_EQ(i.conf.resync_limit, -1);
    EXPECT_EQ(i.conf.max_interp_run, 5);
    EXPECT_EQ(i.conf.target_extra, 75);
    // No frame has been put yet, so both offsets can only have come from the new target_extra.
    EXPECT_EQ(i.current_offset, 75);
    EXPECT_EQ(i.target, 75);
}

TEST_F(QueueTest, PutResultsAndOutOfOrderCount) {
    struct Case {
        int64_t ts;
        int result;
        int64_t ooo_after;
    };
    const Case cases[] = {
        {100, JB_RESULT_RESCHEDULE, 0}, // first frame of an empty queue
        {120, JB_RESULT_OK, 0},         // in order
        {120, JB_RESULT_OK, 0},         // equal to the last: still behind it
        {80, JB_RESULT_RESCHEDULE, 1},  // earlier than every queued frame
        {110, JB_RESULT_OK, 2},         // in the middle
    };
    // The cases share one buffer and build on each other, so their order matters. When 110 arrives
    // the queue holds 80, 100, 120, 120, and it has to land between 100 and the first 120.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.ts);
        EXPECT_EQ(jb_put(jb, token(1), JB_FRAME_CONTROL, 0, c.ts, 0), c.result);
        EXPECT_EQ(info().count_ooo, c.ooo_after);
        EXPECT_TRUE(jb::queue_consistent(*jb));
    }
    const jb_info i = info();
    EXPECT_EQ(i.count_in, 5);
    EXPECT_EQ(i.count_queued, 5);
    jb_frame f;
    std::vector<int64_t> order;
    while (jb_getall(jb, &f) == JB_RESULT_OK)
        order.push_back(f.ts);
    EXPECT_EQ(order, (std::vector<int64_t>{80, 100, 110, 120, 120}));
    EXPECT_EQ(info().count_out, 0); // draining is not playing
}

TEST_F(QueueTest, EqualTimestampsComeOutInArrivalOrder) {
    // The later frame goes in first, so the three equal ones must be placed ahead of it instead of
    // being appended at the queue's end.
    jb_put(jb, token(9), JB_FRAME_CONTROL, 0, 200, 0);
    for (uintptr_t n = 1; n <= 3; ++n)
        jb_put(jb, token(n), JB_FRAME_CONTROL, 0, 100, 0);
    jb_frame f;
    for (uintptr_t n = 1; n <= 3; ++n) {
        ASSERT_EQ(jb_getall(jb, &f), JB_RESULT_OK);
        EXPECT_EQ(f.data, token(n));
    }
}

TEST_F(QueueTest, TakenFrameCarriesContentsButNoQueueLinks) {
    jb_put(jb, token(7), JB_FRAME_VIDEO, 33, 500, 0);
    // A second queued frame gives the first a real neighbour, so the null links checked below must
    // have been cleared on the way out.
    jb_put(jb, token(8), JB_FRAME_VIDEO, 33, 533, 0);
    jb_frame f;
    ASSERT_EQ(jb_getall(jb, &f), JB_RESULT_OK);
    EXPECT_EQ(f.data, token(7));
    EXPECT_EQ(f.ts, 500);
    EXPECT_EQ(f.length_ms, 33);
    EXPECT_EQ(f.type, JB_FRAME_VIDEO);
    EXPECT_EQ(f.next, nullptr);
    EXPECT_EQ(f.prev, nullptr);
}

TEST_F(QueueTest, GetallOnEmptyBufferLeavesRecordUntouched) {
    jb_frame f;
    // A non-zero pattern makes a stray write visible, even one that stores zero or null.
    std::memset(&f, 0xab, sizeof f);
    jb_frame before = f;
    EXPECT_EQ(jb_getall(jb, &f), JB_RESULT_NOFRAME);
    EXPECT_EQ(std::memcmp(&f, &before, sizeof f), 0);
}

TEST_F(QueueTest, ResetKeepsSettingsAndClearsEverythingElse) {
    // An extra of 60 instead of the default 40 tells kept settings apart from restored defaults.
    configure(0, 1000, 0, 60);
    // Every delay is 50, so a min_delay still drawn from the old history would read 50, not 0.
    for (int i = 0; i < 5; ++i)
        put_voice(1000 + 20 * i, 1050 + 20 * i);
    get(1200);
    jb_reset(jb);
    const jb_info i = info();
    EXPECT_EQ(i.conf.target_extra, 60);
    EXPECT_EQ(i.count_in, 0);
    EXPECT_EQ(i.count_queued, 0);
    EXPECT_EQ(i.count_out, 0);
    EXPECT_EQ(i.current_offset, 60);
    EXPECT_EQ(i.target, 60);
    EXPECT_EQ(i.silence_start, -1);
    EXPECT_EQ(i.jitter, 0);
    EXPECT_EQ(i.min_delay, 0);
    EXPECT_EQ(jb->queue, nullptr);
    // Reset gives up the recycled records as well as the queued ones, so the next put has to
    // allocate.
    EXPECT_EQ(jb->spare_frames, nullptr);
    jb_frame f;
    EXPECT_EQ(jb_getall(jb, &f), JB_RESULT_NOFRAME);
}

TEST(JitterNullArguments, AreRefusedWithoutEffect) {
    jb_frame f{};
    jb_info i{};
    const jb_conf c{};
    EXPECT_EQ(jb_put(nullptr, token(1), JB_FRAME_VOICE, 20, 1, 1), JB_RESULT_DROP);
    EXPECT_EQ(jb_get(nullptr, &f, 0, 20), JB_RESULT_NOFRAME);
    EXPECT_EQ(jb_getall(nullptr, &f), JB_RESULT_NOFRAME);
    EXPECT_EQ(jb_next(nullptr), JB_NEXT_NEVER);
    EXPECT_EQ(jb_getinfo(nullptr, &i), -1);
    EXPECT_EQ(jb_setconf(nullptr, &c), -1);
    // These two return nothing; the check is that they come back at all.
    jb_reset(nullptr);
    jb_destroy(nullptr);
    // With a real buffer, only the null second argument can be the cause of the refusal.
    jb_buffer *b = jb_new();
    EXPECT_EQ(jb_get(b, nullptr, 0, 20), JB_RESULT_NOFRAME);
    EXPECT_EQ(jb_getinfo(b, nullptr), -1);
    EXPECT_EQ(jb_setconf(b, nullptr), -1);
    jb_destroy(b);
}

} // namespace
} // namespace jbtest
