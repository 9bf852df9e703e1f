/*
 * Pins down how frames look on the wire, from the single subclass byte up to whole headers.
 * Subclass values are compressed and expanded again, received datagrams are sorted by kind before
 * a header is read, and headers are compared with fixed byte sequences. The cases are independent
 * and share no state. Length limits are tried one byte below the minimum as well as at it.
 */
#include <gtest/gtest.h>

#include <vector>

#include "wire/frame.h"

namespace {

using iax::datagram_kind;

// For subclasses that must be compressible. The 0xee start value is what comes back if the call
// fails without writing, so the caller's comparison fails too.
uint8_t compress(int subclass, int type = IAX_FRAME_IAX) {
    uint8_t b = 0xee;
    EXPECT_TRUE(iax::try_compress_subclass(subclass, type, &b)) << subclass;
    return b;
}

TEST(SubclassCompression, SmallValuesTravelUnchanged) {
    for (int s = 0; s <= 127; ++s) {
        EXPECT_EQ(compress(s), s);
        EXPECT_EQ(iax::uncompress_subclass(static_cast<uint8_t>(s), IAX_FRAME_IAX), s);
    }
    EXPECT_EQ(compress(3), 3); // two bits, but small
}

// A lone high bit travels as its position with the top bit of the byte set: 1 << 10 becomes 0x80 |
// 10 = 0x8a. Bit 7 is the first to need this, since 0x80 itself would read as a compressed byte.
TEST(SubclassCompression, EverySingleBitFrom7To30RoundTrips) {
    for (int bit = 7; bit <= 30; ++bit) {
        const int s = 1 << bit;
        const uint8_t b = compress(s, IAX_FRAME_VOICE);
        EXPECT_EQ(b, 0x80 | bit);
        EXPECT_EQ(iax::uncompress_subclass(b, IAX_FRAME_VOICE), s);
    }
    EXPECT_EQ(compress(0x80), 0x87);
    EXPECT_EQ(compress(1 << 10), 0x8a);
    EXPECT_EQ(compress(1 << 17), 0x91);
    EXPECT_EQ(compress(1 << 30), 0x9e);
}

// 384 is 256 + 128, two bits, and one byte has room for only one position. The caller's byte must
// survive the refusal.
TEST(SubclassCompression, SeveralHighBitsCannotBeCompressed) {
    uint8_t b = 0x55;
    EXPECT_FALSE(iax::try_compress_subclass(384, IAX_FRAME_IAX, &b));
    EXPECT_FALSE(iax::try_compress_subclass(0x7fffffff, IAX_FRAME_VOICE, &b));
    EXPECT_EQ(b, 0x55); // untouched
}

// -1 has many bits set but is accepted all the same, and does not round-trip: expanding 0xff gives
// bit 31.
TEST(SubclassCompression, NegativeSubclassKeepsItsLowByte) {
    EXPECT_EQ(compress(-1), 0xff);
}

// Bit 0 of a video subclass is the marker and is taken out before the rest is compressed. For (1
// << 19) | 1 the rest gives 0x80 | 19 = 0x93, and the marker adds 0x40, making 0xd3. Small values
// move it as well: 5 becomes 4 | 0x40 = 0x44.
TEST(SubclassCompression, VideoMarkerTravelsInBit6) {
    EXPECT_EQ(compress((1 << 19) | 1, IAX_FRAME_VIDEO), 0xd3);
    EXPECT_EQ(iax::uncompress_subclass(0xd3, IAX_FRAME_VIDEO), (1 << 19) | 1);
    EXPECT_EQ(compress((1 << 18) | 1, IAX_FRAME_VIDEO), 0xd2);
    EXPECT_EQ(compress(1 << 18, IAX_FRAME_VIDEO), 0x92);
    EXPECT_EQ(iax::uncompress_subclass(0x92, IAX_FRAME_VIDEO), 1 << 18);
    EXPECT_EQ(iax::uncompress_subclass(0x45, IAX_FRAME_VIDEO), 0x05);
    EXPECT_EQ(compress(5, IAX_FRAME_VIDEO), 0x44);
    // The marker of a compressed byte is bit 6 only.
    uint8_t b = 0;
    // With the marker removed, bits 18 and 19 both remain, so there is no single position to send.
    EXPECT_FALSE(iax::try_compress_subclass((3 << 18) | 1, IAX_FRAME_VIDEO, &b));
}

// Only the low five bits give the position: 0xc5 holds 5, hence 1 << 5 = 0x20, and 0xff holds 31,
// the sign bit of an int.
TEST(SubclassCompression, OtherTypesIgnoreBits5And6OfACompressedByte) {
    EXPECT_EQ(iax::uncompress_subclass(0xc5, IAX_FRAME_VOICE), 0x20);
    EXPECT_EQ(iax::uncompress_subclass(0xff, IAX_FRAME_IAX), static_cast<int>(0x80000000u));
}

TEST(DatagramKind, ClassifiesByTheFirstTwoWordsAndTheLength) {
    struct Case {
        std::vector<uint8_t> bytes;
        datagram_kind kind;
    };
    // A zero first word is not yet a kind: the second word must be read to tell video from meta,
    // so three bytes are too short. Each kind then has its own minimum, 12 for full, 4 for mini
    // and 6 for video.
    const Case cases[] = {
        {{}, datagram_kind::too_short},
        {{0x80}, datagram_kind::too_short},
        {{0x80, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0}, datagram_kind::too_short},
        {{0x80, 1, 0, 0, 0, 0, 0, 0, 0, 0, 6, 1}, datagram_kind::full},
        {{0, 1, 0}, datagram_kind::too_short},
        {{0, 1, 0, 5}, datagram_kind::mini},
        {{0, 0, 0x80, 1, 0}, datagram_kind::too_short}, // video announced, 5 bytes
        {{0, 0, 0x80, 1, 0, 0}, datagram_kind::video},
        {{0, 0, 0x00, 1, 0, 0}, datagram_kind::meta}, // second word without the video flag
        {{0, 0, 0x01, 1}, datagram_kind::meta}, // a trunk frame's own reader checks its length
        {{0, 0, 0x80}, datagram_kind::too_short},
    };
    for (const Case &c : cases)
        EXPECT_EQ(iax::classify_datagram(c.bytes.data(), c.bytes.size()), c.kind)
            << "length " << c.bytes.size();
}

TEST(Headers, FullHeaderMatchesTheWireLayout) {
    iax::full_header_fields h;
    h.scallno = IAX_FLAG_FULL | 0x1234;
    h.dcallno = IAX_FLAG_RETRANS | 0x0042;
    h.ts = 0x01020304;
    h.oseqno = 7;
    h.iseqno = 9;
    h.type = IAX_FRAME_IAX;
    h.subclass_byte = IAX_CMD_REGREQ;
    uint8_t out[12];
    EXPECT_FALSE(iax::write_full_header(out, 11, h));
    ASSERT_TRUE(iax::write_full_header(out, sizeof out, h));
    // Multi-byte fields are big-endian and flags share a word with the call number: 0x8000 |
    // 0x1234 is sent as 0x92, 0x34.
    const uint8_t golden[12] = {0x92, 0x34, 0x80, 0x42, 1, 2, 3, 4, 7, 9, 6, 13};
    EXPECT_EQ(0, memcmp(out, golden, 12));

    iax::full_header_fields back;
    EXPECT_FALSE(iax::read_full_header(golden, 11, &back));
    ASSERT_TRUE(iax::read_full_header(golden, 12, &back));
    EXPECT_EQ(back.scallno & IAX_CALLNO_MASK, 0x1234);
    EXPECT_EQ(back.dcallno & IAX_CALLNO_MASK, 0x42); // the retransmission flag masks away
    EXPECT_EQ(back.ts, 0x01020304u);
    EXPECT_EQ(back.oseqno, 7);
    EXPECT_EQ(back.iseqno, 9);
    EXPECT_EQ(back.type, IAX_FRAME_IAX);
    EXPECT_EQ(back.subclass_byte, IAX_CMD_REGREQ);
}

TEST(Headers, MiniAndVideoHeadersMatchTheWireLayout) {
    uint8_t out[6] = {};
    ASSERT_TRUE(iax::write_mini_header(out, 4, {0x0005, 0xabcd}));
    const uint8_t mini[4] = {0x00, 0x05, 0xab, 0xcd};
    EXPECT_EQ(0, memcmp(out, mini, 4));
    EXPECT_FALSE(iax::write_mini_header(out, 3, {}));

    // The leading zero word sets a video header apart from a mini one. The flag sits in the second
    // word and the marker in the top bit of the timestamp word, so 0x1234 goes out as 0x92, 0x34.
    ASSERT_TRUE(iax::write_video_header(out, 6, {0, IAX_FLAG_VIDEO | 5, IAX_FLAG_MARKER | 0x1234}));
    const uint8_t video[6] = {0, 0, 0x80, 0x05, 0x92, 0x34};
    EXPECT_EQ(0, memcmp(out, video, 6));
    EXPECT_FALSE(iax::write_video_header(out, 5, {}));
}

TEST(Headers, PublicRecordsHaveTheWireSizes) {
    EXPECT_EQ(sizeof(iax_header), 12u);
    EXPECT_EQ(sizeof(iax_miniheader), 4u);
    EXPECT_EQ(sizeof(iax_videoheader), 6u);
}

} // namespace
