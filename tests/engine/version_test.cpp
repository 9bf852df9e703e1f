#include <iaxkit/iaxkit.h>

#include <gtest/gtest.h>

#include <string>

// The loaded library and the headers agree on the version, and the string
// is built from the three numbers.
TEST(Version, LibraryReportsTheHeadersVersion) {
    const std::string expected = std::to_string(IAXKIT_VERSION_MAJOR) + "." +
                                 std::to_string(IAXKIT_VERSION_MINOR) + "." +
                                 std::to_string(IAXKIT_VERSION_PATCH);
    EXPECT_EQ(expected, IAXKIT_VERSION_STRING);
    ASSERT_NE(iax_version(), nullptr);
    EXPECT_EQ(expected, iax_version());
}
