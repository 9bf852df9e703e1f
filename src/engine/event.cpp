// Event records. Each event is one allocation: a small private prefix (the
// serial of its session), the record, then the payload.
#include "engine/event.h"

#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "engine/log.h"
#include "engine/session.h"

namespace iax {
namespace {

// Kept in front of the record so that the public layout stays as it is.
struct alignas(std::max_align_t) event_prefix {
    uint64_t session_serial;
};

iax_event *event_alloc(iax_session *session, size_t extra) {
    void *block = std::malloc(sizeof(event_prefix) + sizeof(iax_event) + extra);
    if (!block)
        return nullptr;
    auto *prefix = static_cast<event_prefix *>(block);
    prefix->session_serial = session ? session->serial : 0;
    return reinterpret_cast<iax_event *>(static_cast<unsigned char *>(block) +
                                         sizeof(event_prefix));
}

event_prefix *prefix_of(const iax_event *event) {
    return reinterpret_cast<event_prefix *>(
        const_cast<unsigned char *>(reinterpret_cast<const unsigned char *>(event)) -
        sizeof(event_prefix));
}

size_t payload_room(int len) {
    return len > 0 ? static_cast<size_t>(len) : 0;
}

} // namespace

iax_event *event_new_full(iax_session *session, uint32_t ts, int payload_len,
                          const char *function) {
    size_t room = payload_room(payload_len);
    iax_event *e = event_alloc(session, room + 1);
    if (!e) {
        IAX_LOG(function, "Out of memory\n");
        return nullptr;
    }
    // The spare byte is the parser's to write; everything before it is zero.
    std::memset(e, 0, sizeof(iax_event) + room);
    e->kind = -1;
    e->session = session;
    e->ts = ts;
    return e;
}

iax_event *event_new_media(int kind, iax_session *session, int subclass, const uint8_t *payload,
                           int payload_len, uint32_t ts, const char *function) {
    size_t room = payload_room(payload_len);
    iax_event *e = event_alloc(session, room);
    if (!e) {
        IAX_LOG(function, "Out of memory\n");
        return nullptr;
    }
    e->kind = kind;
    e->session = session;
    e->subclass = subclass;
    e->datalen = static_cast<int32_t>(room);
    if (room)
        std::memcpy(e->data, payload, room);
    e->ts = ts;
    return e;
}

iax_event *event_new_bare(int kind, iax_session *session) {
    iax_event *e = event_alloc(session, 0);
    if (!e)
        return nullptr;
    std::memset(e, 0, sizeof(iax_event));
    e->kind = kind;
    e->session = session;
    return e;
}

void event_release(iax_event *event) {
    if (event)
        std::free(prefix_of(event));
}

bool event_session_live(const iax_event *event) {
    return session_is_live(event->session, prefix_of(event)->session_serial);
}

} // namespace iax

extern "C" IAXKIT_API void iax_event_free(iax_event *event) {
    if (!event)
        return;
    // Only the very session the event was made for: its record may already
    // have been reused by a newer session, which must survive.
    if ((event->kind == IAX_EV_HANGUP || event->kind == IAX_EV_REJECT) && event->session &&
        iax::event_session_live(event))
        iax_destroy(event->session);
    iax::event_release(event);
}
