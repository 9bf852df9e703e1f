// Delivery scheduling of received events and voice durations.
#pragma once
#include <cstdint>
#include <sys/time.h>

#include <iaxkit/iaxkit.h>

namespace iax {

// Takes ownership of `event` (its session is live) and queues it in the
// session's jitter buffer, or in the scheduler with the jitter buffer off.
// Always returns null.
iax_event *schedule_delivery(iax_event *event, uint32_t ts, const struct timeval &now);

// Rebuilds a timestamp whose low half may have wrapped (see unwrap rules).
uint32_t unwrap_timestamp(uint32_t ts, uint32_t last);

// Milliseconds of sound in a voice payload of `len` bytes in `format`.
int voice_duration_ms(int format, const uint8_t *data, int len);

} // namespace iax
