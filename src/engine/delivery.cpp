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
#include "engine/signal_order.h"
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

// What one session may hold queued for playout. A peer that sends media
// faster than real time would otherwise grow its buffer without end, and
// the signalling it sends wait behind all of it. Real buffers play a frame
// well under a second after it arrives; five seconds ahead of the playout
// clock is generous for any frame length. The count bounds the memory of
// frames that add no time (video, comfort noise, repeated stamps): 256 is
// 2.5 s of the shortest (10 ms) frames and 15 s of the longest (60 ms).
constexpr int64_t kMaxMediaAheadMs = 5000;
constexpr int64_t kMaxQueuedMedia = 256;

// True when a frame for the buffer of `s`, at time `at` on the stream's
// clock and arriving at `rx_now` on the buffer's, would pass the bound.
// Only voice is held to the time ahead: a voice frame whose delay jumps from
// the last one's is the buffer's to refuse or to start a new timeline on,
// where it plays in time (refused here, the stream would never be
// resynchronised), and video and comfort noise have no timeline of their
// own to start again, so a stream that begins ahead of its voice (or has
// none) would lose them all.
inline bool exceeds_playout_bound(const iax_session *s, int64_t at, int64_t rx_now, int type) {
    const jb_info &info = s->jb->info;
    if (info.count_queued >= kMaxQueuedMedia)
        return true;
    if (type != JB_FRAME_VOICE)
        return false;
    // The buffer's own figures, with its wrapping arithmetic (stamps may be
    // anything), and its own rule for what continues the timeline.
    const int64_t delay = jb::frame_delay(info, at, rx_now);
    if (jb::sub(info.current_offset, delay) <= kMaxMediaAheadMs)
        return false;
    return jb::continues_timeline(info, delay);
}

// Counts a frame refused for the bound, and says so now and then (at the
// first, second, fourth... of a session), not for every frame.
__attribute__((noinline)) void refuse_over_bound(iax_session *s) {
    const uint32_t n = ++s->rx_media_over_bound;
    if ((n & (n - 1)) == 0)
        IAX_LOG("iax_net_process",
                "Media of callno %d dropped: more than %lld ms or %lld frames queued for "
                "playout (%u dropped so far)\n",
                s->callno, static_cast<long long>(kMaxMediaAheadMs),
                static_cast<long long>(kMaxQueuedMedia), n);
}

// Puts what media_hold gave into the session's jitter buffer (or drops it
// when the buffer refuses it); `type` and `duration` are the buffer's.
inline __attribute__((always_inline)) void put_into_jitter_buffer(iax_session *s, void *held,
                                                                  int type, int duration,
                                                                  uint32_t ts,
                                                                  const struct timeval &now) {
    // A full frame's stamp is unwrapped here only: its event keeps the stamp
    // as sent. A mini frame's comes already unwrapped, and stays as it is.
    const uint32_t t = unwrap_timestamp(ts, s->last_rx_ts);
    if (timestamp_diff(t, s->last_rx_ts) > 0)
        s->last_rx_ts = t;
    // The buffer's time goes on past 32 bits, each stamp taken relative to
    // the stream's latest: a stray frame whose stamp came out just under
    // 2^32 early in a call is late, not 49 days ahead (which the buffer's
    // 32-bit jump check lets through, and which would never play and hold
    // all later signalling), and a stream whose stamps wrap goes on.
    int64_t at = t;
    if (clock_unset(s->rx_origin)) {
        s->rx_origin = now;
        s->rx_media_ts = at;
    } else {
        at = s->rx_media_ts + timestamp_diff(t, static_cast<uint32_t>(s->rx_media_ts));
        if (at > s->rx_media_ts)
            s->rx_media_ts = at;
    }
    int32_t rx_now = static_cast<int32_t>(clock_ms_between(s->rx_origin, now));
    if (exceeds_playout_bound(s, at, rx_now, type)) {
        refuse_over_bound(s);
        media_drop(held);
        return;
    }
    // The buffer holds the frame from here on, unless it refuses it.
    if (jb_put(s->jb, held, type, duration, at, rx_now) != JB_RESULT_DROP) {
        media_queued(s, held, at - s->jb->info.sync_offset);
        if (g_read_slot.open)
            g_read_slot.fed_jitter_buffer = true;
    } else {
        media_drop(held);
    }
    signals_release_due(s, now);
    playout_update(s);
}

} // namespace

void schedule_delivery(event_ptr &&event, uint32_t ts, const struct timeval &now) {
    const library_state &st = state();
    iax_session *s = event->session;
    if (delivery_uses_jitter_buffer(s)) {
        // Signalling waits for the media queued before it, never for its
        // own timestamp.
        if (keeps_signal_order(event->kind)) {
            if (signal_must_wait(s))
                signal_hold(std::move(event), now);
            else
                schedule_now(std::move(event), now);
            return;
        }
        if (!(event->kind == IAX_EV_VIDEO && st.video_bypass)) {
            schedule_into_jitter_buffer(std::move(event), ts, now);
            return;
        }
    }
    schedule_now(std::move(event), now);
}

bool schedule_voice_into_jitter_buffer(iax_session *s, int subclass, const uint8_t *payload,
                                       int len, uint32_t ts, const struct timeval &now,
                                       const char *function) {
    void *held = media_hold_payload(IAX_EV_VOICE, subclass, payload, len, ts, function);
    if (!held)
        return false;
    put_into_jitter_buffer(s, held, JB_FRAME_VOICE, voice_duration_ms(subclass, payload, len), ts,
                           now);
    return true;
}

void schedule_into_jitter_buffer(event_ptr &&event, uint32_t ts, const struct timeval &now) {
    iax_session *s = event->session;
    // Media only: voice, video and comfort noise.
    int type = JB_FRAME_SILENCE;
    int duration = 0;
    if (event->kind == IAX_EV_VIDEO) {
        type = JB_FRAME_VIDEO;
    } else if (event->kind == IAX_EV_VOICE) {
        type = JB_FRAME_VOICE;
        duration = voice_duration_ms(event->subclass, event->data, event->datalen);
    }
    put_into_jitter_buffer(s, media_hold(std::move(event)), type, duration, ts, now);
}

} // namespace iax
