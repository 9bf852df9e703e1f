/*
 * Checks where messages and frame traces go: to stderr and stdout by default, or to functions
 * installed with iax_set_error and iax_set_output. The hooks are global, so the fixture resets
 * them around each of its tests. A last check calls a function with C linkage to use the public
 * header from C.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cstdio>

#include "capture.h"

namespace {

using testing::internal::CaptureStderr;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStderr;
using testing::internal::GetCapturedStdout;
using wiretest::out_lines;

// These tests start from the default hooks.
class Hooks : public ::testing::Test {
  protected:
    void SetUp() override { iax::wire_reset_state(); }
    // Resetting afterwards as well keeps a collecting hook from staying installed for tests that
    // run later.
    void TearDown() override { iax::wire_reset_state(); }
};

TEST_F(Hooks, DefaultErrorHookPrefixesWarning) {
    iax_ie_data d{};
    // Marks the buffer as full. Even an element without data needs 2 bytes, one for its number and
    // one for its length, hence "need 2 have 0".
    d.used = 1024;
    CaptureStderr();
    EXPECT_EQ(iax_ie_append(&d, IAX_IE_AUTOANSWER), -1);
    std::fflush(stderr);
    EXPECT_EQ(GetCapturedStderr(),
              "WARNING: Out of space for ie 'AUTO ANSWER REQ' (25), need 2 have 0\n");
}

// An element notice on the output hook carries the text of a received
// element name untouched; per-cent signs must not be taken as formats.
TEST_F(Hooks, DefaultOutputHookWritesTextsExactly) {
    const uint8_t frame[] = {
        0x80, 1,   0,   2,   0,   0, 0, 9, 0, 0, IAX_FRAME_IAX, IAX_CMD_NEW, IAX_IE_CALLING_NAME,
        4,    '%', 's', '%', 'n', 0, 0};
    struct sockaddr_in addr {};
    addr.sin_family = AF_INET;
    CaptureStdout();
    // The last argument counts the bytes after the 12-byte header: 20 in the array less 12 gives
    // 8.
    iax_showframe(nullptr, reinterpret_cast<const iax_header *>(frame), 1, &addr, 8);
    std::fflush(stdout);
    const std::string text = GetCapturedStdout();
    EXPECT_NE(text.find("   CALLING NAME    : %s%n\n\n"), std::string::npos) << text;
}

TEST_F(Hooks, InstalledOutputHookGetsTheTraceLineByLine) {
    // The collected lines live outside the fixture, so lines from an earlier test could upset the
    // count below.
    out_lines.clear();
    iax_set_output(wiretest::collect_out);
    const uint8_t frame[] = {
        0x80, 1, 0, 2, 0, 0, 0, 9, 0, 0, IAX_FRAME_IAX, IAX_CMD_REGREQ, IAX_IE_REFRESH, 2, 0, 60};
    struct sockaddr_in addr {};
    CaptureStdout();
    iax_showframe(nullptr, reinterpret_cast<const iax_header *>(frame), 1, &addr, 4);
    std::fflush(stdout);
    // An installed hook replaces the default one: nothing may reach stdout as well.
    EXPECT_EQ(GetCapturedStdout(), "");
    ASSERT_EQ(out_lines.size(), 4u);
    EXPECT_EQ(out_lines[2], "   REFRESH         : 60\n");
    EXPECT_EQ(out_lines[3], "\n");
}

TEST_F(Hooks, NullKeepsThePreviousHook) {
    wiretest::err_lines.clear();
    iax_set_error(wiretest::collect_err);
    // Passing null must not clear the hook. The message caused below still arrives at collect_err,
    // which proves that it stayed in place.
    iax_set_error(nullptr);
    iax_set_output(nullptr);
    iax_frame_free(reinterpret_cast<iax_frame *>(&out_lines)); // never a live record
    ASSERT_EQ(wiretest::err_lines.size(), 1u);
    EXPECT_EQ(wiretest::err_lines[0], "Attempt to double free frame detected\n");
}

} // namespace

// Declared here by hand with C linkage, so that the linker looks for the plain, unmangled name.
extern "C" int iaxtest_wire_c_check(void);

TEST(CHeader, BuildsAndParsesFromC) {
    EXPECT_EQ(iaxtest_wire_c_check(), 60);
}
