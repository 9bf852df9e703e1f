// The scheduler queue and event records.
#include <cstring>
#include <string>
#include <vector>

#include "core_fixture.h"
#include "engine/event.h"
#include "engine/sched.h"
#include "support/alloc_counter.h"

namespace coretest {
namespace {

class SchedTest : public CoreTest {};

void note(void *arg, uint64_t, const timeval &) {
    static_cast<std::vector<int> *>(arg)->push_back(1);
}

TEST_F(SchedTest, TimeToNextEvent) {
    EXPECT_EQ(iax_time_to_next_event(), -1);
    std::vector<int> ran;
    ASSERT_NE(iax::sched_add_timer(nullptr, {note, &ran, 0}, 1500, now()), nullptr);
    EXPECT_EQ(iax_time_to_next_event(), 1500);
    ManualClock::advance_ms(1499);
    EXPECT_EQ(iax_time_to_next_event(), 1);
    ManualClock::advance_ms(5);
    EXPECT_EQ(iax_time_to_next_event(), 0) << "overdue";
}

// The wait is rounded up: 0 only once the entry is due, and waiting what it
// says is never early and never a millisecond late.
TEST_F(SchedTest, TimeToNextEventRoundsUp) {
    const struct {
        int64_t left_us;
        int ms;
    } cases[] = {{1, 1},    {300, 1},        {999, 1}, {1000, 1},
                 {1001, 2}, {1500000, 1500}, {0, 0},   {-1, 0}};
    for (const auto &c : cases) {
        iax::sched_clear();
        std::vector<int> ran;
        ASSERT_NE(iax::sched_add_timer(nullptr, {note, &ran, 0}, 2000, now()), nullptr);
        ManualClock::advance_us(2000000 - c.left_us);
        EXPECT_EQ(iax_time_to_next_event(), c.ms) << c.left_us << " us left";
        EXPECT_EQ(iax::sched_due_at(now()), c.ms == 0) << c.left_us;
    }
}

// The loop asks the queue on every call and most answers come from the
// earliest due time it last saw: an entry queued before that time, a clock
// stepped back, or the earliest entry cancelled must not change what is due.
TEST_F(SchedTest, WhatIsDueStaysExactAfterTheQueueWasLookedAt) {
    struct step {
        int add_ms;     // a timer due this far from now (-1: none)
        bool cancel;    // the earliest timer queued in this case is cancelled
        int advance_ms; // then the clock moves (negative: back)
        bool due;       // and an entry is due
    };
    const std::vector<std::vector<step>> cases = {
        // An earlier entry after a look that saw only a later one.
        {{500, false, 0, false}, {100, false, 99, false}, {-1, false, 1, true}},
        // The earliest cancelled: the later one is due at its own time only.
        {{100, false, 0, false}, {500, true, 100, false}, {-1, false, 400, true}},
        // A clock stepped back, and an entry due at once from there.
        {{500, false, 0, false}, {-1, false, -1000, false}, {0, false, 0, true}},
        // An empty queue looked at, then an entry.
        {{-1, false, 0, false}, {20, false, 20, true}},
    };
    std::vector<int> ran;
    for (size_t c = 0; c < cases.size(); ++c) {
        iax::sched_clear();
        iax_sched *first = nullptr;
        for (const step &st : cases[c]) {
            if (st.add_ms >= 0) {
                iax_sched *e = iax::sched_add_timer(nullptr, {note, &ran, 0}, st.add_ms, now());
                ASSERT_NE(e, nullptr);
                if (!first)
                    first = e;
            }
            if (st.cancel)
                iax::sched_cancel(first);
            if (st.advance_ms >= 0)
                ManualClock::advance_ms(st.advance_ms);
            else
                ManualClock::advance_us(static_cast<int64_t>(st.advance_ms) * 1000);
            EXPECT_EQ(iax::sched_due_at(now()), st.due) << "case " << c;
        }
    }
}

TEST_F(SchedTest, EqualDueTimesRunInInsertionOrder) {
    std::vector<int> order;
    static std::vector<int> *sink;
    sink = &order;
    auto mark = [](void *arg, uint64_t, const timeval &) {
        sink->push_back(static_cast<int>(reinterpret_cast<intptr_t>(arg)));
    };
    for (intptr_t i = 1; i <= 3; ++i)
        ASSERT_NE(iax::sched_add_timer(nullptr, {mark, reinterpret_cast<void *>(i), 0}, 100, now()),
                  nullptr);
    ASSERT_NE(iax::sched_add_timer(nullptr, {mark, reinterpret_cast<void *>(0), 0}, 50, now()),
              nullptr);
    ManualClock::advance_ms(100);
    while (iax::sched_job job = iax::sched_pop_due(now())) {
        const iax::sched_timer *t = job.timer();
        ASSERT_NE(t, nullptr);
        t->fn(t->arg, t->serial, now());
    }
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3}));
}

TEST_F(SchedTest, DueTimeCarriesIntoTheSeconds) {
    ManualClock::set(1'700'000'000, 500000);
    std::vector<int> ran;
    ASSERT_NE(iax::sched_add_timer(nullptr, {note, &ran, 0}, 999, now()), nullptr);
    const iax_sched *e = iax::sched_head();
    EXPECT_EQ(e->due.tv_sec, 1'700'000'001);
    EXPECT_EQ(e->due.tv_usec, 499000);
    ManualClock::set(1'700'000'001, 498999);
    EXPECT_FALSE(iax::sched_pop_due(now()));
    ManualClock::set(1'700'000'001, 499000);
    EXPECT_TRUE(iax::sched_pop_due(now()));
}

TEST_F(SchedTest, SchedulingNothingIsRefused) {
    iax_enable_debug();
    testing::internal::CaptureStderr();
    EXPECT_EQ(iax::sched_add_timer(nullptr, {nullptr, nullptr, 0}, 10, now()), nullptr);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(
        err.find("in sched_add_timer: No event, no frame, no func?  what are we scheduling?\n"),
        std::string::npos)
        << err;
    EXPECT_EQ(iax_time_to_next_event(), -1);
}

TEST_F(SchedTest, NoMemoryForAnEntry) {
    std::vector<int> ran;
    iax_enable_debug();
    testing::internal::CaptureStderr();
    iax_sched *res;
    {
        iaxtest::AllocFailer fail(1);
        res = iax::sched_add_timer(nullptr, {note, &ran, 0}, 10, now());
    }
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(res, nullptr);
    EXPECT_NE(err.find("Out of memory!\n"), std::string::npos);
    EXPECT_EQ(iax_time_to_next_event(), -1);
}

// ---- Events -------------------------------------------------------------------

class EventTest : public CoreTest {};

TEST_F(EventTest, FullFrameEventIsZeroFilledWithASpareByte) {
    iax_event *e = iax::event_new_full(s, 1234, 16).release();
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->kind, -1);
    EXPECT_EQ(e->session, s);
    EXPECT_EQ(e->ts, 1234u);
    EXPECT_EQ(e->datalen, 0);
    EXPECT_EQ(e->subclass, 0);
    EXPECT_EQ(e->ies.called_number, nullptr);
    for (int i = 0; i < 16; ++i)
        EXPECT_EQ(e->data[i], 0);
    e->data[16] = 0; // the parser's terminator fits
    iax_event_free(e);
}

TEST_F(EventTest, MediaEventCopiesItsPayload) {
    const uint8_t voice[] = {9, 8, 7};
    iax_event *e = iax::event_new_media(IAX_EV_VOICE, s, 0x4, voice, 3, 77, "test").release();
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->kind, IAX_EV_VOICE);
    EXPECT_EQ(e->subclass, 0x4);
    EXPECT_EQ(e->datalen, 3);
    EXPECT_EQ(e->data[2], 7);
    EXPECT_EQ(e->ts, 77u);
    iax_event_free(e);
}

// Event blocks are recycled: a media event must not show the elements of the
// signalling event that used its block before.
TEST_F(EventTest, MediaEventCarriesNoElementsOfAnEarlierEvent) {
    iax_event *full = iax::event_new_full(s, 0, 8, "test").release();
    ASSERT_NE(full, nullptr);
    full->ies.called_number = reinterpret_cast<char *>(full->data);
    full->ies.format = 4;
    iax_event_free(full);
    const uint8_t voice[] = {1};
    iax_event *e = iax::event_new_media(IAX_EV_VOICE, s, 0x4, voice, 1, 0, "test").release();
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->ies.called_number, nullptr);
    EXPECT_EQ(e->ies.format, 0u);
    iax_event_free(e);
}

TEST_F(EventTest, FreeingAHangupDestroysItsSessionOnce) {
    iax_event *e = iax::event_new_full(s, 0, 0).release();
    e->kind = IAX_EV_HANGUP;
    iax_event_free(e);
    EXPECT_FALSE(iax::session_is_live(s));
    iax_event_free(nullptr);
}

// The application may make a new session before it frees a HANGUP whose
// session the hand-out already destroyed; the allocator can hand the new
// session the old record, and freeing the event must not destroy it.
TEST_F(EventTest, FreeingAStaleHangupSparesASessionThatReusesTheRecord) {
    iax_event *e = iax::event_new_full(s, 0, 0).release();
    e->kind = IAX_EV_HANGUP;
    iax_destroy(s);
    iax_session *next = iax_session_new(); // a later session, with a later serial
    e->session = next;                     // as if it had been given the old record
    iax_event_free(e);
    EXPECT_TRUE(iax::session_is_live(next));
}

// Released records are used again for the next events; a record used again
// holds nothing of the event it was before.
TEST_F(EventTest, RecordsAreRecycledAndStartClean) {
    std::vector<iax_event *> held;
    for (int i = 0; i < 8; ++i) {
        iax_event *e = iax::event_new_full(s, 7, 100).release();
        ASSERT_NE(e, nullptr);
        e->kind = IAX_EV_TEXT;
        e->subclass = 5;
        e->ies.called_number = reinterpret_cast<char *>(e->data);
        std::memset(e->data, 0xee, 100);
        held.push_back(e);
    }
    for (iax_event *e : held)
        iax_event_free(e);
    iaxtest::AllocCounter count;
    for (int i = 0; i < 8; ++i) {
        iax_event *full = iax::event_new_full(s, 9, 100).release();
        ASSERT_NE(full, nullptr);
        EXPECT_EQ(full->kind, -1);
        EXPECT_EQ(full->subclass, 0);
        EXPECT_EQ(full->ies.called_number, nullptr);
        EXPECT_EQ(full->data[0], 0);
        EXPECT_EQ(full->data[99], 0);
        iax_event_free(full);
    }
    const uint8_t voice[160] = {1, 2, 3};
    iax_event *media =
        iax::event_new_media(IAX_EV_VOICE, s, 4, voice, 160, 20, "iax_miniheader_to_event")
            .release();
    iax_event *bare = iax::event_new_bare(IAX_EV_TIMEOUT, s).release();
    EXPECT_EQ(count.allocations(), 0u);
    ASSERT_NE(media, nullptr);
    EXPECT_EQ(media->datalen, 160);
    EXPECT_EQ(media->data[2], 3);
    ASSERT_NE(bare, nullptr);
    EXPECT_EQ(bare->ies.called_number, nullptr);
    iax_event_free(media);
    iax_event_free(bare);
}

// The free list is small: a burst of events beyond it goes back to the
// allocator, and an event too large for a common record is never kept.
TEST_F(EventTest, TheFreeListIsCappedAndKeepsOnlyCommonRecords) {
    std::vector<iax_event *> burst;
    for (int i = 0; i < 200; ++i)
        burst.push_back(iax::event_new_bare(IAX_EV_TIMEOUT, s).release());
    for (iax_event *e : burst)
        iax_event_free(e);
    iax_event *big = iax::event_new_full(s, 0, 4000).release();
    ASSERT_NE(big, nullptr);
    iax_event_free(big);
    iaxtest::AllocCounter count;
    burst.clear();
    for (int i = 0; i < 200; ++i)
        burst.push_back(iax::event_new_bare(IAX_EV_TIMEOUT, s).release());
    iax_event *big_again = iax::event_new_full(s, 0, 4000).release();
    const size_t allocations = count.allocations();
    for (iax_event *e : burst)
        iax_event_free(e);
    iax_event_free(big_again);
    EXPECT_GT(allocations, 100u) << "the list keeps only a few records";
    EXPECT_LT(allocations, 200u) << "the list keeps some records";
}

TEST_F(EventTest, OutOfMemoryForAnEventWritesTheLineOfItsMaker) {
    iax_enable_debug();
    testing::internal::CaptureStderr();
    iax_event *full, *mini, *bare;
    {
        iaxtest::AllocFailer fail(1);
        full = iax::event_new_full(s, 0, 4).release();
    }
    {
        iaxtest::AllocFailer fail(1);
        mini = iax::event_new_media(IAX_EV_VOICE, s, 4, nullptr, 0, 0, "iax_miniheader_to_event")
                   .release();
    }
    {
        iaxtest::AllocFailer fail(1);
        bare = iax::event_new_bare(IAX_EV_TIMEOUT, s).release();
    }
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(full, nullptr);
    EXPECT_EQ(mini, nullptr);
    EXPECT_EQ(bare, nullptr);
    EXPECT_NE(err.find("in iax_header_to_event: Out of memory\n"), std::string::npos) << err;
    EXPECT_NE(err.find("in iax_miniheader_to_event: Out of memory\n"), std::string::npos);
}

} // namespace
} // namespace coretest
