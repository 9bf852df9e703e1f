// The cap on warning lines a flood of malformed datagrams could otherwise
// turn into as many lines on standard error.
#include "line_limit.h"

#include <gtest/gtest.h>

using iaxphone::LineLimit;

TEST(LineLimit, LetsFiveLinesASecondThroughAndCountsTheRest) {
    LineLimit limit(5);
    int written = 0;
    for (int i = 0; i < 1000; ++i)
        written += !limit.admit("WARNING: x\n", 10'000 + i % 1000).empty();
    EXPECT_EQ(written, 5);
    // The next second's first line says what was held back, then the line.
    EXPECT_EQ(limit.admit("WARNING: y\n", 11'000),
              "iaxphone: 995 more warnings held back\nWARNING: y\n");
    EXPECT_EQ(limit.admit("WARNING: z\n", 11'001), "WARNING: z\n");
}

TEST(LineLimit, AClockThatStepsBackOpensANewWindow) {
    LineLimit limit(1);
    EXPECT_FALSE(limit.admit("a\n", 5'000).empty());
    EXPECT_TRUE(limit.admit("b\n", 5'500).empty());
    EXPECT_EQ(limit.admit("c\n", 1'000), "iaxphone: 1 more warnings held back\nc\n");
}
