// Delivery scheduling of received events and voice durations.
#pragma once
#include <cstdint>
#include <sys/time.h>

#include <iaxkit/iaxkit.h>

#include "engine/event.h"

namespace iax {

// Queues `event` (its session is live) in the session's jitter buffer, or
// in the scheduler with the jitter buffer off; drops it when neither takes it.
void schedule_delivery(event_ptr &&event, uint32_t ts, const struct timeval &now);

// While the event loop reads a datagram (between hand_over_open and
// hand_over_close), the first event that is due at once, with nothing due in
// the scheduler queue ahead of it, is held for that same call to hand out
// instead of taking a trip through the queue. hand_over_close returns it
// (or null), tells whether the read put an event in a jitter buffer, and
// ends the read.
namespace detail {
// The one event the current read may hand out itself.
struct hand_over_slot {
    bool open = false;
    bool fed_jitter_buffer = false;
    iax_event *event = nullptr; // owned
};
extern hand_over_slot g_hand_over; // through hand_over_open and _close only
} // namespace detail
inline void hand_over_open() {
    detail::g_hand_over.open = true;
}
inline event_ptr hand_over_close(bool *fed_jitter_buffer) {
    event_ptr event(detail::g_hand_over.event);
    *fed_jitter_buffer = detail::g_hand_over.fed_jitter_buffer;
    detail::g_hand_over = {};
    return event;
}

// Rebuilds a timestamp made of the last stamp's high half and a received low
// half. More than 50 s from the last stamp, the low half has wrapped (forward,
// or back for a late frame), and the stamp moves into the neighbouring
// 65,536 ms span. Inline for the common case, a stamp close to the last one.
uint32_t unwrap_timestamp_far(uint32_t ts, uint32_t last);
inline uint32_t unwrap_timestamp(uint32_t ts, uint32_t last) {
    if ((ts & 0xFFFF0000u) != (last & 0xFFFF0000u))
        return ts;
    const int32_t d = static_cast<int32_t>(ts - last);
    if (d >= -50000 && d <= 50000)
        return ts;
    return unwrap_timestamp_far(ts, last);
}

// Milliseconds of sound in a voice payload of `len` bytes in `format`. An
// empty payload counts one frame: 30 ms for iLBC, 20 ms for the others.
int voice_duration_ms(int format, const uint8_t *data, int len);

// Audio samples in a Speex payload of `len` bytes: walks its frames. Ends on
// every input and never reads beyond the payload.
int speex_get_samples(const uint8_t *data, int len);

// The `count` bits (1 to 8) at bit position `pos` of `data` (bit 0 is the
// most significant bit of byte 0). Bits at or beyond `len` bytes read as 0.
unsigned read_bits_at(const uint8_t *data, int len, int count, int pos);

} // namespace iax
