// Out of memory on the client paths: every allocation of placing a call,
// answering a challenge, reporting statistics and the keep-alive PING is
// refused in turn, and each must fail cleanly or succeed, never crash.
#include <functional>

#include "client/call_fixture.h"
#include "client/stats.h"
#include "engine/state.h"
#include "support/alloc_counter.h"

using namespace iaxtest;

namespace {

class OutOfMemoryTest : public ScriptedPeerTest {
  protected:
    // Runs `op` once per allocation it makes, with that allocation refused,
    // on a fresh session each time; returns how many allocations were swept.
    int sweep(const std::function<void(iax_session *)> &op) {
        int swept = 0;
        for (std::size_t nth = 1; nth < 200; ++nth) {
            iax::library_reset();
            ManualClock::install();
            iax_set_networking(discard_send, nullptr);
            iax_session *s = iax_session_new();
            bool fired;
            {
                AllocFailer failer(nth);
                op(s);
                fired = failer.fired();
            }
            if (!fired)
                break;
            ++swept;
            // The library must still work afterwards.
            iax_destroy(s);
            iax_session *again = iax_session_new();
            EXPECT_NE(again, nullptr);
            EXPECT_GT(iax_send_ping(again), 0);
        }
        return swept;
    }
};

TEST_F(OutOfMemoryTest, PlacingACall) {
    int swept = sweep([](iax_session *s) {
        int r = iax_call(s, "100", "Desk", "u7:pw@127.0.0.9:4570/200@ctx", nullptr, 0, 4, 4);
        EXPECT_TRUE(r == -1 || r > 0) << r;
    });
    EXPECT_GT(swept, 0);
}

TEST_F(OutOfMemoryTest, AnsweringAChallenge) {
    int swept = sweep([](iax_session *s) {
        int r = iax_auth_reply(s, "secret", "challenge", 2);
        EXPECT_TRUE(r == -1 || r > 0) << r;
    });
    EXPECT_GT(swept, 0);
}

TEST_F(OutOfMemoryTest, ReportingAndKeepingAlive) {
    int swept = sweep([](iax_session *s) {
        const struct timeval now = ManualClock::now();
        int r = iax::client::send_pong_report(s, 55, now);
        EXPECT_TRUE(r == -1 || r > 0) << r;
        // Queued, or refused (false) when memory is short.
        (void)iax::client::schedule_keepalive(s, 0, now);
        // Runs the keep-alive callback (its PING and its next timer).
        iax_event *e = iax_get_event(0);
        if (e)
            iax_event_free(e);
        iax_netstat local, remote;
        int rtt;
        EXPECT_EQ(iax_get_netstats(s, &rtt, &local, &remote), 0);
    });
    EXPECT_GT(swept, 0);
}

} // namespace
