#include "layout.h"

#include <gtest/gtest.h>

#include <array>

// C99, C++17 and C++20 agree on every size and offset of the public records.
TEST(PublicHeaders, SameLayoutInCAndCxx) {
    std::array<size_t, IAXTEST_LAYOUT_ENTRIES> c{}, cxx17{}, cxx20{};
    iaxtest_layout_c99(c.data());
    iaxtest_layout_cxx17(cxx17.data());
    iaxtest_layout_cxx20(cxx20.data());
    for (size_t i = 0; i < c.size(); i++) {
        EXPECT_EQ(c[i], cxx17[i]) << "entry " << i << " of IAXTEST_LAYOUT";
        EXPECT_EQ(c[i], cxx20[i]) << "entry " << i << " of IAXTEST_LAYOUT";
    }
    // The wire headers are the byte layouts of the protocol.
    EXPECT_EQ(c[0], 12u);
    EXPECT_EQ(c[2], 4u);
    EXPECT_EQ(c[3], 6u);
}
