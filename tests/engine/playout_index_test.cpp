// The playout index: only due sessions are visited, the newest first, and
// the wait counts frames waiting in jitter buffers.
#include <algorithm>
#include <climits>
#include <cstring>
#include <random>
#include <set>
#include <utility>
#include <vector>

#include "core_fixture.h"
#include "engine/delivery.h"
#include "engine/event.h"
#include "engine/indexed_heap.h"
#include "engine/playout_index.h"
#include "engine/sched.h"
#include "support/library_fixture.h"

namespace coretest {
namespace {

class Playout : public CoreTest {
  protected:
    // A 20 ms mu-law frame stamped `ts`, into `session`'s jitter buffer.
    static void deliver(iax_session *session, uint32_t ts) {
        const std::vector<uint8_t> payload(160, 0x55);
        iax::event_ptr e =
            iax::event_new_media(IAX_EV_VOICE, session, 0x4, payload.data(), 160, ts, "test");
        ASSERT_NE(e, nullptr);
        iax::schedule_delivery(std::move(e), ts, now());
    }
    // Runs the loop once; the session of the event it gave (null for none).
    static iax_session *next_voice_session() {
        iax_event *e = iax_get_event(0);
        if (!e)
            return nullptr;
        iax_session *from = e->kind == IAX_EV_VOICE ? e->session : nullptr;
        iax_event_free(e);
        return from;
    }
};

TEST_F(Playout, TheFirstTimePastIsExact) {
    std::mt19937 rng(3);
    for (int i = 0; i < 20000; ++i) {
        timeval origin{1'700'000'000 + static_cast<time_t>(rng() % 3),
                       static_cast<suseconds_t>(rng() % 1000000)};
        // Near the origin on both sides, and far past it (a long call).
        const int64_t after = i % 4 ? static_cast<int64_t>(rng() % 6000) - 3000
                                    : static_cast<int64_t>(rng() % 100000000);
        const int64_t t = iax::playout_first_time_past(origin, after);
        const timeval at{static_cast<time_t>(t / 1000000), static_cast<suseconds_t>(t % 1000000)};
        const int64_t b = t - 1;
        const timeval before{static_cast<time_t>(b / 1000000),
                             static_cast<suseconds_t>(b % 1000000)};
        ASSERT_GT(iax::clock_ms_between(origin, at), after) << i;
        ASSERT_LE(iax::clock_ms_between(origin, before), after) << i;
    }
}

TEST_F(Playout, OnlyDueSessionsAreVisited) {
    std::vector<iax_session *> quiet;
    for (int i = 0; i < 1000; ++i)
        quiet.push_back(iax_session_new());
    deliver(s, 20);
    ManualClock::advance_ms(500);
    for (iax_session *q : quiet)
        deliver(q, 20); // due about 500 ms after s's frame
    const uint64_t before = iax::playout_visits();
    iax_session *first = nullptr;
    for (int i = 0; i < 50 && !first; ++i) {
        first = next_voice_session();
        EXPECT_EQ(iax::session_count(), 1001);
    }
    EXPECT_EQ(first, s);
    // A loop call visits the due session only, not the 1,000 waiting ones.
    EXPECT_LE(iax::playout_visits() - before, 2u);
}

TEST_F(Playout, SessionsDueTogetherPlayNewestFirst) {
    iax_session *b = iax_session_new();
    iax_session *c = iax_session_new();
    for (iax_session *x : {s, b, c})
        deliver(x, 20);
    ManualClock::advance_ms(1000);
    // Each call serves the newest due session; a session that has caught up
    // (its concealed gaps given) leaves the older ones their turn.
    std::vector<iax_session *> order;
    for (int i = 0; i < 200 && order.size() < 3; ++i) {
        iax_event *e = iax_get_event(0);
        if (!e)
            break;
        if (e->kind == IAX_EV_VOICE && e->datalen > 0)
            order.push_back(e->session);
        iax_event_free(e);
    }
    EXPECT_EQ(order, (std::vector<iax_session *>{c, b, s}));
}

// The loop asks the index on every call whether a session is due, and the
// index answers from a first due time it keeps up to date through every
// change (frames put and played, a lone due session visited where it waits,
// sessions destroyed): under random traffic that answer is always the
// heaps' own, and frames still play.
TEST_F(Playout, WhatIsDueStaysExactUnderRandomTraffic) {
    std::mt19937 rng(11);
    std::vector<iax_session *> sessions{s};
    for (int i = 0; i < 7; ++i)
        sessions.push_back(iax_session_new());
    std::vector<uint32_t> stamp(sessions.size(), 0);
    int played = 0;
    for (int step = 0; step < 20000; ++step) {
        const size_t k = rng() % sessions.size();
        switch (rng() % 10) {
        case 0:
        case 1:
        case 2:
            stamp[k] += 20;
            deliver(sessions[k], stamp[k]);
            break;
        case 3:
            ManualClock::advance_us(static_cast<int64_t>(rng() % 40000));
            break;
        case 4:
            if (k != 0 && rng() % 20 == 0) {
                iax_destroy(sessions[k]);
                sessions[k] = iax_session_new();
                stamp[k] = 0;
            }
            break;
        default:
            if (iax_event *e = iax_get_event(0)) {
                played += e->kind == IAX_EV_VOICE && e->datalen > 0;
                iax_event_free(e);
            }
        }
        ASSERT_EQ(iax::playout_due_at(now()), iax::playout_ms_to_next(now()) == 0)
            << "step " << step;
    }
    EXPECT_GT(played, 1000);
}

TEST_F(Playout, TheWaitCountsFramesInJitterBuffers) {
    EXPECT_EQ(iax_time_to_next_event(), -1);
    deliver(s, 20);
    const int ms = iax_time_to_next_event();
    ASSERT_GE(ms, 0) << "a frame waits in the jitter buffer";
    ASSERT_LT(ms, 1000);
    // Nothing plays before that time, the frame plays by it.
    if (ms > 1) {
        ManualClock::advance_ms(ms - 1);
        EXPECT_EQ(next_voice_session(), nullptr);
        ManualClock::advance_ms(1);
    } else {
        ManualClock::advance_ms(ms);
    }
    iax_session *played = nullptr;
    for (int i = 0; i < 3 && !played; ++i) {
        played = next_voice_session();
        if (!played)
            ManualClock::advance_ms(iax_time_to_next_event());
    }
    EXPECT_EQ(played, s);
}

TEST_F(Playout, ADestroyedSessionLeavesTheIndex) {
    iax_session *b = iax_session_new();
    deliver(b, 20);
    ASSERT_GE(iax_time_to_next_event(), 0);
    iax_destroy(b);
    EXPECT_EQ(iax_time_to_next_event(), -1);
    ManualClock::advance_ms(1000);
    EXPECT_EQ(iax_get_event(0), nullptr);
}

// After the application hangs up, the session lingers until its HANGUP is
// acknowledged, and its jitter buffer would go on concealing the frames
// that no longer come: none of that may reach the application.
TEST_F(Playout, AnEndedSessionGetsNoConcealment) {
    for (uint32_t ts = 20; ts <= 200; ts += 20)
        deliver(s, ts);
    bool played = false;
    for (int i = 0; i < 1000 && !played; ++i) {
        if (iax_event *e = iax_get_event(0)) {
            played = e->kind == IAX_EV_VOICE && e->session == s;
            iax_event_free(e);
        }
        ManualClock::advance_ms(1);
    }
    ASSERT_TRUE(played);
    ASSERT_GE(iax_hangup(s, "bye"), 0);
    ASSERT_EQ(iax::session_count(), 1) << "lingers for its HANGUP's acknowledgement";
    for (int i = 0; i < 3000; ++i) {
        if (iax_event *e = iax_get_event(0)) {
            EXPECT_NE(e->session, s) << "kind " << e->kind << " at " << i << " ms";
            iax_event_free(e);
        }
        ManualClock::advance_ms(1);
    }
}

// A talk spurt whose delays fall leaves the playout offset above the target
// (less than a margin above, so the buffer does not shrink). After a silence,
// the next spurt's first frame plays at its time plus that offset, but
// jb_next names its time plus the target, earlier: in between, the buffer
// has nothing to give. It is asked there once, not at every millisecond, and
// its frame still comes out when the offset says.
TEST_F(Playout, ASilentBufferIsNotAskedAgainUntilItsFrameCanPlay) {
    const timeval origin = now();
    int64_t rx_ms = 0;
    uint64_t visits_at_play = 0;
    // Runs the loop once a millisecond up to receive time `until`, or until a
    // voice frame stamped `ts` comes out: then returns the receive time.
    auto run_until = [&](int64_t until, uint32_t ts) {
        int64_t played = -1;
        for (; rx_ms <= until && played < 0; ++rx_ms) {
            while (iax_event *e = iax_get_event(0)) {
                if (e->kind == IAX_EV_VOICE && e->datalen > 0 && e->ts == ts && played < 0) {
                    played = iax::clock_ms_between(origin, now());
                    visits_at_play = iax::playout_visits();
                }
                iax_event_free(e);
            }
            ManualClock::advance_ms(1);
        }
        return played;
    };
    // The first frame sets the offset; after a gap, 50 frames come 35 ms
    // sooner after their stamps, and the target falls by as much.
    deliver(s, 20);
    for (uint32_t ts = 200; ts <= 1200; ts += 20) {
        run_until(ts - 55 - 1, 0);
        deliver(s, ts);
    }
    const std::vector<uint8_t> none;
    iax::event_ptr cng = iax::event_new_media(IAX_EV_CNG, s, 0, none.data(), 0, 1220, "test");
    ASSERT_NE(cng, nullptr);
    iax::schedule_delivery(std::move(cng), 1220, now());
    const uint32_t ts = 3000;
    run_until(ts - 55 - 1, 0);
    deliver(s, ts);
    jb_info info{};
    jb_getinfo(s->jb, &info);
    ASSERT_NE(info.silence_start, 0) << "silent between the spurts";
    ASSERT_GT(info.current_offset, info.target + 5) << "the offset stands above the target";
    const uint64_t before = iax::playout_visits();
    EXPECT_EQ(run_until(ts + info.current_offset + 20, ts), ts + info.current_offset);
    // Asked when jb_next passes, once more as it stands still, then when it
    // plays (asked at every millisecond, it would be some 35 times).
    EXPECT_LE(visits_at_play - before, 3u);
}

// The loop an application runs on its own descriptor: wait what
// iax_time_to_next_event says (or until the next datagram arrives), then
// call iax_get_event until it gives nothing. With many calls, each due at
// its own fraction of a millisecond, the calls it makes stay proportional to
// the datagrams and the deadlines, not to the time: a wait of 0 while
// nothing is due would spin here without the clock moving. Each wait ends
// when something falls due, never a millisecond or more after.
TEST_F(Playout, ALoopDrivenByTheWaitWorksPerDatagramNotPerMoment) {
    std::mt19937 rng(11);
    struct Stream {
        iax_session *s;
        int64_t next_us;
        uint32_t ts;
    };
    const int64_t start = iax::playout_first_time_past(now(), -1);
    const auto at = [&](int64_t us) {
        const int64_t t = start + us;
        return timeval{static_cast<time_t>(t / 1000000), static_cast<suseconds_t>(t % 1000000)};
    };
    std::vector<Stream> streams;
    for (int i = 0; i < 40; ++i)
        streams.push_back({i ? iax_session_new() : s, static_cast<int64_t>(rng() % 20000), 20});
    constexpr uint32_t kLastTs = 2000;
    int64_t t_us = 0, calls = 0, datagrams = 0, events = 0, early = 0, late = 0;
    for (;;) {
        Stream *first = nullptr;
        for (Stream &x : streams)
            if (x.ts <= kLastTs && (!first || x.next_us < first->next_us))
                first = &x;
        // Past the streams' end the buffers conceal what never came: a
        // second of that is enough.
        if (!first && t_us > int64_t{kLastTs + 1000} * 1000)
            break;
        ++calls;
        const int ms = iax_time_to_next_event();
        ASSERT_TRUE(ms >= 0 || first);
        const int64_t wake = ms < 0 ? INT64_MAX : t_us + int64_t{ms} * 1000;
        if (first && first->next_us <= wake) {
            ManualClock::advance_us(first->next_us - t_us);
            t_us = first->next_us;
            deliver(first->s, first->ts);
            ++datagrams;
            first->ts += 20;
            first->next_us += 20000 + static_cast<int64_t>(rng() % 5000) - 2500;
        } else {
            ManualClock::advance_us(wake - t_us);
            t_us = wake;
            const auto due = [&](int64_t us) {
                return iax::playout_due_at(at(us)) || iax::sched_due_at(at(us));
            };
            early += !due(t_us);
            late += ms > 0 && due(t_us - 1000);
        }
        for (iax_event *e; (e = iax_get_event(0)); ++calls) {
            ++events;
            iax_event_free(e);
        }
        ASSERT_LT(calls, 3 * (datagrams + events) + 100) << "the loop spins at " << t_us;
    }
    EXPECT_EQ(datagrams, 40 * 100);
    EXPECT_GE(events, datagrams);
    EXPECT_EQ(early, 0) << "waits that ended before anything was due";
    EXPECT_EQ(late, 0) << "waits that ended a millisecond or more late";
}

} // namespace
} // namespace coretest

namespace heap_model {
namespace {

struct Item {
    int key;
    int id;
    size_t pos;
};
struct ByKey {
    static bool before(const Item *a, const Item *b) {
        return a->key != b->key ? a->key < b->key : a->id < b->id;
    }
    static void set_pos(Item *x, size_t i) { x->pos = i; }
    static size_t pos(const Item *x) { return x->pos; }
};

// Pushes, pops, removals from the middle and keys changed in place, against
// a sorted model: the top is always the model's first.
TEST(IndexedHeap, RandomOperationsKeepTheOrderOfASortedModel) {
    std::mt19937 rng(7);
    std::vector<Item> items(4000);
    std::vector<bool> in(items.size(), false);
    iax::indexed_heap<Item, ByKey> heap;
    ASSERT_TRUE(heap.reserve(items.size()));
    std::set<std::pair<int, int>> model;
    for (int step = 0; step < 40000; ++step) {
        const int id = static_cast<int>(rng() % items.size());
        Item &x = items[static_cast<size_t>(id)];
        switch (rng() % 4) {
        case 0:
            if (!in[static_cast<size_t>(id)]) {
                x = {static_cast<int>(rng() % 500), id, 0};
                heap.push(&x);
                model.insert({x.key, id});
                in[static_cast<size_t>(id)] = true;
            }
            break;
        case 1:
            if (heap.top()) {
                Item *t = heap.top();
                heap.pop();
                model.erase({t->key, t->id});
                in[static_cast<size_t>(t->id)] = false;
            }
            break;
        case 2:
            if (in[static_cast<size_t>(id)]) {
                heap.remove(&x);
                model.erase({x.key, id});
                in[static_cast<size_t>(id)] = false;
            }
            break;
        default:
            if (in[static_cast<size_t>(id)]) {
                model.erase({x.key, id});
                x.key = static_cast<int>(rng() % 500);
                heap.update(&x);
                model.insert({x.key, id});
            }
            break;
        }
        ASSERT_EQ(heap.size(), model.size());
        if (!model.empty()) {
            ASSERT_EQ(heap.top()->key, model.begin()->first) << step;
            ASSERT_EQ(heap.top()->id, model.begin()->second) << step;
        }
    }
    heap.release();
}

} // namespace
} // namespace heap_model

namespace playout_quiet {
namespace {

// A stream as it reaches the receiver: talk spurts of 20 ms voice frames with
// jitter and loss, some ending in a silence frame, an odd signalling frame,
// and now and then a jump in the sender's timestamps.
struct Arrival {
    int64_t at;
    int64_t ts;
    int32_t type;
    int64_t length;
};

std::vector<Arrival> make_stream(std::mt19937 &rng, int64_t duration_ms) {
    std::vector<Arrival> out;
    const int64_t max_jitter = 1 + static_cast<int64_t>(rng() % 120);
    int64_t ts = 0;
    int64_t base = static_cast<int64_t>(rng() % 200) - 100;
    while (ts < duration_ms) {
        const int64_t spurt_end = ts + 200 + static_cast<int64_t>(rng() % 3000);
        for (; ts < spurt_end; ts += 20) {
            if (rng() % 20 == 0)
                continue; // lost
            const int64_t delay = base + static_cast<int64_t>(rng() % max_jitter);
            out.push_back({ts + delay, ts, JB_FRAME_VOICE, 20});
            if (rng() % 50 == 0)
                out.push_back({ts + delay, ts, JB_FRAME_CONTROL, 0});
        }
        if (rng() % 3 != 0)
            out.push_back({ts + base, ts, JB_FRAME_SILENCE, 0});
        ts += 100 + static_cast<int64_t>(rng() % 4000);
        if (rng() % 8 == 0)
            base += static_cast<int64_t>(rng() % 3000) - 1500;
    }
    std::stable_sort(out.begin(), out.end(),
                     [](const Arrival &a, const Arrival &b) { return a.at < b.at; });
    return out;
}

struct Answer {
    int64_t ms;
    int result;
    int64_t ts;
    void *data;
    bool operator==(const Answer &) const = default;
};

// Asks `jb` at `ms` as the loop does: while the clock is past jb_next, until
// it gives nothing and stands still. Returns true when it stood still, with
// its jb_next before the last question and its state after it.
bool ask(jb_buffer *jb, int64_t ms, std::vector<Answer> &answers, int64_t *next, jb_info *after) {
    for (int guard = 0; guard < 1000; ++guard) {
        *next = jb_next(jb);
        if (ms <= *next)
            return false;
        jb_info before{};
        jb_getinfo(jb, &before);
        jb_frame f{};
        const int r = jb_get(jb, &f, ms, 20);
        if (r == JB_RESULT_NOFRAME) {
            jb_getinfo(jb, after);
            if (std::memcmp(&before, after, sizeof before) == 0)
                return true;
            continue;
        }
        answers.push_back(
            {ms, r, r == JB_RESULT_INTERP ? 0 : f.ts, r == JB_RESULT_INTERP ? nullptr : f.data});
    }
    ADD_FAILURE() << "the buffer never settles at " << ms;
    return false;
}

// Two buffers get the same frames at the same times. One is asked at every
// millisecond past jb_next; the other is left alone while
// playout_quiet_until says it would give nothing. Both must give the same
// answers at the same times, with every setting the engine can choose.
TEST(PlayoutQuiet, ABufferLeftAloneWhileQuietAnswersAsOneAskedEveryMillisecond) {
    std::mt19937 rng(12);
    uint64_t skipped = 0;
    for (int run = 0; run < 40; ++run) {
        jb_conf conf{};
        const int64_t extras[] = {-1, 0, 20, 150};
        conf.target_extra = extras[rng() % 4];
        conf.resync_limit = rng() % 2 ? 1000 : -1;
        conf.max_interp_run = rng() % 2 ? 0 : 10;
        conf.jitter_cap = rng() % 2 ? 0 : 60;
        const double adaptive[] = {0, 0, 0.5, 5};
        const double loss_pct = adaptive[rng() % 4];
        jb_buffer *every = jb_new();
        jb_buffer *quiet = jb_new();
        ASSERT_TRUE(every && quiet);
        for (jb_buffer *jb : {every, quiet}) {
            jb_setconf(jb, &conf);
            jb_set_adaptive(jb, loss_pct);
        }
        const std::vector<Arrival> stream = make_stream(rng, 20000);
        std::vector<Answer> a, b;
        int64_t quiet_until = INT64_MIN;
        size_t k = 0;
        for (int64_t ms = stream.front().at; ms < stream.back().at + 2000; ++ms) {
            for (; k < stream.size() && stream[k].at <= ms; ++k) {
                const Arrival &x = stream[k];
                void *data = reinterpret_cast<void *>(static_cast<uintptr_t>(k + 1));
                const int ra = jb_put(every, data, x.type, x.length, x.ts, ms);
                const int rb = jb_put(quiet, data, x.type, x.length, x.ts, ms);
                ASSERT_EQ(ra, rb);
                quiet_until = INT64_MIN; // a new frame may change the answer
            }
            int64_t next = 0;
            jb_info info{};
            ask(every, ms, a, &next, &info);
            if (ms <= quiet_until) {
                ++skipped;
                continue;
            }
            if (ask(quiet, ms, b, &next, &info))
                quiet_until = iax::playout_quiet_until(next, info, ms);
        }
        ASSERT_EQ(a, b) << "run " << run;
        for (jb_buffer *jb : {every, quiet}) {
            jb_frame f{};
            while (jb_getall(jb, &f) == JB_RESULT_OK) {
            }
            jb_destroy(jb);
        }
    }
    EXPECT_GT(skipped, 200u) << "the streams must reach the quiet state";
}

} // namespace
} // namespace playout_quiet
