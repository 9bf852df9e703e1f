// Delivery scheduling of received events.
#pragma once
#include <cstdint>
#include <sys/time.h>

#include <iaxkit/iaxkit.h>

#include "engine/event.h"
#include "engine/sched.h"
#include "engine/session.h"
#include "engine/state.h"

namespace iax {

// Queues `event` (its session is live) in the session's jitter buffer, or
// in the scheduler with the jitter buffer off; drops it when neither takes it.
void schedule_delivery(event_ptr &&event, uint32_t ts, const struct timeval &now);

// Queues media (voice, video that does not bypass the buffer, comfort
// noise) of a session whose media goes through its jitter buffer: what
// schedule_delivery does with it, for callers that know this already. Out
// of line: with the buffer off, delivery is a few instructions.
__attribute__((noinline)) void schedule_into_jitter_buffer(event_ptr &&event, uint32_t ts,
                                                           const struct timeval &now);

// True when the session's media goes through its jitter buffer.
inline bool delivery_uses_jitter_buffer(const iax_session *s) {
    return state().jitterbuffer_enabled && s->jb;
}

// A voice payload of a live session whose media goes through its jitter
// buffer: `len` bytes in format `subclass` with the full stamp `ts` (a mini
// frame's, or a trunk entry's), queued there as schedule_delivery queues
// its IAX_EV_VOICE event, but without ever being made an event until it
// plays. False, with "Out of memory\n" in the debug log under `function`,
// when memory is short.
bool schedule_voice_into_jitter_buffer(iax_session *s, int subclass, const uint8_t *payload,
                                       int len, uint32_t ts, const struct timeval &now,
                                       const char *function);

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
    bool as_is = false;         // the event needs no hand-out step
    iax_event *event = nullptr; // owned
};
extern read_slot g_read_slot; // through read_slot_open and _close only
} // namespace detail
inline void read_slot_open() {
    detail::g_read_slot.open = true;
}
// Media that skips the jitter buffer, of a session this very read found
// live and visible: when the read's slot is free and nothing in the
// scheduler is due before it, it becomes the event the read hands out, as
// it is (media needs no hand-out work, and nothing between here and the
// hand-out ends a session). Otherwise false, and `event` is still the
// caller's, for the usual delivery.
inline bool read_slot_take_media(event_ptr &event, const struct timeval &now) {
    detail::read_slot &slot = detail::g_read_slot;
    if (!slot.open || slot.event || sched_due_at(now))
        return false;
    slot.event = event.release();
    slot.as_is = true;
    return true;
}
// The event read_slot_take_media took, which ends the read; null when it
// took none.
inline iax_event *read_slot_take_as_is() {
    detail::read_slot &slot = detail::g_read_slot;
    if (!slot.as_is)
        return nullptr;
    iax_event *event = slot.event;
    slot = {};
    return event;
}
// True while nothing has reached the open slot (a read that failed, say).
inline bool read_slot_untouched() {
    return !detail::g_read_slot.event && !detail::g_read_slot.fed_jitter_buffer;
}
// Ends a read whose slot is untouched.
inline void read_slot_discard() {
    detail::g_read_slot.open = false;
}
inline event_ptr read_slot_close(bool *fed_jitter_buffer) {
    event_ptr event(detail::g_read_slot.event);
    *fed_jitter_buffer = detail::g_read_slot.fed_jitter_buffer;
    detail::g_read_slot = {};
    return event;
}

} // namespace iax
