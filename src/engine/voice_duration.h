// How long a voice payload sounds, by its format: what the jitter buffer is
// told of each voice frame it queues.
#pragma once
#include <cstdint>

#include <iaxkit/iaxkit.h>

namespace iax {

// What an empty payload of `format` counts for: one frame, 30 ms for iLBC,
// 20 ms for the others. A gap the jitter buffer conceals lasts that long;
// inline, as every frame played asks it.
constexpr int empty_voice_duration_ms(int format) {
    return format == IAX_FORMAT_ILBC ? 30 : 20;
}

// Milliseconds of sound in a voice payload of `len` bytes in `format` (an
// empty one counts as empty_voice_duration_ms says).
int voice_duration_ms(int format, const uint8_t *data, int len);

// Audio samples in a Speex payload of `len` bytes: walks its frames. Ends on
// every input and never reads beyond the payload.
int speex_get_samples(const uint8_t *data, int len);

// The `count` bits (1 to 8) at bit position `pos` of `data` (bit 0 is the
// most significant bit of byte 0). Bits at or beyond `len` bytes read as 0.
unsigned read_bits_at(const uint8_t *data, int len, int count, int pos);

} // namespace iax
