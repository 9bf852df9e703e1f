// The timer heap against a sorted model, cancellation by handle, the loop's
// time in callbacks, and what an acknowledgement or a destruction costs
// among many sessions.
#include <algorithm>
#include <random>
#include <vector>

#include "core_fixture.h"
#include "support/alloc_counter.h"
#include "engine/event.h"
#include "engine/retained.h"
#include "engine/sched.h"
#include "inbound_fixture.h"
#include "support/session_state.h"
#include "support/peer_exchange.h"

namespace coretest {
namespace {

class SchedScale : public CoreTest {};

struct Fired {
    std::vector<intptr_t> ids;
    std::vector<timeval> at;
};
Fired g_fired;

void record(void *arg, uint64_t, const timeval &now) {
    g_fired.ids.push_back(reinterpret_cast<intptr_t>(arg));
    g_fired.at.push_back(now);
}

TEST_F(SchedScale, RandomTimersComeOutByDueTimeThenInsertionOrder) {
    g_fired = {};
    std::mt19937 rng(5);
    struct Planned {
        int due_ms;
        intptr_t id;
        bool cancelled;
    };
    std::vector<Planned> plan;
    std::vector<iax_sched *> handles;
    for (intptr_t id = 0; id < 3000; ++id) {
        const int ms = static_cast<int>(rng() % 50) * 10; // many equal due times
        iax_sched *h =
            iax::sched_add_timer(s, {record, reinterpret_cast<void *>(id), 0}, ms, now());
        ASSERT_NE(h, nullptr);
        handles.push_back(h);
        plan.push_back({ms, id, false});
    }
    for (size_t i = 0; i < plan.size(); i += 7) {
        iax::sched_cancel(handles[i]);
        plan[i].cancelled = true;
    }
    std::vector<intptr_t> expected;
    std::stable_sort(plan.begin(), plan.end(),
                     [](const Planned &a, const Planned &b) { return a.due_ms < b.due_ms; });
    for (const Planned &p : plan)
        if (!p.cancelled)
            expected.push_back(p.id);
    EXPECT_EQ(iax::sched_size(), expected.size());
    ManualClock::advance_ms(1000);
    while (iax_get_event(0)) {
    }
    EXPECT_EQ(g_fired.ids, expected);
    EXPECT_EQ(iax::sched_size(), 0u);
}

// Entries queued at many moments (the clock now and then stepping back),
// with delays from a few common ones and a wide spread, cancelled and taken
// while others are queued: they come out exactly in (due time, queue order),
// whichever of the queue's places each took. Many seeds.
TEST_F(SchedScale, InterleavedEntriesOfAnyDelayComeOutByDueTimeThenQueueOrder) {
    struct planned {
        long long due_us;
        intptr_t id;
        iax_sched *handle;
        bool live;
    };
    const int common[] = {0, 20, 200, 800, 3200, 10000, 30000};
    for (unsigned seed = 1; seed <= 20; ++seed) {
        g_fired = {};
        std::mt19937 rng(seed);
        std::vector<planned> plan;
        long long clock_us = 0;
        std::vector<intptr_t> expected;
        const auto take_due = [&] {
            // The model: what is due now, by due time, then queue order.
            std::vector<planned *> due;
            for (planned &p : plan)
                if (p.live && p.due_us <= clock_us)
                    due.push_back(&p);
            std::stable_sort(due.begin(), due.end(), [](const planned *a, const planned *b) {
                return a->due_us < b->due_us;
            });
            for (planned *p : due) {
                expected.push_back(p->id);
                p->live = false;
            }
            while (iax_get_event(0)) {
            }
        };
        for (intptr_t id = 0; id < 1500; ++id) {
            const unsigned r = rng() % 100;
            if (r < 25) {
                const int step_us = static_cast<int>(rng() % 30000) - (r < 2 ? 60000 : 0);
                ManualClock::advance_us(step_us);
                clock_us += step_us;
            }
            if (r >= 90 && !plan.empty()) {
                planned &p = plan[rng() % plan.size()];
                if (p.live) {
                    iax::sched_cancel(p.handle);
                    p.live = false;
                }
            }
            if (r >= 95)
                take_due();
            const int ms =
                rng() % 3 ? common[rng() % std::size(common)] : static_cast<int>(rng() % 40000);
            iax_sched *h =
                iax::sched_add_timer(nullptr, {record, reinterpret_cast<void *>(id), 0}, ms, now());
            ASSERT_NE(h, nullptr);
            plan.push_back({clock_us + ms * 1000LL, id, h, true});
        }
        ManualClock::advance_ms(50000);
        clock_us += 50000000LL;
        take_due();
        EXPECT_EQ(g_fired.ids, expected) << "seed " << seed;
        EXPECT_EQ(iax::sched_size(), 0u) << "seed " << seed;
    }
}

// The keep-alives and deadlines of many live calls share a few delays: an
// entry queued and taken among them costs the same with 20,000 of them as
// with 10.
TEST_F(SchedScale, AnEntryAmongTheTimersOfManyCallsCostsWhatItDoesAmongFew) {
    uint64_t work[2] = {};
    const int counts[2] = {10, 20000};
    for (int k = 0; k < 2; ++k) {
        iax::sched_clear();
        for (int i = 0; i < counts[k]; ++i) {
            ManualClock::advance_us(37);
            const int ms = i % 2 ? 10000 : 30000;
            ASSERT_NE(iax::sched_add_timer(nullptr, {record, nullptr, 0}, ms, now()), nullptr);
        }
        const uint64_t before = iax::sched_work();
        ASSERT_NE(iax::sched_add_timer(nullptr, {record, nullptr, 0}, 200, now()), nullptr);
        ManualClock::advance_ms(200);
        ASSERT_TRUE(iax::sched_pop_due(now()));
        work[k] = iax::sched_work() - before;
    }
    EXPECT_EQ(work[0], work[1]);
    EXPECT_LE(work[1], 8u);
    iax::sched_clear();
}

TEST_F(SchedScale, CallbacksGetTheLoopsTime) {
    g_fired = {};
    ASSERT_NE(iax::sched_add_timer(nullptr, {record, nullptr, 0}, 30, now()), nullptr);
    ManualClock::advance_ms(45);
    const timeval loop_time = now();
    EXPECT_EQ(iax_get_event(0), nullptr);
    ASSERT_EQ(g_fired.at.size(), 1u);
    EXPECT_EQ(g_fired.at[0].tv_sec, loop_time.tv_sec);
    EXPECT_EQ(g_fired.at[0].tv_usec, loop_time.tv_usec);
}

TEST_F(SchedScale, AddingAndPoppingCostLogarithmicWork) {
    for (int i = 0; i < 20000; ++i)
        ASSERT_NE(iax::sched_add_timer(nullptr, {record, nullptr, 0}, 20000 - i, now()), nullptr);
    const uint64_t before = iax::sched_work();
    ASSERT_NE(iax::sched_add_timer(nullptr, {record, nullptr, 0}, 0, now()), nullptr);
    ASSERT_TRUE(iax::sched_pop_due(now()));
    // log2(20,000) is about 15 steps each way.
    EXPECT_LE(iax::sched_work() - before, 2u * 16u);
}

TEST_F(SchedScale, DestroyTakesTheSessionsFramesEventsAndKeepAliveOffTheQueue) {
    const sockaddr_in stranger = iaxtest::make_addr("10.1.1.1", 4569);
    iax_session *n = iax::iax_find_session(iax::engine_addr_of(stranger), 91, 0,
                                           iax::when_unknown::open_session);
    ASSERT_NE(n, nullptr);
    ASSERT_EQ(iax::sched_size(), 0u) << "no keep-alive before the call is accepted";
    ASSERT_GE(iax_accept(n, 4), 0);
    ASSERT_EQ(iax::sched_size(), 2u) << "the ACCEPT and the keep-alive";
    iax::send_reliable(n, {IAX_FRAME_IAX, IAX_CMD_LAGRQ}, now());
    iax::send_reliable(n, {IAX_FRAME_IAX, IAX_CMD_LAGRQ}, now());
    ASSERT_TRUE(iax::sched_add_event(iax::event_new_bare(IAX_EV_RINGING, n), 0, now()));
    ASSERT_EQ(iax::sched_size(), 5u);
    const uint64_t before = iax::retained_visits();
    iax_destroy(n);
    EXPECT_EQ(iax::sched_size(), 0u);
    EXPECT_EQ(iax_time_to_next_event(), -1);
    EXPECT_LE(iax::retained_visits() - before, 3u);
}

} // namespace
} // namespace coretest

namespace inbound_test {
namespace {

class OutboxScale : public InboundTest {
  protected:
    void SetUp() override {
        InboundTest::SetUp();
        iax_disable_jitterbuffer();
    }
};

TEST_F(OutboxScale, AnAckTouchesTheFramesItAcknowledgesOnly) {
    // 500 other sessions hold unacknowledged frames of their own.
    for (int i = 0; i < 500; ++i) {
        iax_session *o = iax_session_new();
        iaxtest::aim_at_peer(o, iaxtest::make_addr("10.2.0.1", static_cast<uint16_t>(5000 + i)),
                             100);
        for (int k = 0; k < 4; ++k)
            iax::send_reliable(o, {IAX_FRAME_IAX, IAX_CMD_LAGRQ}, iaxtest::ManualClock::now());
    }
    for (int k = 0; k < 3; ++k)
        iax::send_reliable(s, {IAX_FRAME_IAX, IAX_CMD_LAGRQ}, iaxtest::ManualClock::now());
    const uint64_t before = iax::retained_visits();
    push(frame(0, 3, IAX_FRAME_IAX, IAX_CMD_ACK)); // acknowledges 0, 1 and 2
    EXPECT_EQ(s->unacked_seqno, 3);
    EXPECT_EQ(iax::retained_visits() - before, 3u);
    int cancelled = 0;
    iax::retained_for_each(s, [&](iax_frame *f) { cancelled += f->retries_left == -1; });
    EXPECT_EQ(cancelled, 3);
    drain_and_free();
}

// The outbox starts with a few slots and grows as the window of numbers
// held widens; across the wrap and past a full 256, every frame is still
// found by its number, in order, and an ACK touches only what it acknowledges.
TEST_F(OutboxScale, AGrowingOutboxKeepsEveryFrameByNumberAcrossTheWrap) {
    iaxtest::send_acknowledged_to_peer(s, 250);
    const auto now = iaxtest::ManualClock::now();
    // 300 frames: 250..255, 0..255, 0..37; the numbers 250..255 and 0..37 are
    // held twice, equal numbers in sending order.
    for (int k = 0; k < 300; ++k)
        ASSERT_GT(iax::send_reliable(s, {IAX_FRAME_IAX, IAX_CMD_LAGRQ}, now), 0);
    std::vector<int> held;
    iax::retained_for_each(s, [&](iax_frame *f) { held.push_back(f->oseqno & 0xFF); });
    std::vector<int> expected;
    for (int seq = 0; seq < 256; ++seq)
        for (int copies = (seq < 38 || seq >= 250) ? 2 : 1; copies > 0; --copies)
            expected.push_back(seq);
    EXPECT_EQ(held, expected);

    // Acknowledging 250..4 marks both copies of each of those 11 numbers.
    const uint64_t before = iax::retained_visits();
    push(frame(0, 5, IAX_FRAME_IAX, IAX_CMD_ACK));
    EXPECT_EQ(iax::retained_visits() - before, 22u);
    int cancelled = 0;
    iax::retained_for_each(s, [&](iax_frame *f) { cancelled += f->retries_left == -1; });
    EXPECT_EQ(cancelled, 22);
    iax_destroy(s);
    s = nullptr;
    EXPECT_EQ(iax::sched_size(), 0u);
}

// When the outbox cannot grow, the frame still goes out once and nothing
// already held is lost.
TEST_F(OutboxScale, AFailedGrowthLosesNothingHeld) {
    const auto now = iaxtest::ManualClock::now();
    for (int k = 0; k < 4; ++k)
        iax::send_reliable(s, {IAX_FRAME_IAX, IAX_CMD_LAGRQ}, now);
    net->clear_sent();
    {
        // From a cold start: retained copy, scheduler entry, then the larger
        // outbox.
        iax::block_caches_clear();
        iaxtest::AllocFailer fail(3);
        EXPECT_EQ(iax::send_reliable(s, {IAX_FRAME_IAX, IAX_CMD_LAGRQ}, now), 12);
        EXPECT_TRUE(fail.fired());
    }
    EXPECT_EQ(sent().size(), 1u);
    std::vector<int> held;
    iax::retained_for_each(s, [&](iax_frame *f) { held.push_back(f->oseqno); });
    EXPECT_EQ(held, (std::vector<int>{0, 1, 2, 3}));
    // The next frame grows it.
    iax::send_reliable(s, {IAX_FRAME_IAX, IAX_CMD_LAGRQ}, now);
    held.clear();
    iax::retained_for_each(s, [&](iax_frame *f) { held.push_back(f->oseqno); });
    EXPECT_EQ(held, (std::vector<int>{0, 1, 2, 3, 5}));
    drain_and_free();
}

} // namespace
} // namespace inbound_test

namespace coretest {
namespace {

TEST_F(SchedScale, EventsDueAtOnceBypassTheHeapAndKeepTheOneOrder) {
    g_fired = {};
    for (int i = 0; i < 1000; ++i)
        ASSERT_NE(iax::sched_add_timer(nullptr, {record, nullptr, 0}, 5000 + i, now()), nullptr);
    // A timer due now, then events due now, then another timer due now:
    // they come out in the order they were queued.
    ASSERT_NE(iax::sched_add_timer(nullptr, {record, reinterpret_cast<void *>(1), 0}, 0, now()),
              nullptr);
    const uint64_t before = iax::sched_work();
    std::vector<iax_event *> events;
    for (int i = 0; i < 100; ++i) {
        events.push_back(iax::event_new_bare(IAX_EV_RINGING, s).release());
        ASSERT_TRUE(iax::sched_add_event(iax::event_ptr(events.back()), 0, now()));
    }
    EXPECT_EQ(iax::sched_work(), before) << "no heap work for an event due at once";
    ASSERT_NE(iax::sched_add_timer(nullptr, {record, reinterpret_cast<void *>(2), 0}, 0, now()),
              nullptr);
    EXPECT_EQ(iax::sched_size(), 1102u);
    auto first = iax::sched_pop_due(now());
    ASSERT_TRUE(first);
    ASSERT_NE(first.timer(), nullptr);
    EXPECT_EQ(first.timer()->arg, reinterpret_cast<void *>(1));
    for (iax_event *expected : events) {
        auto e = iax::sched_pop_due(now());
        ASSERT_TRUE(e);
        ASSERT_NE(e.event(), nullptr);
        EXPECT_EQ(e.event()->get(), expected);
    }
    auto last = iax::sched_pop_due(now());
    ASSERT_TRUE(last);
    ASSERT_NE(last.timer(), nullptr);
    EXPECT_EQ(last.timer()->arg, reinterpret_cast<void *>(2));
    EXPECT_FALSE(iax::sched_pop_due(now()));
}

TEST_F(SchedScale, AnEventQueuedAfterTheClockSteppedBackStillComesOutInDueOrder) {
    iax_event *later = iax::event_new_bare(IAX_EV_RINGING, s).release();
    ASSERT_TRUE(iax::sched_add_event(iax::event_ptr(later), 0, now()));
    ManualClock::advance_ms(-50);
    iax_event *earlier = iax::event_new_bare(IAX_EV_ANSWER, s).release();
    ASSERT_TRUE(iax::sched_add_event(iax::event_ptr(earlier), 0, now()));
    ManualClock::advance_ms(100);
    auto a = iax::sched_pop_due(now());
    auto b = iax::sched_pop_due(now());
    ASSERT_TRUE(a && b);
    ASSERT_TRUE(a.event() && b.event());
    EXPECT_EQ(a.event()->get(), earlier);
    EXPECT_EQ(b.event()->get(), later);
    iax_destroy(s);
    s = nullptr;
    EXPECT_EQ(iax::sched_size(), 0u);
}

} // namespace
} // namespace coretest
