// The playout index: only due sessions are visited, the newest first, and
// the wait counts frames waiting in jitter buffers.
#include <random>
#include <vector>

#include "core_fixture.h"
#include "engine/delivery.h"
#include "engine/event.h"
#include "engine/playout.h"
#include "support/library_fixture.h"

namespace coretest {
namespace {

class Playout : public CoreTest {
  protected:
    // A 20 ms mu-law frame stamped `ts`, into `session`'s jitter buffer.
    static void deliver(iax_session *session, uint32_t ts) {
        const std::vector<uint8_t> payload(160, 0x55);
        iax_event *e =
            iax::event_new_media(IAX_EV_VOICE, session, 0x4, payload.data(), 160, ts, "test");
        ASSERT_NE(e, nullptr);
        iax::schedule_delivery(e, ts, now());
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
        const int64_t after = static_cast<int64_t>(rng() % 6000) - 3000;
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

} // namespace
} // namespace coretest
