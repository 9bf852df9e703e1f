// How long a voice payload sounds: one row per voice format saying how its
// duration follows from its length, and the walk of a Speex payload's frames.
#include "engine/voice_duration.h"

#include <bit>
#include <climits>
#include <cstddef>
#include <iterator>

#include <iaxkit/iaxkit.h>

#include "engine/log.h"

namespace iax {
namespace {

// How a voice format's duration follows from its payload length n (bytes).
enum class duration_rule : uint8_t {
    fixed,        // `a` ms whatever n
    per_frame,    // (n / a) * b: whole frames of a bytes lasting b ms each
    bytes_per_ms, // (n * b) / a
    lpc10,        // 22 + bit 0 of byte 7 for one frame; 22.5 ms a 7-byte frame for more
    speex,        // counted frame by frame
};

struct voice_format_row {
    int format;
    duration_rule rule;
    int a;
    int b;
};

constexpr voice_format_row kVoiceFormats[] = {
    {IAX_FORMAT_G723_1, duration_rule::fixed, 30, 0},
    {IAX_FORMAT_GSM, duration_rule::per_frame, 33, 20}, // 160 samples a frame
    {IAX_FORMAT_ULAW, duration_rule::bytes_per_ms, 8, 1},
    {IAX_FORMAT_ALAW, duration_rule::bytes_per_ms, 8, 1},
    {IAX_FORMAT_G726, duration_rule::bytes_per_ms, 8, 2},
    {IAX_FORMAT_ADPCM, duration_rule::bytes_per_ms, 8, 2},
    {IAX_FORMAT_SLINEAR, duration_rule::bytes_per_ms, 16, 1},
    {IAX_FORMAT_LPC10, duration_rule::lpc10, 0, 0},
    {IAX_FORMAT_G729A, duration_rule::per_frame, 20, 20},
    {IAX_FORMAT_SPEEX, duration_rule::speex, 0, 0},
    {IAX_FORMAT_ILBC, duration_rule::per_frame, 50, 30}, // 240 samples a frame
};

// A voice frame names exactly one format: one bit, one row each.
constexpr bool voice_formats_keyed() {
    for (size_t i = 0; i < std::size(kVoiceFormats); ++i) {
        const int f = kVoiceFormats[i].format;
        if (f <= 0 || (f & (f - 1)) != 0)
            return false;
        for (size_t j = 0; j < i; ++j)
            if (kVoiceFormats[j].format == f)
                return false;
    }
    return true;
}
static_assert(voice_formats_keyed(), "one row per single-bit voice format");

constexpr int kLpc10FrameBytes = 7;

// Speex bit sizes (whole frame or layer including its mode bits; in-band
// sizes count only the data after marker and code).
constexpr int kSpeexWidebandSize[8] = {0, 36, 112, 192, 352, 0, 0, 0};
constexpr int kSpeexNarrowbandSize[9] = {0, 43, 119, 160, 220, 300, 364, 492, 79};
constexpr int kSpeexInbandSize[16] = {1, 1, 4, 4, 4, 4, 4, 4, 8, 8, 16, 16, 32, 32, 64, 64};
constexpr int kSpeexFrameSamples = 160;
// A narrowband sub-mode 0 frame carries no data beyond its control value;
// stepping over it by that much keeps the walk moving.
constexpr int kSpeexControlBits = 5;
constexpr int kSpeexMaxBytes = (INT_MAX - 1024) / 8;

// Steps `pos` over up to two wideband layers. False when the walk must stop.
bool skip_wideband_layers(const uint8_t *data, int len, int bits, int &pos) {
    int p = pos;
    for (int layer = 0; read_bits_at(data, len, 1, p) == 1; ++layer) {
        if (layer == 2) {
            IAX_LOG("skip_wideband_layers", "\tCORRUPT too many wideband streams in a row\n");
            IAX_LOG("speex_get_samples", "\tERROR reading wideband frames\n");
            return false;
        }
        p += kSpeexWidebandSize[read_bits_at(data, len, 3, p + 1)];
        if (bits - p < 5) {
            IAX_LOG("speex_get_samples", "\tERROR not enough bits left after wb\n");
            return false;
        }
    }
    pos = p;
    return true;
}

} // namespace

unsigned read_bits_at(const uint8_t *data, int len, int count, int pos) {
    unsigned value = 0;
    for (int i = 0; i < count; ++i) {
        int bit = pos + i;
        unsigned b = 0;
        if (bit >= 0 && bit / 8 < len)
            b = (data[bit / 8] >> (7 - bit % 8)) & 1u;
        value = (value << 1) | b;
    }
    return value;
}

int speex_get_samples(const uint8_t *data, int len) {
    IAX_LOG("speex_get_samples", "speex_get_samples(%d)\n", len);
    // Bit positions are ints: a payload beyond any datagram's size is walked
    // as far as they reach.
    if (len > kSpeexMaxBytes)
        len = kSpeexMaxBytes;
    const int bits = len > 0 ? len * 8 : 0;
    int pos = 0;
    int samples = 0;
    while (bits - pos > 4) {
        if (!skip_wideband_layers(data, len, bits, pos))
            break;
        int c = static_cast<int>(read_bits_at(data, len, 5, pos));
        IAX_LOG("speex_get_samples", "\tCONTROL: %d at %d\n", c, pos);
        if (c == 15) {
            IAX_LOG("speex_get_samples", "\tTERMINATOR\n");
            break;
        }
        if (c == 14) {
            int k = kSpeexInbandSize[read_bits_at(data, len, 4, pos + 5)];
            IAX_LOG("speex_get_samples", "\tIN-BAND %d bits\n", k);
            pos += 9 + k;
        } else if (c == 13) {
            int m = static_cast<int>(read_bits_at(data, len, 5, pos + 5));
            IAX_LOG("speex_get_samples", "\tUSER-BAND %d bytes\n", m);
            pos += 10 + 8 * m;
        } else if (c > 8) {
            IAX_LOG("speex_get_samples", "\tUNKNOWN sub-mode %d\n", c);
            break;
        } else {
            int s = kSpeexNarrowbandSize[c];
            IAX_LOG("speex_get_samples", "\tSUBMODE %d %d bits\n", c, s);
            samples += kSpeexFrameSamples;
            pos += s > 0 ? s : kSpeexControlBits;
        }
    }
    IAX_LOG("speex_get_samples", "\tSAMPLES: %d\n", samples);
    return samples;
}

namespace {

// The rows by the bit of their format: every voice frame asks, twice when a
// jitter buffer plays it, so the row is found at once instead of by a walk.
struct rows_by_bit {
    const voice_format_row *row[32] = {};
};
constexpr rows_by_bit index_rows() {
    rows_by_bit out{};
    for (const voice_format_row &r : kVoiceFormats)
        out.row[std::countr_zero(static_cast<unsigned>(r.format))] = &r;
    return out;
}
constexpr rows_by_bit kRowsByBit = index_rows();

const voice_format_row *row_of(int format) {
    const auto f = static_cast<unsigned>(format);
    if (f == 0 || (f & (f - 1)) != 0)
        return nullptr;
    return kRowsByBit.row[std::countr_zero(f)];
}

// The last answer for a format whose duration follows from the length
// alone: a call's frames keep one format and nearly always one length, so
// most frames cost a comparison instead of the row and its division.
struct length_answer {
    int format = 0;
    int len = 0; // 0: none (an empty payload never gets here)
    int ms = 0;
};
length_answer g_last_answer;

int remember(int format, int len, int ms) {
    g_last_answer = {format, len, ms};
    return ms;
}

} // namespace

int voice_duration_ms(int format, const uint8_t *data, int len) {
    if (len <= 0)
        return empty_voice_duration_ms(format);
    if (format == g_last_answer.format && len == g_last_answer.len)
        return g_last_answer.ms;
    if (const voice_format_row *found = row_of(format)) {
        const voice_format_row &row = *found;
        switch (row.rule) {
        case duration_rule::fixed:
            return remember(format, len, row.a);
        case duration_rule::per_frame:
            return remember(format, len, (len / row.a) * row.b);
        case duration_rule::bytes_per_ms:
            return remember(format, len,
                            static_cast<int>((static_cast<long long>(len) * row.b) / row.a));
        case duration_rule::lpc10:
            // Two or more 7-byte frames last 22.5 ms each: byte 7 is then a
            // bit of the second frame, not a length mark.
            if (len >= 2 * kLpc10FrameBytes)
                return (len / kLpc10FrameBytes) * 45 / 2;
            // A payload too short to hold byte 7 counts that bit as 0.
            return 22 + (len > 7 ? (data[7] & 1) : 0);
        case duration_rule::speex:
            return speex_get_samples(data, len) / 8;
        }
    }
    return 0;
}

} // namespace iax
