// Event records: one block each, record and payload together. Blocks are
// recycled through a small capped free list.
#pragma once
#include <cstdint>

#include <iaxkit/iaxkit.h>

namespace iax {

// For a full frame: record + payload_len, zero-filled, kind -1, session and
// ts set. Null (with "Out of memory\n" in the debug log under
// `function`) when memory is short.
iax_event *event_new_full(iax_session *session, uint32_t ts, int payload_len,
                          const char *function = "iax_header_to_event");

// For a mini or video mini frame: record + payload, not zero-filled; kind,
// session, subclass, datalen, data and ts set. Null with "Out of memory\n"
// (under `function`) when memory is short.
iax_event *event_new_media(int kind, iax_session *session, int subclass, const uint8_t *payload,
                           int payload_len, uint32_t ts, const char *function);

// Made without a frame (IAX_EV_TIMEOUT, gap voice): the record alone,
// zero-filled, kind and session set. Null without a message.
iax_event *event_new_bare(int kind, iax_session *session);

// The IAX_EV_NULL record, zero-filled: one record the library owns, so that
// saying "nothing happened" allocates nothing. Releasing it does nothing.
iax_event *event_null();

// Releases an event without destroying any session: its block goes back to
// the free list, or to the allocator when the list is full or the block is
// not of the common size.
void event_release(iax_event *event);

// Frees the blocks on the free list (library reset).
void event_pool_clear();

// True while the event's session is live and is still the session the event
// was made for (a record freed and reused for a new session does not count).
// Every event carries the serial of its session for this check.
bool event_session_live(const iax_event *event);

} // namespace iax
