/*
 * Follows frame records from iax_frame_new through iax_frame_wrap to iax_frame_free, and checks
 * the library-wide counters and error messages along the way. The counters and err_lines are
 * shared by the whole process, so the exact numbers hold only if each test starts with no live
 * frames and no collected lines. A test therefore frees what it makes, apart from the one that
 * leaves this to library_reset.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "capture.h"
#include "engine/state.h"

namespace {

using wiretest::err_lines;

class Frames : public wiretest::WireTest {};

// The text is compared exactly, including the newline at its end.
constexpr const char *double_free = "Attempt to double free frame detected\n";

// The total is the sum of the incoming and outgoing counts, and each release lowers the total and
// the count of its own direction. A length of 0 still gives a real record.
TEST_F(Frames, CountersFollowNewAndFree) {
    iax_frame *in = iax_frame_new(IAX_DIRECTION_IN, 10);
    ASSERT_NE(in, nullptr);
    EXPECT_EQ(in->io_kind, IAX_DIRECTION_IN);
    EXPECT_EQ(iax_get_frames(), 1);
    EXPECT_EQ(iax_get_iframes(), 1);
    EXPECT_EQ(iax_get_oframes(), 0);
    iax_frame *out = iax_frame_new(IAX_DIRECTION_OUT, 0);
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(iax_get_frames(), 2);
    EXPECT_EQ(iax_get_oframes(), 1);
    iax_frame_free(in);
    EXPECT_EQ(iax_get_frames(), 1);
    EXPECT_EQ(iax_get_iframes(), 0);
    iax_frame_free(out);
    EXPECT_EQ(iax_get_frames(), 0);
    EXPECT_EQ(iax_get_oframes(), 0);
    EXPECT_TRUE(err_lines.empty());
}

// 7 is neither direction. The record stores it as outgoing, since a kind that iax_frame_free does
// not recognise would make the record impossible to release, as the test with io_kind 0 shows.
TEST_F(Frames, OtherKindsCountAsOutgoingAndStayReleasable) {
    iax_frame *f = iax_frame_new(7, 4);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->io_kind, IAX_DIRECTION_OUT);
    EXPECT_EQ(iax_get_oframes(), 1);
    iax_frame_free(f);
    EXPECT_EQ(iax_get_frames(), 0);
}

TEST_F(Frames, NegativeLengthMakesNothing) {
    EXPECT_EQ(iax_frame_new(IAX_DIRECTION_OUT, -1), nullptr);
    EXPECT_EQ(iax_get_frames(), 0);
}

// Wrapping copies the bytes into the frame's own payload and points desc.data there, so the frame
// does not lean on the caller's buffer afterwards. The offset goes in as 0 and comes out as
// IAX_FRAME_HEADROOM.
TEST_F(Frames, WrapCopiesTheDescriptionAndPayload) {
    iax_frame *f = iax_frame_new(IAX_DIRECTION_OUT, 5);
    ASSERT_NE(f, nullptr);
    const iax_frame_desc desc = {IAX_FRAME_VOICE,  IAX_FORMAT_GSM, 5, 160, 0, 0,
                                 "__send_command", "hello"};
    iax_frame_wrap(f, &desc);
    EXPECT_EQ(f->desc.frametype, IAX_FRAME_VOICE);
    EXPECT_EQ(f->desc.subclass, IAX_FORMAT_GSM);
    EXPECT_EQ(f->desc.datalen, 5);
    EXPECT_EQ(f->desc.samples, 160);
    EXPECT_EQ(f->desc.owned, 0);
    EXPECT_EQ(f->desc.offset, IAX_FRAME_HEADROOM);
    EXPECT_STREQ(f->desc.source_label, "__send_command");
    EXPECT_EQ(f->desc.data, f->payload);
    EXPECT_EQ(0, memcmp(f->payload, "hello", 5));
    // The header goes into the end of the headroom, right before the payload.
    EXPECT_EQ(f->headroom + IAX_FRAME_HEADROOM, f->payload);
    iax_frame_free(f);
}

// A frame without data still gets a pointer to its own payload area and not the null from the
// description.
TEST_F(Frames, WrapWithoutPayloadPointsAtTheEmptyArea) {
    iax_frame *f = iax_frame_new(IAX_DIRECTION_OUT, 0);
    ASSERT_NE(f, nullptr);
    const iax_frame_desc desc = {IAX_FRAME_IAX, IAX_CMD_ACK, 0, 0, 0, 0, "__send_command", nullptr};
    iax_frame_wrap(f, &desc);
    EXPECT_EQ(f->desc.data, f->payload);
    EXPECT_EQ(f->desc.datalen, 0);
    iax_frame_free(f);
}

// A fresh record's payload holds whatever the allocator left there; a
// description without bytes must not send it.
TEST_F(Frames, WrapWithALengthButNoBytesSendsZeros) {
    iax_frame *f = iax_frame_new(IAX_DIRECTION_OUT, 8);
    ASSERT_NE(f, nullptr);
    // Fills the payload with a known non-zero pattern, so the check for zeros cannot pass by luck
    // on fresh memory.
    memset(f->payload, 0xa5, 8);
    const iax_frame_desc desc = {IAX_FRAME_VOICE,  IAX_FORMAT_ULAW, 8, 8, 0, 0,
                                 "__send_command", nullptr};
    iax_frame_wrap(f, &desc);
    EXPECT_EQ(f->desc.datalen, 8);
    const unsigned char zeros[8] = {};
    EXPECT_EQ(0, memcmp(f->payload, zeros, 8));
    iax_frame_free(f);
}

// Three ways to be refused: a record that did not come from iax_frame_new, a live one whose
// io_kind was overwritten, and one already released. Each adds one message and leaves the counters
// alone.
TEST_F(Frames, ReleasingSomethingNotLiveIsReportedAndFreesNothing) {
    iax_frame stack_record{};
    iax_frame_free(&stack_record); // io_kind 0
    ASSERT_EQ(err_lines.size(), 1u);
    EXPECT_EQ(err_lines[0], double_free);

    iax_frame *f = iax_frame_new(IAX_DIRECTION_IN, 1);
    ASSERT_NE(f, nullptr);
    f->io_kind = 0;
    iax_frame_free(f);
    EXPECT_EQ(err_lines.size(), 2u);
    EXPECT_EQ(iax_get_frames(), 1); // still live and counted
    // Putting the kind back makes the record releasable again, which shows that the refused call
    // had not touched it.
    f->io_kind = IAX_DIRECTION_IN;
    iax_frame_free(f);
    EXPECT_EQ(iax_get_frames(), 0);
    // f is a stale pointer here. The count has to stay at 0 and not drop to -1.
    iax_frame_free(f); // a second release of the same record
    EXPECT_EQ(err_lines.size(), 3u);
    EXPECT_EQ(err_lines[2], double_free);
    EXPECT_EQ(iax_get_frames(), 0);
    // Null is accepted without a message, so the number of lines stays at 3.
    iax_frame_free(nullptr);
    EXPECT_EQ(err_lines.size(), 3u);
}

TEST_F(Frames, ResetReleasesLiveRecordsAndZeroesTheCounters) {
    // One incoming and two outgoing records are made, and their pointers are dropped on purpose:
    // only the library's own record of live frames lets the reset find them.
    for (int i = 0; i < 3; ++i)
        ASSERT_NE(iax_frame_new(i == 0 ? IAX_DIRECTION_IN : IAX_DIRECTION_OUT, 100), nullptr);
    EXPECT_EQ(iax_get_frames(), 3);
    iax::library_reset();
    EXPECT_EQ(iax_get_frames(), 0);
    EXPECT_EQ(iax_get_iframes(), 0);
    EXPECT_EQ(iax_get_oframes(), 0);
}

} // namespace
