// Voice codecs iaxphone speaks: their names, IAX2 format bits and G.711
// conversion. 20 ms of 8 kHz audio is one voice frame.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include <iaxkit/wire.h>

namespace iaxphone {

inline constexpr int kSampleRate = 8000;
inline constexpr int kFrameMs = 20;
inline constexpr int kFrameSamples = kSampleRate * kFrameMs / 1000;

struct Codec {
    std::string_view name;
    uint32_t format;      // IAX2 media format bit
    int bytes_per_sample; // on the wire
    std::string_view description;
};

inline constexpr Codec kCodecs[] = {
    {"ulaw", IAX_FORMAT_ULAW, 1, "G.711 mu-law, 64 kbit/s"},
    {"alaw", IAX_FORMAT_ALAW, 1, "G.711 A-law, 64 kbit/s"},
    {"slin", IAX_FORMAT_SLINEAR, 2, "16-bit signed linear, 128 kbit/s"},
};

// Every format iaxphone can send and receive, as a capability mask.
constexpr uint32_t all_formats() {
    uint32_t mask = 0;
    for (const Codec &c : kCodecs)
        mask |= c.format;
    return mask;
}

const Codec *codec_by_name(std::string_view name);
const Codec *codec_by_format(uint32_t format);

// Encodes samples into wire bytes (appended to out).
void encode(const Codec &codec, std::span<const int16_t> samples, std::vector<uint8_t> &out);
// Decodes wire bytes into samples (appended to out); a trailing odd byte of
// 16-bit linear audio is ignored.
void decode(const Codec &codec, std::span<const uint8_t> bytes, std::vector<int16_t> &out);

} // namespace iaxphone
