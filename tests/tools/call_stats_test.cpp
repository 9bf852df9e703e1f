// The figures iaxphone measures itself: inbound loss over what the peer sent,
// and the percentiles of the load report.
#include "call_stats.h"

#include <gtest/gtest.h>

#include <vector>

using namespace iaxphone;

TEST(InboundLoss, CountsOnlyTheGapsBetweenFramesThatArrived) {
    auto frames = [](int n, auto keep) {
        std::vector<uint32_t> ts;
        for (int i = 0; i < n; ++i)
            if (keep(i))
                ts.push_back(1000u + 20u * static_cast<uint32_t>(i));
        return ts;
    };
    struct Case {
        const char *name;
        std::vector<uint32_t> ts;
        uint64_t received, lost;
    } cases[] = {
        {"none lost", frames(50, [](int) { return true; }), 50, 0},
        // One in ten dropped reads as 10%, not as a running average.
        {"every tenth lost", frames(100, [](int i) { return i % 10 != 5; }), 90, 10},
        {"four in ten lost", frames(100, [](int i) { return i % 10 >= 4; }), 60, 36},
        // The peer stopped after 25 frames: what it never sent is no loss.
        {"peer stopped", frames(25, [](int) { return true; }), 25, 0},
        // A pause longer than two seconds is a hold, not loss.
        {"long pause", {0, 20, 40, 3040, 3060}, 5, 0},
        // Repeated and older stamps are neither frames nor loss.
        {"duplicates and reordering", {0, 20, 20, 10, 40}, 3, 0},
        // Stamps wobbling by a millisecond lose nothing.
        {"wobble", {0, 21, 39, 61, 80}, 5, 0},
        {"wrap of the 32-bit stamp", {4294967256u, 4294967276u, 0u, 40u}, 4, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        InboundLoss loss;
        for (uint32_t ts : c.ts)
            loss.on_frame(ts, 20);
        EXPECT_EQ(loss.received(), c.received);
        EXPECT_EQ(loss.lost(), c.lost);
        double want =
            c.lost ? 100.0 * static_cast<double>(c.lost) / static_cast<double>(c.lost + c.received)
                   : 0.0;
        EXPECT_DOUBLE_EQ(loss.percent(), want);
    }
}

TEST(InboundLoss, ReportsEachGapAsItIsFound) {
    InboundLoss loss;
    EXPECT_EQ(loss.on_frame(0, 20), 0);
    EXPECT_EQ(loss.on_frame(80, 20), 3);
    // A longer frame sets the step the next gap is measured in.
    EXPECT_EQ(loss.on_frame(100, 40), 0);
    EXPECT_EQ(loss.on_frame(220, 40), 2);
}

TEST(Percentile, NearestRank) {
    std::vector<double> v;
    for (int i = 100; i >= 1; --i)
        v.push_back(i);
    EXPECT_EQ(percentile(v, 50), 50);
    EXPECT_EQ(percentile(v, 95), 95);
    EXPECT_EQ(percentile(v, 99), 99);
    EXPECT_EQ(percentile(v, 100), 100);
    EXPECT_EQ(percentile({7}, 50), 7);
    EXPECT_EQ(percentile({}, 50), 0);
}
