// Delivery scheduling of received events.
#pragma once
#include <cstdint>
#include <sys/time.h>

#include <iaxkit/iaxkit.h>

#include "engine/event.h"

namespace iax {

// Queues `event` (its session is live) in the session's jitter buffer, or
// in the scheduler with the jitter buffer off; drops it when neither takes it.
void schedule_delivery(event_ptr &&event, uint32_t ts, const struct timeval &now);

// While the event loop reads a datagram (between read_slot_open and
// read_slot_close), the first event that is due at once, with nothing due in
// the scheduler queue ahead of it, is held for that same call to hand out
// instead of taking a trip through the queue. read_slot_close returns it
// (or null), tells whether the read put an event in a jitter buffer, and
// ends the read.
namespace detail {
// The one event the current read may hand out itself.
struct read_slot {
    bool open = false;
    bool fed_jitter_buffer = false;
    iax_event *event = nullptr; // owned
};
extern read_slot g_read_slot; // through read_slot_open and _close only
} // namespace detail
inline void read_slot_open() {
    detail::g_read_slot.open = true;
}
inline event_ptr read_slot_close(bool *fed_jitter_buffer) {
    event_ptr event(detail::g_read_slot.event);
    *fed_jitter_buffer = detail::g_read_slot.fed_jitter_buffer;
    detail::g_read_slot = {};
    return event;
}

} // namespace iax
