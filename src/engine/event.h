// Event records: one block each, record and payload together. Blocks are
// recycled through a small capped free list.
//
// Who owns an event is in its type. While the library holds one, an
// event_ptr owns it, and dropping it releases only its memory. Handing it to
// the application (hand_out_event) gives up the handle; from then on the
// event is the application's, and iax_event_free releases it. Only the
// hand-out step ends a session: it destroys the session of a HANGUP or
// REJECT before the application sees the event, and a dropped event was
// never handed out.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include <iaxkit/iaxkit.h>

#include "engine/memory.h"
#include "engine/session.h"

namespace iax {

// Releases an event without destroying any session: its block goes back to
// the free list, or to the allocator when the list is full or the block is
// not of the common size.
void event_release(iax_event *event);

struct event_releaser {
    void operator()(iax_event *event) const noexcept { event_release(event); }
};
// An event the library holds.
using event_ptr = std::unique_ptr<iax_event, event_releaser>;

// For a full frame: record + payload_len, zero-filled, kind -1, session and
// ts set. Null (with "Out of memory\n" in the debug log under
// `function`) when memory is short.
namespace detail {
// The makers behind the handles below (kept out of line, so the handles
// cost nothing over a plain pointer where they are made).
iax_event *event_make_full(iax_session *session, uint32_t ts, int payload_len,
                           const char *function);
iax_event *event_make_media(int kind, iax_session *session, int subclass, const uint8_t *payload,
                            int payload_len, uint32_t ts, const char *function);
iax_event *event_make_bare(int kind, iax_session *session);
} // namespace detail

inline event_ptr event_new_full(iax_session *session, uint32_t ts, int payload_len,
                                const char *function = "iax_header_to_event") {
    return event_ptr(detail::event_make_full(session, ts, payload_len, function));
}

namespace detail {
// Kept in front of the record so that the public layout stays as it is.
struct event_prefix {
    uint64_t session_serial; // (the cache's link while the block is kept)
    size_t room;             // payload bytes the block holds
    bool ies_clear;          // the record's elements are all zero (no full frame since)
    // Where an APPARENT ADDR element's data sits in the payload, and its
    // length (0: none). Cleared with the elements.
    uint8_t apparent_len;
    uint32_t apparent_at;
};
using event_block = prefixed_block<event_prefix, iax_event>;

// Room for the payload of the common media frames (20 ms of 16-bit linear
// audio is the largest) and of most signalling. An event that needs more is
// allocated for itself and never kept. The commonest frame (20 ms of G.711)
// and everything smaller take blocks of half that: a jitter buffer holds a
// few of them for every talking session.
inline constexpr size_t kSmallRoom = 160;
inline constexpr size_t kPooledRoom = 320;
// Enough to absorb the bursts of a busy loop without holding much memory.
inline constexpr int kPoolCap = 32;

// Blocks of the two common sizes, kept as they are released (event.cpp).
template <size_t Room>
using event_cache = block_cache<event_block::kOffset + sizeof(iax_event) + Room, kPoolCap>;
extern event_cache<kSmallRoom> g_small_pool;
extern event_cache<kPooledRoom> g_pool;

// A recycled block may still hold the elements of a full frame it last
// carried, whose pointers lead into a payload that is gone. Media blocks
// follow media blocks, so the clearing is rarely needed.
inline __attribute__((always_inline)) void clear_elements(event_prefix *prefix, iax_event *e) {
    if (!prefix->ies_clear) {
        std::memset(&e->ies, 0, sizeof e->ies);
        prefix->ies_clear = true;
        prefix->apparent_len = 0;
    }
}

// A media event in the block of `prefix` (`room` payload bytes at most
// what it holds): kind, session, subclass, datalen, data and ts set, and
// the elements cleared when a full frame's event used the block last.
inline __attribute__((always_inline)) iax_event *fill_media(event_prefix *prefix, int kind,
                                                            iax_session *session, int subclass,
                                                            const uint8_t *payload, size_t room,
                                                            uint32_t ts) {
    prefix->session_serial = session ? session->serial : 0;
    iax_event *e = event_block::record_of(prefix);
    e->kind = kind;
    e->session = session;
    e->subclass = subclass;
    e->datalen = static_cast<int32_t>(room);
    clear_elements(prefix, e);
    if (room)
        std::memcpy(e->data, payload, room);
    e->ts = ts;
    return e;
}
} // namespace detail

// For a mini or video mini frame: record + payload, not zero-filled; kind,
// session, subclass, datalen, data and ts set. Null with "Out of memory\n"
// (under `function`) when memory is short. A payload that a kept small
// block holds, which is most media, is made in line.
inline event_ptr event_new_media(int kind, iax_session *session, int subclass,
                                 const uint8_t *payload, int payload_len, uint32_t ts,
                                 const char *function) {
    if (payload_len > 0 && static_cast<size_t>(payload_len) <= detail::kSmallRoom)
        if (void *kept = detail::g_small_pool.take_kept())
            return event_ptr(detail::fill_media(static_cast<detail::event_prefix *>(kept), kind,
                                                session, subclass, payload,
                                                static_cast<size_t>(payload_len), ts));
    return event_ptr(
        detail::event_make_media(kind, session, subclass, payload, payload_len, ts, function));
}

// Made without a frame (IAX_EV_TIMEOUT, gap voice): the record alone,
// zero-filled, kind and session set. Null without a message.
inline event_ptr event_new_bare(int kind, iax_session *session) {
    return event_ptr(detail::event_make_bare(kind, session));
}

// The IAX_EV_NULL record, zero-filled: one record the library owns, so that
// saying "nothing happened" allocates nothing. Releasing it does nothing.
iax_event *event_null();

// Media waiting in a jitter buffer is held without its public record: a
// voice, video or comfort-noise event fills only its kind, subclass, stamp
// and payload, and the record's elements (most of its bytes) would wait
// unused for every queued frame of every talking session. The event is
// made again when the frame leaves the buffer.
//
// What the buffer holds for a media event of a live session (taken from
// `event`): a compact copy, or the event itself when memory for the copy is
// short, so that nothing is lost. Null only for a null event.
void *media_hold(event_ptr &&event);
// The same for a media payload that is not an event yet (a mini frame's
// voice): held compactly straight away. Null, with "Out of memory\n" in
// the debug log under `function`, when memory is short.
void *media_hold_payload(int kind, int subclass, const uint8_t *payload, int payload_len,
                         uint32_t ts, const char *function);
// The event again, of `session`, which must be the live session it was
// held for; null (with "Out of memory\n" in the debug log) when memory for
// the record is short. `held` is consumed either way.
event_ptr media_unhold(void *held, iax_session *session);
// Releases what media_hold gave without making an event.
void media_drop(void *held);

// Remembers where the APPARENT ADDR element's data of the event's frame
// lies in its payload (`len` octets at `data`, which must lie inside it).
void event_note_apparent_addr(iax_event *event, const uint8_t *data, uint8_t len);
// The data of that element and its length, 0 when the event has none.
std::size_t event_apparent_addr(const iax_event *event, const uint8_t **data);

// Frees the blocks on the free list (library reset).
void event_pool_clear();

// True while the event's session is live and is still the session the event
// was made for (a record freed and reused for a new session does not count).
// Every event carries the serial of its session for this check.
bool event_session_live(const iax_event *event);

} // namespace iax
