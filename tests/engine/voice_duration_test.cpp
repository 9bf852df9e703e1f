// Voice durations by format, and the Speex frame walk.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "engine/voice_duration.h"
#include "inbound_fixture.h"

namespace inbound_test {
namespace {

using iax::read_bits_at;
using iax::speex_get_samples;
using iax::voice_duration_ms;

// Packs (value, width) fields into bytes, most significant bit first.
Bytes bits(std::initializer_list<std::pair<unsigned, int>> fields) {
    Bytes out;
    int pos = 0;
    for (auto [value, width] : fields) {
        for (int i = width - 1; i >= 0; --i, ++pos) {
            if (pos / 8 >= static_cast<int>(out.size()))
                out.push_back(0);
            if (i < 32 && ((value >> i) & 1))
                out[pos / 8] |= uint8_t(0x80 >> (pos % 8));
        }
    }
    return out;
}

struct DurationCase {
    int format;
    int len;
    int ms;
};

TEST(InboundDuration, TableByFormatAndLength) {
    const DurationCase cases[] = {
        {0x4, 160, 20},  {0x8, 160, 20}, {0x2, 33, 20},   {0x2, 65, 20},  {0x2, 66, 40},
        {0x400, 50, 30}, {0x100, 10, 0}, {0x100, 20, 20}, {0x1, 1, 30},   {0x1, 500, 30},
        {0x40, 320, 20}, {0x10, 80, 20}, {0x20, 40, 10},  {0x800, 99, 0}, {0x4, 0, 20},
        {0x400, 0, 30},  {0x80, 7, 22},
    };
    // Each case asked twice running and again after every other one: the
    // answer a call's steady frames reuse is never another format's or
    // another length's.
    for (int round = 0; round < 2; ++round)
        for (const auto &c : cases) {
            Bytes payload(static_cast<size_t>(c.len), 0);
            for (int again = 0; again < 2; ++again)
                EXPECT_EQ(voice_duration_ms(c.format, payload.data(), c.len), c.ms)
                    << "format " << c.format << " len " << c.len;
        }
}

TEST(InboundDuration, Lpc10ReadsBitZeroOfByteSevenOnly) {
    Bytes p(8, 0);
    EXPECT_EQ(voice_duration_ms(0x80, p.data(), 8), 22);
    p[7] = 0x01;
    EXPECT_EQ(voice_duration_ms(0x80, p.data(), 8), 23);
    p[7] = 0xFE;
    EXPECT_EQ(voice_duration_ms(0x80, p.data(), 8), 22);
    // Shorter than 8 bytes: byte 7 is not there and is not read (a sanitizer
    // build catches a read of the heap copy's end).
    std::vector<uint8_t> shortp(3, 0xFF);
    EXPECT_EQ(voice_duration_ms(0x80, shortp.data(), 3), 22);
    // Two or more frames: 22.5 ms each, whatever their bits.
    for (auto [len, ms] : {std::pair{14, 45}, {15, 45}, {21, 67}, {28, 90}}) {
        Bytes frames(static_cast<size_t>(len), 0xFF);
        EXPECT_EQ(voice_duration_ms(0x80, frames.data(), len), ms) << len;
    }
}

TEST(InboundSpeex, ReadBitsStraddlesBytesAndStopsAtTheEnd) {
    const uint8_t d[] = {0xA5, 0x3C};
    EXPECT_EQ(read_bits_at(d, 2, 4, 0), 0xAu);
    EXPECT_EQ(read_bits_at(d, 2, 8, 4), 0x53u);
    EXPECT_EQ(read_bits_at(d, 2, 3, 14), 0u); // bits 14, 15 are 0; bit 16 is beyond
    EXPECT_EQ(read_bits_at(d, 1, 8, 4), 0x50u);
}

TEST(InboundSpeex, NarrowbandFrameThenTerminator) {
    // Sub-mode 3 is 160 bits including its 5 mode bits; then control 15.
    Bytes p(21, 0);
    p[0] = 3 << 3;     // 0 (no wideband) + 0011
    p[20] = 0x0F << 3; // at bit 160: 0 1111
    DebugCapture log;
    EXPECT_EQ(speex_get_samples(p.data(), static_cast<int>(p.size())), 160);
    EXPECT_EQ(voice_duration_ms(0x200, p.data(), static_cast<int>(p.size())), 20);
    auto t = log.text();
    EXPECT_TRUE(contains(t, "speex_get_samples(21)\n"));
    EXPECT_TRUE(contains(t, "\tSUBMODE 3 160 bits\n"));
    EXPECT_TRUE(contains(t, "\tTERMINATOR\n"));
    EXPECT_TRUE(contains(t, "\tSAMPLES: 160\n"));
}

TEST(InboundSpeex, ThreeWidebandLayersInARowAreCorrupt) {
    // 1 + sub-mode 1 (36 bits), then 1 + sub-mode 1 again, then a third 1.
    Bytes p = bits({{1, 1}, {1, 3}, {0, 32}, {1, 1}, {1, 3}, {0, 32}, {1, 1}, {0, 40}});
    DebugCapture log;
    EXPECT_EQ(speex_get_samples(p.data(), static_cast<int>(p.size())), 0);
    auto t = log.text();
    EXPECT_TRUE(
        contains(t, "in skip_wideband_layers: \tCORRUPT too many wideband streams in a row\n"));
    EXPECT_TRUE(contains(t, "\tERROR reading wideband frames\n"));
}

TEST(InboundSpeex, WalkEndsOnEveryInput) {
    // Sub-mode 0 frames have size 0 in the table; each counts as a frame of
    // 160 samples stepped over by its 5 control bits, so the walk moves on.
    Bytes zeros(5, 0);
    EXPECT_EQ(speex_get_samples(zeros.data(), 5), 160 * 8);
    // In-band and user-band fields cut off by the payload's end.
    Bytes inband = bits({{0, 1}, {14, 4}});
    EXPECT_EQ(speex_get_samples(inband.data(), static_cast<int>(inband.size())), 0);
    Bytes userband = bits({{0, 1}, {13, 4}, {31, 5}});
    EXPECT_EQ(speex_get_samples(userband.data(), static_cast<int>(userband.size())), 0);
    // Unknown sub-mode stops the walk with what was counted.
    Bytes unknown = bits({{0, 1}, {1, 4}, {0, 38}, {0, 1}, {9, 4}});
    EXPECT_EQ(speex_get_samples(unknown.data(), static_cast<int>(unknown.size())), 160);
    // Random payloads of every small length: the walk returns, reads
    // nothing beyond the payload (sanitizers watch the exact-size copies)
    // and never counts more frames than the bits allow.
    std::mt19937 rng(7);
    for (int len = 0; len < 64; ++len) {
        for (int round = 0; round < 50; ++round) {
            std::vector<uint8_t> p(static_cast<size_t>(len));
            for (auto &b : p)
                b = static_cast<uint8_t>(rng());
            int samples = speex_get_samples(p.data(), len);
            EXPECT_GE(samples, 0);
            EXPECT_LE(samples, 160 * (len * 8 / 5 + 1));
        }
    }
}

} // namespace
} // namespace inbound_test
