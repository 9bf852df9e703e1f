// Event records. Each event is one block: a small private prefix (the serial
// of its session and the payload room of the block), the record, then the
// payload. Blocks of the two common sizes are kept in small caches when they are
// released and are used again, so a steady stream of media allocates nothing.
#include "engine/event.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "engine/log.h"
#include "engine/memory.h"
#include "engine/session.h"

namespace iax {

// The cache's link takes the place of the serial only: room and ies_clear
// survive there.
detail::event_cache<detail::kSmallRoom> detail::g_small_pool;
detail::event_cache<detail::kPooledRoom> detail::g_pool;

namespace {

using detail::event_block;
using detail::event_prefix;
using detail::g_pool;
using detail::g_small_pool;
using detail::kPooledRoom;
using detail::kSmallRoom;

// The record that says "nothing happened": never allocated, never freed.
struct null_block {
    event_prefix prefix;
    iax_event record;
};
null_block g_null{};

static_assert(offsetof(null_block, record) == event_block::kOffset);
static_assert(offsetof(event_prefix, session_serial) == 0 &&
              sizeof(event_prefix::session_serial) >= sizeof(void *));

iax_event *record_of(event_prefix *prefix) {
    return event_block::record_of(prefix);
}

event_prefix *prefix_of(const iax_event *event) {
    return event_block::prefix_of(event);
}

inline __attribute__((always_inline)) iax_event *event_alloc(iax_session *session, size_t extra) {
    // A kept block keeps its room and whether its elements are clear.
    void *kept = extra <= kSmallRoom    ? g_small_pool.take_kept()
                 : extra <= kPooledRoom ? g_pool.take_kept()
                                        : nullptr;
    auto *prefix = static_cast<event_prefix *>(kept);
    if (!prefix) {
        const size_t room = extra <= kSmallRoom    ? kSmallRoom
                            : extra <= kPooledRoom ? kPooledRoom
                                                   : extra;
        prefix = event_block::allocate(room);
        if (!prefix)
            return nullptr;
        prefix->room = room;
        prefix->ies_clear = false;
    }
    prefix->session_serial = session ? session->serial : 0;
    return record_of(prefix);
}

size_t payload_room(int len) {
    return len > 0 ? static_cast<size_t>(len) : 0;
}

} // namespace

iax_event *detail::event_make_full(iax_session *session, uint32_t ts, int payload_len,
                                   const char *function) {
    size_t room = payload_room(payload_len);
    iax_event *e = event_alloc(session, room);
    if (!e) {
        IAX_LOG(function, "Out of memory\n");
        return nullptr;
    }
    std::memset(e, 0, sizeof(iax_event) + room);
    // The parse of the frame fills the elements.
    prefix_of(e)->ies_clear = false;
    prefix_of(e)->apparent_len = 0;
    e->kind = -1;
    e->session = session;
    e->ts = ts;
    return e;
}

iax_event *detail::event_make_media(int kind, iax_session *session, int subclass,
                                    const uint8_t *payload, int payload_len, uint32_t ts,
                                    const char *function) {
    size_t room = payload_room(payload_len);
    iax_event *e = event_alloc(session, room);
    if (!e) {
        IAX_LOG(function, "Out of memory\n");
        return nullptr;
    }
    return fill_media(prefix_of(e), kind, session, subclass, payload, room, ts);
}

iax_event *detail::event_make_bare(int kind, iax_session *session) {
    iax_event *e = event_alloc(session, 0);
    if (!e)
        return nullptr;
    std::memset(e, 0, sizeof(iax_event));
    prefix_of(e)->ies_clear = true;
    prefix_of(e)->apparent_len = 0;
    e->kind = kind;
    e->session = session;
    return e;
}

iax_event *event_null() {
    // Whatever an application wrote into the last one is gone. Cleared in
    // line, 16 bytes a store: a call of memset cost twice as much, and the
    // read that feeds a jitter buffer gives this record for every frame.
    typedef unsigned long long zero16 __attribute__((vector_size(16)));
    static_assert(sizeof g_null.record % sizeof(zero16) == 0);
    auto *at = reinterpret_cast<unsigned char *>(&g_null.record);
    const zero16 zero = {0, 0};
#pragma GCC unroll 32
    for (size_t i = 0; i < sizeof g_null.record; i += sizeof zero)
        std::memcpy(at + i, &zero, sizeof zero);
    g_null.record.kind = IAX_EV_NULL;
    return &g_null.record;
}

namespace {
// Inline in both releases: the application's iax_event_free of every frame.
inline __attribute__((always_inline)) void release_block(iax_event *event) {
    if (!event || event == &g_null.record)
        return;
    event_prefix *prefix = prefix_of(event);
    if (prefix->room == kSmallRoom)
        g_small_pool.give(prefix);
    else if (prefix->room == kPooledRoom)
        g_pool.give(prefix);
    else
        event_block::release(prefix);
}
} // namespace

void event_release(iax_event *event) {
    release_block(event);
}

namespace {

// A media frame while it waits in a jitter buffer: the event's fields that
// media fills, then the payload. Blocks of the events' two common payload
// sizes are kept for the next frame, as event blocks are.
struct media_header {
    int32_t kind; // (with subclass, the cache's link while the block is kept)
    int32_t subclass;
    uint32_t ts;
    int32_t datalen;
};
static_assert(sizeof(media_header) % alignof(void *) == 0 &&
              sizeof(media_header) >= sizeof(void *));
template <size_t Room>
using media_cache = block_cache<sizeof(media_header) + Room, detail::kPoolCap>;
media_cache<kSmallRoom> g_small_media;
media_cache<kPooledRoom> g_media;

// What a buffer holds is tagged in its low bit: set for a compact copy,
// clear for an event held whole. Both are blocks from the allocator, so
// the bit is free in either.
constexpr uintptr_t kCompactTag = 1;
static_assert(alignof(iax_event) > 1 && alignof(media_header) > 1);

media_header *compact_of(void *held) {
    const auto bits = reinterpret_cast<uintptr_t>(held);
    return bits & kCompactTag ? reinterpret_cast<media_header *>(bits & ~kCompactTag) : nullptr;
}

void *tagged(media_header *m) {
    return reinterpret_cast<void *>(reinterpret_cast<uintptr_t>(m) | kCompactTag);
}

uint8_t *media_payload(media_header *m) {
    return reinterpret_cast<uint8_t *>(m) + sizeof(media_header);
}

media_header *media_take(size_t len) {
    if (len <= kSmallRoom)
        return static_cast<media_header *>(g_small_media.take());
    if (len <= kPooledRoom)
        return static_cast<media_header *>(g_media.take());
    return static_cast<media_header *>(mem_malloc(sizeof(media_header) + len));
}

void media_give(media_header *m) {
    const size_t len = static_cast<size_t>(m->datalen);
    if (len <= kSmallRoom)
        g_small_media.give(m);
    else if (len <= kPooledRoom)
        g_media.give(m);
    else
        mem_free(m);
}

// Copies a payload of `len` bytes between blocks of the same size class:
// the whole room of a kept size when both blocks have it (a copy of fixed
// size, a few wide moves instead of a call), else the bytes themselves.
inline void copy_payload(uint8_t *to, const uint8_t *from, size_t len, size_t event_room) {
    if (len <= kSmallRoom && event_room >= kSmallRoom)
        std::memcpy(to, from, kSmallRoom);
    else if (len > kSmallRoom && len <= kPooledRoom && event_room >= kPooledRoom)
        std::memcpy(to, from, kPooledRoom);
    else if (len)
        std::memcpy(to, from, len);
}

} // namespace

namespace {

// A compact copy of a media frame's fields and payload, or null when memory
// is short.
media_header *media_copy(int kind, int subclass, const uint8_t *payload, int payload_len,
                         uint32_t ts) {
    const size_t len = payload_room(payload_len);
    media_header *m = media_take(len);
    if (!m)
        return nullptr;
    m->kind = kind;
    m->subclass = subclass;
    m->ts = ts;
    m->datalen = static_cast<int32_t>(len);
    if (len)
        std::memcpy(media_payload(m), payload, len);
    return m;
}

} // namespace

void *media_hold(event_ptr &&event) {
    if (!event)
        return nullptr;
    media_header *m =
        media_copy(event->kind, event->subclass, event->data, event->datalen, event->ts);
    if (!m)
        return event.release(); // whole, rather than lost
    return tagged(m);
}

void *media_hold_payload(int kind, int subclass, const uint8_t *payload, int payload_len,
                         uint32_t ts, const char *function) {
    media_header *m = media_copy(kind, subclass, payload, payload_len, ts);
    if (!m) {
        IAX_LOG(function, "Out of memory\n");
        return nullptr;
    }
    return tagged(m);
}

event_ptr media_unhold(void *held, iax_session *session) {
    media_header *m = compact_of(held);
    if (!m)
        return event_ptr(static_cast<iax_event *>(held));
    const size_t len = static_cast<size_t>(m->datalen);
    iax_event *e = event_alloc(session, len);
    if (!e) {
        IAX_LOG("iax_get_event", "Out of memory\n");
        media_give(m);
        return nullptr;
    }
    e->kind = m->kind;
    e->session = session;
    e->subclass = m->subclass;
    e->datalen = m->datalen;
    e->ts = m->ts;
    detail::clear_elements(prefix_of(e), e);
    copy_payload(e->data, media_payload(m), len, prefix_of(e)->room);
    media_give(m);
    return event_ptr(e);
}

void media_drop(void *held) {
    if (media_header *m = compact_of(held))
        media_give(m);
    else
        event_release(static_cast<iax_event *>(held));
}

void event_pool_clear() {
    g_small_pool.clear();
    g_pool.clear();
    g_small_media.clear();
    g_media.clear();
}

void event_note_apparent_addr(iax_event *event, const uint8_t *data, uint8_t len) {
    event_prefix *prefix = prefix_of(event);
    prefix->apparent_len = 0;
    if (!data || len == 0 || data < event->data || data + len > event->data + event->datalen)
        return;
    prefix->apparent_at = static_cast<uint32_t>(data - event->data);
    prefix->apparent_len = len;
}

std::size_t event_apparent_addr(const iax_event *event, const uint8_t **data) {
    if (event == &g_null.record)
        return 0;
    const event_prefix *prefix = prefix_of(event);
    if (prefix->apparent_len == 0)
        return 0;
    *data = event->data + prefix->apparent_at;
    return prefix->apparent_len;
}

bool event_session_live(const iax_event *event) {
    return session_is_live(event->session, prefix_of(event)->session_serial);
}

} // namespace iax

namespace iax {
namespace {
// The hand-out step has already ended the session of every HANGUP or
// REJECT it handed out, so this is the public promise kept at the cost of
// one lookup. Only the very session the event was made for: its record may
// already have been reused by a newer session, which must survive. Out of
// line, so that freeing media saves no registers.
__attribute__((noinline)) void end_session_of(const iax_event *event) {
    if (event->session && event_session_live(event))
        iax_destroy(event->session);
}
} // namespace
} // namespace iax

extern "C" IAXKIT_API void iax_event_free(iax_event *event) {
    if (!event)
        return;
    if (event->kind == IAX_EV_HANGUP || event->kind == IAX_EV_REJECT)
        iax::end_session_of(event);
    iax::release_block(event);
}
