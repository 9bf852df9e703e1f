// The jitter buffer takes exactly the decisions of its earlier form, kept in
// tests/jitter/oracle: every result, frame, statistic and output line, on
// seeded random streams, settings, resets and wild times.
#include "oracle/compare.h"

#include "jitter/hooks.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

// JB_ORACLE_SCENARIOS runs a longer comparison (the suite's default keeps
// it to a few seconds, less under the sanitizers).
int scenarios() {
    if (const char *v = std::getenv("JB_ORACLE_SCENARIOS"))
        return std::atoi(v);
#if defined(__SANITIZE_ADDRESS__)
    return 150;
#else
    return 1500;
#endif
}

TEST(JitterOracle, SameDecisionsAsTheReferenceOnRandomOperations) {
    const jb_oracle::CompareStats st = jb_oracle::compare_random(20261221, scenarios(), 1000);
    jb::reset_hooks();
    EXPECT_EQ(st.mismatch, "");
    std::printf("compared %lld operations, %lld frames out, %lld output lines; %lld rebases, "
                "%lld scenarios with a wide history\n",
                static_cast<long long>(st.operations), static_cast<long long>(st.frames_out),
                static_cast<long long>(st.lines), static_cast<long long>(st.rebases),
                static_cast<long long>(st.wide_scenarios));
    // The comparison must reach the history's rarer forms, or it proves less.
    EXPECT_GT(st.rebases, 0);
    EXPECT_GT(st.wide_scenarios, 0);
}

} // namespace
