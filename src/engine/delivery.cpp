// Delivery scheduling of received events: the choice between the jitter
// buffer and the scheduler queue, and the order of signalling in the buffer.
#include "engine/delivery.h"

#include <utility>

#include "engine/clock.h"
#include "engine/event.h"
#include "engine/log.h"
#include "engine/playout_index.h"
#include "engine/sched.h"
#include "engine/session.h"
#include "engine/state.h"
#include "engine/timestamps.h"
#include "engine/voice_duration.h"
#include "jitter/buffer.h"

namespace iax {

detail::read_slot detail::g_read_slot;
using detail::g_read_slot;

namespace {

// Queues `event` in the scheduler, due at once; drops it when no entry can
// be made. During a read of the event loop the first such event skips the
// queue when nothing there is due before it.
inline __attribute__((always_inline)) void schedule_now(event_ptr &&event,
                                                        const struct timeval &now) {
    if (g_read_slot.open && !g_read_slot.event && !sched_due_at(now)) {
        g_read_slot.event = event.release();
        return;
    }
    sched_add_event(std::move(event), 0, now);
}

// The jitter buffer plays frames in timestamp order, but a peer's stamps on
// signalling are not monotonic (frames of different kinds take their stamps
// by different rules, and an ACK's echoed stamp feeds the next one). The
// reliability rules have already put signalling in sequence order, so no
// signalling event may enter the buffer's queue shortly before the one ahead
// of it. A step back by more than that is a new timeline, not a reordering.
constexpr int64_t kSignallingSkewMs = 10000;

// Returns the stamp to queue `t` with. The buffer queues a frame at its stamp
// less the offset of its current timeline, and a resynchronisation (a late
// first frame, a peer's clock jump) moves that offset: signalling queued
// before it and after it would sort by two clocks, and a text could overtake
// the one before it. So the order is kept in the queue's own terms.
int64_t keep_signalling_order(iax_session *s, uint32_t t) {
    const int64_t offset = s->jb->info.sync_offset;
    int64_t queued = static_cast<int64_t>(t) - offset;
    const int64_t back = s->last_rx_control_ts - queued;
    if (back > 0 && back <= kSignallingSkewMs)
        queued = s->last_rx_control_ts;
    s->last_rx_control_ts = queued;
    return queued + offset;
}

// Queues an event in its session's jitter buffer. Out of line: with the
// buffer off, delivery is a few instructions.
__attribute__((noinline)) void schedule_into_jitter_buffer(event_ptr &&event, uint32_t ts,
                                                           const struct timeval &now);

} // namespace

void schedule_delivery(event_ptr &&event, uint32_t ts, const struct timeval &now) {
    const library_state &st = state();
    if (st.jitterbuffer_enabled && event->session->jb &&
        !(event->kind == IAX_EV_VIDEO && st.video_bypass)) {
        schedule_into_jitter_buffer(std::move(event), ts, now);
        return;
    }
    schedule_now(std::move(event), now);
}

namespace {

void schedule_into_jitter_buffer(event_ptr &&event, uint32_t ts, const struct timeval &now) {
    iax_session *s = event->session;
    int type = JB_FRAME_CONTROL;
    int duration = 0;
    switch (event->kind) {
    case IAX_EV_VIDEO:
        type = JB_FRAME_VIDEO;
        break;
    case IAX_EV_VOICE:
        type = JB_FRAME_VOICE;
        duration = voice_duration_ms(event->subclass, event->data, event->datalen);
        break;
    case IAX_EV_CNG:
        type = JB_FRAME_SILENCE;
        break;
    default:
        break;
    }
    // A full frame's stamp is unwrapped here only: its event keeps the stamp
    // as sent. A mini frame's comes already unwrapped, and stays as it is.
    uint32_t t = unwrap_timestamp(ts, s->last_rx_ts);
    if (s->last_rx_ts < t)
        s->last_rx_ts = t;
    if (clock_unset(s->rx_origin)) {
        s->rx_origin = now;
        // A new timeline: nothing to keep order with.
        s->last_rx_control_ts = static_cast<int64_t>(t) - s->jb->info.sync_offset;
    }
    const int64_t queue_ts =
        type == JB_FRAME_CONTROL ? keep_signalling_order(s, t) : static_cast<int64_t>(t);
    int32_t rx_now = static_cast<int32_t>(clock_ms_between(s->rx_origin, now));
    // The buffer holds the event from here on, unless it refuses it.
    if (jb_put(s->jb, event.get(), type, duration, queue_ts, rx_now) != JB_RESULT_DROP) {
        (void)event.release();
        if (g_read_slot.open)
            g_read_slot.fed_jitter_buffer = true;
    }
    playout_update(s);
}

} // namespace

} // namespace iax
