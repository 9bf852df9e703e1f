// Signalling in sequence order. The reliability rules hand full frames over
// in the order of their sequence numbers; this keeps that order on the way
// to the application. The jitter buffer decides only when media plays: a
// signalling event (anything but voice, video and comfort noise) waits for
// the media queued before it in its session's jitter buffer, and for the
// signalling held before it, never for its own timestamp.
#pragma once
#include <cstdint>
#include <sys/time.h>

#include <iaxkit/iaxkit.h>

#include "engine/event.h"
#include "engine/session.h"
#include "jitter/buffer.h"

namespace iax {

struct signal_queue;

// True for the kinds that keep their place behind media. PING and POKE are
// answered as they arrive (a PONG held behind voice would measure the
// jitter buffer, not the round trip).
constexpr bool keeps_signal_order(int kind) {
    return kind != IAX_EV_VOICE && kind != IAX_EV_VIDEO && kind != IAX_EV_CNG &&
           kind != IAX_EV_PING && kind != IAX_EV_POKE && kind != IAX_EV_NULL;
}

// True when a signalling event of `s` must wait: signalling is held already,
// or media waits in the jitter buffer.
inline bool signal_must_wait(const iax_session *s) {
    return s->signals || (s->jb && s->jb->info.count_queued > 0);
}

// The jitter buffer of `s` took the media frame `data` at queue time
// `queue_ts`. The buffer plays its queue in order of queue time (equal times
// in arrival order), so the frame taken last at the latest time leaves last:
// a signal held now waits for that one.
inline void media_queued(iax_session *s, const void *data, int64_t queue_ts) {
    if (!s->media_tail || queue_ts >= s->media_tail_ts) {
        s->media_tail = data;
        s->media_tail_ts = queue_ts;
    }
}

// Notes that the media frame `data` left the jitter buffer of `s` (played
// or dropped); signals_release_due then hands out what waited for it.
void signals_note_media_left(iax_session *s, const void *data);
inline void media_left(iax_session *s, const void *data) {
    if (data == s->media_tail)
        s->media_tail = nullptr; // it left last: the buffer is empty
    if (s->signals)
        signals_note_media_left(s, data);
}

// Holds a signalling event of a live session behind the media queued now.
// When memory is short it is queued in the scheduler at once instead (out of
// order rather than lost).
void signal_hold(event_ptr &&event, const struct timeval &now);

// An event the datagram processing gives to hand out at once: it goes on
// unless it is signalling that must wait (then it is held, and null returned).
inline event_ptr in_signal_order(event_ptr &&event, const struct timeval &now) {
    if (event && keeps_signal_order(event->kind) && event_session_live(event.get()) &&
        signal_must_wait(event->session)) {
        signal_hold(std::move(event), now);
        return nullptr;
    }
    return std::move(event);
}

// Queues for hand-out (in the scheduler, due at `now`) the held signalling
// of `s` whose media has left the jitter buffer. Called after every change
// to the buffer's content.
void signals_release(iax_session *s, const struct timeval &now);
inline void signals_release_due(iax_session *s, const struct timeval &now) {
    if (s->signals)
        signals_release(s, now);
}

// Every held event of `s`, in order: queued in the scheduler due at `*at`,
// or dropped when `at` is null. The queue itself is freed.
void signals_flush(iax_session *s, const struct timeval *at);

} // namespace iax
