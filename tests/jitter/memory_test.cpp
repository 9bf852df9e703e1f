// Frame records are recycled, and running out of memory is survived.
#include "fixture.h"

#include "jitter/hooks.h"
#include "support/alloc_counter.h"

#include <cstdlib>

namespace jbtest {
namespace {

using MemoryTest = JitterTest;

void *no_memory(std::size_t) {
    return nullptr;
}

// With the fixed margin and with the adaptive target, asked at the due
// times and on an audio clock of its own (which the buffer learns): once the
// first seconds have grown the queue to its working depth and the spare
// list with it, nothing more is allocated.
TEST_F(MemoryTest, SteadyPutAndGetAllocateNothing) {
    jb_setoutput(nullptr, nullptr, nullptr); // the capturing hooks allocate
    for (const double goal : {0.0, 0.5}) {
        for (const bool clock : {false, true}) {
            SCOPED_TRACE(testing::Message() << "goal " << goal << (clock ? " on a clock" : ""));
            jb_frame f;
            while (jb_getall(jb, &f) == JB_RESULT_OK) {
            }
            jb_reset(jb);
            ASSERT_EQ(jb_set_adaptive(jb, goal), 0);
            // The event loop, written out so that only the buffer could
            // allocate: frames with 60-66 ms of delay.
            int64_t ts = 1000;
            int played = 0;
            auto play = [&](int64_t from, int64_t until) {
                for (int64_t now = from; now < until; ++now) {
                    if (now == ts + 60 + (ts / 20) % 7) {
                        jb_put(jb, token(1), JB_FRAME_VOICE, 20, ts, now);
                        ts += 20;
                    }
                    if (!clock) {
                        while (jb_next(jb) <= now && jb_get(jb, &f, now, 20) != JB_RESULT_NOFRAME)
                            ++played;
                    } else if (now % 20 == 13 && jb_get(jb, &f, now, 20) != JB_RESULT_NOFRAME) {
                        ++played;
                    }
                }
            };
            play(1000, 6000);
            iaxtest::AllocCounter counter;
            played = 0;
            play(6000, 26000);
            const std::size_t allocations = counter.allocations();
            EXPECT_EQ(allocations, 0u);
            EXPECT_GT(played, 990);
        }
    }
}

TEST(JitterOutOfMemory, NewBufferFailsCleanly) {
    jb::install_allocator(no_memory);
    EXPECT_EQ(jb_new(), nullptr);
    jb::reset_hooks();
}

TEST_F(MemoryTest, PutWithoutAFrameRecordRefusesTheFrame) {
    ASSERT_EQ(put_voice(1000, 1010), JB_RESULT_RESCHEDULE);
    jb::install_allocator(no_memory);
    EXPECT_EQ(jb_put(jb, token(2), JB_FRAME_CONTROL, 0, 1020, 1030), JB_RESULT_DROP);
    ASSERT_EQ(captured().errors.size(), 1u);
    EXPECT_EQ(captured().errors[0], "cannot allocate frame\n");
    jb_info i = info();
    EXPECT_EQ(i.count_in, 2);
    EXPECT_EQ(i.count_queued, 1);

    // A recycled record needs no allocation.
    jb_frame f;
    ASSERT_EQ(jb_getall(jb, &f), JB_RESULT_OK);
    EXPECT_EQ(jb_put(jb, token(3), JB_FRAME_CONTROL, 0, 1040, 1050), JB_RESULT_RESCHEDULE);
    EXPECT_EQ(captured().errors.size(), 1u);
    jb::install_allocator(nullptr);
}

// Delays more than 65535 ms apart need the wide history, which is allocated
// on demand: without memory the frame is refused and nothing is recorded.
TEST_F(MemoryTest, WideHistoryWithoutMemoryRefusesTheFrame) {
    configure(0, 1000000, 0);
    ASSERT_EQ(put_voice(1000, 1010), JB_RESULT_RESCHEDULE);
    jb::install_allocator(no_memory);
    EXPECT_EQ(put_voice(1020, 1020 + 100010), JB_RESULT_DROP);
    ASSERT_EQ(captured().errors.size(), 1u);
    EXPECT_EQ(captured().errors[0], "cannot allocate delay history\n");
    EXPECT_EQ(jb->info.last_delay, 10);
    EXPECT_EQ(jb->delay_count, 1);
    EXPECT_EQ(jb->info.count_queued, 1);

    jb::install_allocator(nullptr);
    EXPECT_EQ(put_voice(1020, 1020 + 100010), JB_RESULT_OK);
    EXPECT_EQ(jb->info.last_delay, 100010);
    EXPECT_EQ(info().jitter, 100000);
}

TEST_F(MemoryTest, OutOfMemoryWithoutAnErrorHookIsSilent) {
    jb_setoutput(nullptr, nullptr, nullptr);
    jb::install_allocator(no_memory);
    EXPECT_EQ(put_voice(1000, 1010), JB_RESULT_DROP);
    jb::install_allocator(nullptr);
    EXPECT_TRUE(captured().errors.empty());
}

} // namespace
} // namespace jbtest
