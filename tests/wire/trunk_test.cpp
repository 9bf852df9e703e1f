// Meta trunk frames: the worked example of two calls in one tick, encoded
// and decoded byte for byte with and without per-entry timestamps, and how
// the reader takes malformed datagrams.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "wire/trunk.h"

namespace {

using iax::trunk_entry;
using iax::trunk_header;
using iax::trunk_step;
using bytes = std::vector<uint8_t>;

// The two payloads differ in every octet, so an entry that came back with the other call's media
// would fail the comparison.
const uint8_t kMediaA[] = {0xa1, 0xa1, 0xa1, 0xa1};
const uint8_t kMediaB[] = {0xb1, 0xb1, 0xb1, 0xb1};

// Calls 1 and 2, stamped 30 and 31 on their own clocks, in the datagram the
// trunk clock sends at 1020 ms.
const bytes kTimestamped = {0x00, 0x00, 0x01, 0x01, 0x00, 0x00, 0x03, 0xfc, //
                            0x00, 0x04, 0x00, 0x01, 0x00, 0x1e, 0xa1, 0xa1, 0xa1, 0xa1,
                            0x00, 0x04, 0x00, 0x02, 0x00, 0x1f, 0xb1, 0xb1, 0xb1, 0xb1};
// Without timestamps the entry header is four octets, call number then length; with them it is
// six, length first, then call number and stamp. So this datagram is 8 + 2 * (4 + 4) = 24 octets
// and the one above 8 + 2 * (6 + 4) = 28. Both headers carry 1020 as 0x03fc and differ in the flag
// octet alone.
const bytes kPlain = {0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x03, 0xfc, //
                      0x00, 0x01, 0x00, 0x04, 0xa1, 0xa1, 0xa1, 0xa1, //
                      0x00, 0x02, 0x00, 0x04, 0xb1, 0xb1, 0xb1, 0xb1};

// Builds the two-call datagram with the library's writers, into a buffer larger than either form
// needs. The result is cut to what was written, so comparing vectors checks the length as well as
// the octets.
bytes encode_example(bool timestamped) {
    bytes out(64);
    size_t used = 0;
    EXPECT_TRUE(iax::write_trunk_header(out.data(), out.size(), {timestamped, 1020}));
    // The header writer returns a bool, not a count, so its size is added by hand; the entry
    // writer below returns the octets it used.
    used += iax::kMetaHeaderSize;
    const trunk_entry entries[] = {{1, 30, kMediaA, sizeof kMediaA},
                                   {2, 31, kMediaB, sizeof kMediaB}};
    for (const trunk_entry &e : entries) {
        // Each entry is offered just the room that is left, which is how a caller packs entries
        // behind one another.
        size_t n = iax::write_trunk_entry(out.data() + used, out.size() - used, timestamped, e);
        EXPECT_EQ(n, iax::trunk_entry_size(timestamped, e.len));
        used += n;
    }
    out.resize(used);
    return out;
}

// What one datagram decoded to. The entries' media pointers refer to the datagram's own storage,
// so the buffer given to decode must outlive this struct.
struct decoded {
    iax::meta_read kind = iax::meta_read::too_short;
    trunk_header header;
    std::vector<trunk_entry> entries;
    bool truncated = false;
};

// Runs a datagram through the header reader and then the entry reader until it stops. When the
// header is refused, the entries stay empty and truncated stays false, which the table of
// malformed datagrams relies on.
decoded decode(const bytes &d) {
    decoded out;
    out.kind = iax::read_trunk_header(d.data(), d.size(), &out.header);
    if (out.kind != iax::meta_read::trunk)
        return out;
    // Reached after the header was accepted: for a 7-octet datagram the subtraction would wrap to
    // a huge size.
    iax::trunk_reader reader(d.data() + iax::kMetaHeaderSize, d.size() - iax::kMetaHeaderSize,
                             out.header.timestamped);
    trunk_entry e;
    for (;;) {
        trunk_step step = reader.next(&e);
        if (step == trunk_step::entry) {
            out.entries.push_back(e);
            continue;
        }
        // Both remaining steps end the loop; the entries collected before a truncated one are
        // kept.
        out.truncated = step == trunk_step::truncated;
        return out;
    }
}

TEST(TrunkFrame, WorkedExampleEncodesByteForByte) {
    EXPECT_EQ(encode_example(true), kTimestamped);
    EXPECT_EQ(encode_example(false), kPlain);
}

TEST(TrunkFrame, WorkedExampleDecodes) {
    for (bool timestamped : {true, false}) {
        SCOPED_TRACE(timestamped ? "flag 1" : "flag 0");
        const bytes &d = timestamped ? kTimestamped : kPlain;
        decoded got = decode(d);
        // Fatal checks here and on the counts below stop the test before it indexes entries that
        // were not decoded.
        ASSERT_EQ(got.kind, iax::meta_read::trunk);
        EXPECT_EQ(got.header.timestamped, timestamped);
        EXPECT_EQ(got.header.ts, 1020u);
        ASSERT_EQ(got.entries.size(), 2u);
        EXPECT_FALSE(got.truncated);
        const uint8_t *media[] = {kMediaA, kMediaB};
        for (size_t i = 0; i < 2; ++i) {
            EXPECT_EQ(got.entries[i].callno, i + 1);
            // A plain entry carries no stamp, so the reader is expected to report 0 for it rather
            // than leave an old value.
            EXPECT_EQ(got.entries[i].ts, timestamped ? 30 + i : 0);
            ASSERT_EQ(got.entries[i].len, 4u);
            EXPECT_EQ(bytes(got.entries[i].media, got.entries[i].media + 4),
                      bytes(media[i], media[i] + 4));
            // The media points into the datagram itself.
            EXPECT_GE(got.entries[i].media, d.data());
            // Together with the lower bound, this shows that all four octets lie inside the
            // datagram, so the reader made no copy.
            EXPECT_LE(got.entries[i].media + 4, d.data() + d.size());
        }
    }
}

// The example decodes at compile time too: the reader reads nothing it was
// not given (a constant evaluation refuses any read out of bounds).
constexpr bool example_decodes_at_compile_time() {
    // The flag 1 form of the first entry, plus one stray octet. The reader gets 19 - 8 = 11
    // octets, takes 10 for the entry, and must call the last one the end, not a truncated entry.
    const uint8_t d[] = {0, 0, 1, 1, 0, 0, 3, 0xfc, 0, 4, 0, 1, 0, 0x1e, 0xa1, 0xa1, 0xa1, 0xa1, 0};
    trunk_header h;
    if (iax::read_trunk_header(d, sizeof d, &h) != iax::meta_read::trunk)
        return false;
    iax::trunk_reader r(d + 8, sizeof d - 8, h.timestamped);
    trunk_entry e;
    // The operands run left to right: the first next() fills e, its fields are checked, and then
    // the second next() is called.
    return r.next(&e) == trunk_step::entry && e.callno == 1 && e.ts == 30 && e.len == 4 &&
           r.next(&e) == trunk_step::end;
}
static_assert(example_decodes_at_compile_time());

TEST(TrunkFrame, MalformedDatagramsAreReadNoFurtherThanTheyReach) {
    // One row of the table: a datagram and what decode must make of it. callnos and lengths run in
    // parallel, one element for each entry kept.
    struct Case {
        const char *what;
        bytes datagram;
        iax::meta_read kind;
        std::vector<uint16_t> callnos; // of the entries kept
        std::vector<size_t> lengths;
        bool truncated;
    };
    // In the first row call 2 claims 5 octets where 3 are left, so call 1 alone is kept and
    // truncated is set. In the leftover row 5 octets remain, one short of a timestamped entry
    // header, and that is a plain end. Flag 0xfe has its lowest bit clear, so 0, 3, 0, 2 reads as
    // call 3 with 2 octets. Call number 0x8005 without its top bit is 5.
    const Case cases[] = {
        {"length past the end keeps the entries before it",
         {0, 0, 1, 0, 0, 0, 0, 9, 0, 1, 0, 1, 0xaa, 0, 2, 0, 5, 1, 2, 3},
         iax::meta_read::trunk,
         {1},
         {1},
         true},
        {"length 0 is an entry without media",
         {0, 0, 1, 1, 0, 0, 0, 9, 0, 0, 0, 7, 0, 5, 0, 1, 0, 8, 0, 6, 0x55},
         iax::meta_read::trunk,
         {7, 8},
         {0, 1},
         false},
        {"a 7-octet datagram", {0, 0, 1, 1, 0, 0, 0}, iax::meta_read::too_short, {}, {}, false},
        {"meta command 2",
         {0, 0, 2, 1, 0, 0, 0, 9, 0, 1, 0, 1, 0, 5},
         iax::meta_read::not_trunk,
         {},
         {},
         false},
        {"a first word other than 0",
         {0x2a, 0, 1, 1, 0, 0, 0, 9, 0, 0, 0, 7, 0, 1},
         iax::meta_read::not_trunk,
         {},
         {},
         false},
        {"flag byte 0xfe: reserved bits ignored, no timestamps",
         {0, 0, 1, 0xfe, 0, 0, 0, 9, 0, 3, 0, 2, 0x10, 0x11},
         iax::meta_read::trunk,
         {3},
         {2},
         false},
        {"R set on a call number is ignored",
         {0, 0, 1, 1, 0, 0, 0, 9, 0, 1, 0x80, 0x05, 0, 5, 0x42},
         iax::meta_read::trunk,
         {5},
         {1},
         false},
        {"leftover shorter than an entry header is ignored",
         {0, 0, 1, 1, 0, 0, 0, 9, 0, 1, 0, 4, 0, 5, 0x42, 0, 1, 0, 4, 0},
         iax::meta_read::trunk,
         {4},
         {1},
         false},
        {"a header alone holds no entry",
         {0, 0, 1, 0, 0, 0, 0, 9},
         iax::meta_read::trunk,
         {},
         {},
         false},
    };
    for (const Case &c : cases) {
        // Names the row in a failure message, since all rows share the same checks.
        SCOPED_TRACE(c.what);
        // An exact-size copy: a read past it is caught by the sanitizers.
        decoded got = decode(c.datagram);
        EXPECT_EQ(got.kind, c.kind);
        // The sizes must agree before the loop indexes both lists.
        ASSERT_EQ(got.entries.size(), c.callnos.size());
        for (size_t i = 0; i < c.callnos.size(); ++i) {
            EXPECT_EQ(got.entries[i].callno, c.callnos[i]);
            EXPECT_EQ(got.entries[i].len, c.lengths[i]);
        }
        EXPECT_EQ(got.truncated, c.truncated);
    }
}

// Fills a datagram to its last octet with 300 entries and reads it back. That is 8 + 300 * 26 =
// 7808 octets with timestamps and 8 + 300 * 24 = 7208 without. More than 256 entries means a call
// number cut to one octet would show.
TEST(TrunkFrame, ThreeHundredEntriesRoundTrip) {
    for (bool timestamped : {true, false}) {
        bytes d(iax::kMetaHeaderSize + 300 * iax::trunk_entry_size(timestamped, 20));
        ASSERT_TRUE(iax::write_trunk_header(d.data(), d.size(), {timestamped, 0xdeadbeef}));
        size_t used = iax::kMetaHeaderSize;
        // Reused for all the entries, so the check of media[19] below holds only if the writer
        // copied the octets into the datagram.
        uint8_t media[20];
        for (int i = 0; i < 300; ++i) {
            for (uint8_t &b : media)
                b = static_cast<uint8_t>(i);
            trunk_entry e{static_cast<uint16_t>(i + 1), static_cast<uint16_t>(i * 20), media, 20};
            used += iax::write_trunk_entry(d.data() + used, d.size() - used, timestamped, e);
        }
        // Equality shows that the size formula matches what was written; a refused entry would
        // have added 0 and left the sum short.
        ASSERT_EQ(used, d.size());
        decoded got = decode(d);
        ASSERT_EQ(got.entries.size(), 300u);
        for (int i = 0; i < 300; ++i) {
            EXPECT_EQ(got.entries[i].callno, i + 1);
            EXPECT_EQ(got.entries[i].ts, timestamped ? i * 20 : 0);
            // The fill repeats after 256 entries (entry 256 holds 0 again), hence the same cast on
            // the expected side.
            EXPECT_EQ(got.entries[i].media[19], static_cast<uint8_t>(i));
        }
    }
}

// Tries each writer just below the room it needs, then at an exact fit.
TEST(TrunkFrame, WritersRefuseWhatDoesNotFit) {
    uint8_t out[16] = {};
    EXPECT_FALSE(iax::write_trunk_header(out, 7, {}));
    trunk_entry e{1, 0, kMediaA, 4};
    // A timestamped entry with 4 octets of media needs 6 + 4 = 10, so 9 is one short; the plain
    // form on the next line needs 4 + 4 = 8 and fits exactly.
    EXPECT_EQ(iax::write_trunk_entry(out, 9, true, e), 0u);
    EXPECT_EQ(iax::write_trunk_entry(out, 8, false, e), 8u);
    // The call number is cut to 15 bits: a set R bit never goes out.
    e.callno = 0xffff;
    ASSERT_EQ(iax::write_trunk_entry(out, 16, false, e), 8u);
    // 0xffff cut to 15 bits is 0x7fff, and the high octet goes out first.
    EXPECT_EQ(out[0], 0x7f);
    std::vector<uint8_t> big(iax::kTrunkMaxMedia + 1);
    // The buffer has 8 octets beyond the media while the entry header takes 6, so the refusal can
    // come only from the media limit, not from lack of room.
    std::vector<uint8_t> room(big.size() + 8);
    EXPECT_EQ(
        iax::write_trunk_entry(room.data(), room.size(), true, {1, 0, big.data(), big.size()}), 0u);
}

} // namespace
