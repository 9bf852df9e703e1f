#include "codec.h"

#include <cmath>

#include <spandsp.h>

namespace iaxphone {

const Codec *codec_by_name(std::string_view name) {
    for (const Codec &c : kCodecs)
        if (c.name == name)
            return &c;
    return nullptr;
}

const Codec *codec_by_format(uint32_t format) {
    for (const Codec &c : kCodecs)
        if (c.format == format)
            return &c;
    return nullptr;
}

// 16-bit linear audio travels in network byte order, as other IAX2 endpoints
// send it.
void encode(const Codec &codec, std::span<const int16_t> samples, std::vector<uint8_t> &out) {
    out.reserve(out.size() + samples.size() * codec.bytes_per_sample);
    for (int16_t s : samples) {
        if (codec.format == IAX_FORMAT_ULAW) {
            out.push_back(linear_to_ulaw(s));
        } else if (codec.format == IAX_FORMAT_ALAW) {
            out.push_back(linear_to_alaw(s));
        } else {
            auto u = static_cast<uint16_t>(s);
            out.push_back(static_cast<uint8_t>(u >> 8));
            out.push_back(static_cast<uint8_t>(u & 0xff));
        }
    }
}

void decode(const Codec &codec, std::span<const uint8_t> bytes, std::vector<int16_t> &out) {
    if (codec.bytes_per_sample == 2) {
        for (size_t i = 0; i + 1 < bytes.size(); i += 2)
            out.push_back(static_cast<int16_t>((bytes[i] << 8) | bytes[i + 1]));
        return;
    }
    for (uint8_t b : bytes)
        out.push_back(codec.format == IAX_FORMAT_ULAW ? ulaw_to_linear(b) : alaw_to_linear(b));
}

} // namespace iaxphone
