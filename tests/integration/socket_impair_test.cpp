// Calls between two processes through a lossy, duplicating and reordering
// relay on loopback: every text and digit arrives exactly once and in
// order, and every HANGUP reaches the far end. The long run of the same
// is bench/impair/impair_calls.cpp.
#include <gtest/gtest.h>

#include "support/impair.h"
#include "support/loopback_udp.h"

namespace {

using iaxtest::impaired_run;
using iaxtest::run_impaired_calls;

TEST(ImpairedCalls, CleanLinkDeliversEverything) {
    impaired_run run;
    run.calls = 4;
    run.concurrent = 4;
    run.net.loss = run.net.duplicate = run.net.reorder = 0;
    auto res = run_impaired_calls(run);
    EXPECT_TRUE(res.all_good()) << res.summary();
    EXPECT_EQ(res.calls_done, run.calls) << res.summary();
    EXPECT_EQ(res.hangups_received, run.calls) << res.summary();
    EXPECT_EQ(res.dropped, 0);
}

// A short lossy run (the benchmark program runs thousands of calls at 20%
// loss, 5% duplication and 10% reordering): every item arrives exactly once
// and in order, with the jitter buffer off and on.
TEST(ImpairedCalls, LossyLinkDeliversEveryItemOnceAndInOrder) {
    for (bool jb : {false, true}) {
        SCOPED_TRACE(jb ? "jitter buffer on" : "jitter buffer off");
        impaired_run run;
        run.calls = 6;
        run.concurrent = 6;
        run.jitterbuffer = jb;
        run.hangup_wait_ms = 10000;
        run.net.loss = 0.05;
        run.net.duplicate = 0.02;
        run.net.reorder = 0.05;
        run.net.seed = jb ? 1515 : 1516;
        auto res = run_impaired_calls(run);
        EXPECT_EQ(res.wrong_deliveries, 0) << res.summary();
        EXPECT_EQ(res.calls_failed, 0) << res.summary();
        EXPECT_EQ(res.calls_done, run.calls) << res.summary();
        EXPECT_FALSE(res.timed_out) << res.summary();
    }
}

// The same over IPv6 on ::1, at the loss the benchmark runs (20%): both
// ends start on ::1 (iax_init_bind), the caller dials [::1]:port, and the
// relay carries IPv6.
TEST(ImpairedCalls, Ipv6LinkAtTwentyPercentLossDeliversEverything) {
    if (!iaxtest::host_has_ipv6())
        GTEST_SKIP() << "no IPv6 on this host: a UDP socket cannot be bound to ::1";
    impaired_run run;
    run.ipv6 = true;
    run.calls = 4;
    run.concurrent = 4;
    // A HANGUP lost several times in a row takes its retransmissions' time
    // to arrive (as in the benchmark's runs, which wait as long).
    run.net.loss = 0.20;
    run.net.duplicate = 0.05;
    run.net.reorder = 0.10;
    run.net.seed = 6;
    auto res = run_impaired_calls(run);
    EXPECT_TRUE(res.all_good()) << res.summary();
    EXPECT_EQ(res.calls_done, run.calls) << res.summary();
    EXPECT_GT(res.dropped, 0) << res.summary();
}

} // namespace
