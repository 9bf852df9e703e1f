// The event loop: scheduler pass, jitter-buffer stage, wait, read; and the
// hand-out step every event passes on its way to the application.
#include "engine/loop.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <poll.h>
#include <utility>

#include "engine/clock.h"
#include "engine/delivery.h"
#include "engine/event.h"
#include "engine/client_layer.h"
#include "engine/inbound.h"
#include "engine/playout_index.h"
#include "engine/retransmit.h"
#include "engine/sched.h"
#include "engine/send.h"
#include "engine/session.h"
#include "engine/signal_order.h"
#include "engine/state.h"
#include "engine/voice_duration.h"

namespace iax {
namespace {

// The events it answers itself are dropped on the way out.
iax_event *hand_out_work(event_ptr event, const struct timeval &now) {
    iax_session *s = event->session;
    switch (event->kind) {
    case IAX_EV_HANGUP:
    case IAX_EV_REJECT:
        iax_destroy(s);
        return event.release();
    case IAX_EV_LAGRQ:
        send_reliable(s, {IAX_FRAME_IAX, IAX_CMD_LAGRP, event->ts}, now);
        return nullptr;
    case IAX_EV_PING:
        kClientLayer.answer_ping(s, event->ts, now);
        return nullptr;
    case IAX_EV_POKE:
        kClientLayer.answer_ping(s, event->ts, now);
        iax_destroy(s);
        return nullptr;
    case IAX_EV_NEW:
        s->announced = true;
        return event.release();
    default:
        return event.release();
    }
}

// Runs the due scheduler entries. Sets *out and returns true when an event
// is to be returned (possibly null, for a timeout whose session had gone).
bool run_scheduler(const struct timeval &now, iax_event **out) {
    while (sched_due_at(now)) {
        sched_job job = sched_pop_due(now);
        if (event_ptr *event = job.event()) {
            if (iax_event *e = hand_out_event(std::move(*event), now)) {
                *out = e;
                return true;
            }
        } else if (retained_ptr *frame = job.frame()) {
            event_ptr timeout;
            switch (process_due_frame(std::move(*frame), now, &timeout)) {
            case due_frame_outcome::transfer_rejected:
                return false;
            case due_frame_outcome::timed_out:
                if (timeout) {
                    *out = hand_out_event(std::move(timeout), now);
                    return true;
                }
                break;
            case due_frame_outcome::requeued:
            case due_frame_outcome::freed:
                break;
            }
        } else if (const sched_timer *timer = job.timer()) {
            timer->fn(timer->arg, timer->serial, now);
        }
    }
    return false;
}

// How far a jitter buffer's playout may fall behind the receive clock before
// it starts over. A peer's timestamps can put it billions of milliseconds
// behind, which it would otherwise make up one concealed 20 ms gap at a time.
constexpr long long kMaxPlayoutLagMs = 60000;

// What asking one due session's jitter buffer gave.
struct playout_step {
    iax_event *event = nullptr; // to hand out, which ends the pass; null: the pass goes on
    // The buffer gave nothing and stayed exactly as it was: asked again up
    // to receive time `quiet_until_ms` it would give nothing again, so the
    // next call can wait for the clock to pass it.
    bool quiet = false;
    int64_t quiet_until_ms = 0;
    // The event went through the whole hand-out step, which may have ended
    // the session.
    bool may_have_ended = false;
};

// Hands out an event of `s`, the session being played, which is live as
// every session the index gives is. Its own media, while it is visible,
// passes as it is; anything else takes the whole hand-out step.
inline iax_event *hand_out_played(event_ptr &&event, iax_session *s, playout_step &step,
                                  const struct timeval &now) {
    if (event->session == s && !s->hidden && !detail::needs_hand_out_work(event->kind))
        return event.release();
    step.may_have_ended = true;
    return hand_out_event(std::move(event), now);
}

// Asks a due session's jitter buffer for its frame.
inline __attribute__((always_inline)) playout_step play_due(iax_session *s,
                                                            const struct timeval &now) {
    playout_step step;
    // Until a session queues its first event its receive clock has no
    // zero, and there is nothing to play.
    if (!s->jb || clock_unset(s->rx_origin))
        return step;
    long long ms = clock_ms_between(s->rx_origin, now);
    long long next = jb_next(s->jb);
    if (next >= ms)
        return step;
    if (ms - next > kMaxPlayoutLagMs) {
        restart_receive_timeline(s, &now);
        return step;
    }
    jb_frame frame{};
    // A gap lasts what an empty frame of the format counts for.
    const int interp = empty_voice_duration_ms(s->rx_voice_format);
    // Only a buffer that gave nothing last time is watched for standing
    // still: the comparison costs a copy of its state.
    const bool watch = s->playout_idle != 0;
    jb_info before; // filled (and read) only when watching: a frame costs no clearing
    if (watch)
        jb_getinfo(s->jb, &before);
    const int result = jb_get(s->jb, &frame, ms, interp);
    s->playout_idle = result == JB_RESULT_NOFRAME;
    if (watch && s->playout_idle) {
        jb_info after{};
        jb_getinfo(s->jb, &after);
        // It stays quiet past this millisecond, but is asked again by the
        // time the lag would start its playout over.
        if (std::memcmp(&before, &after, sizeof before) == 0) {
            step.quiet = true;
            step.quiet_until_ms =
                std::min<int64_t>(playout_quiet_until(next, after, ms), next + kMaxPlayoutLagMs);
        }
    }
    switch (result) {
    case JB_RESULT_OK:
        media_left(s, frame.data);
        // Made again from what the buffer held; lost only when memory for
        // its record is short.
        if (event_ptr played = media_unhold(frame.data, s))
            step.event = hand_out_played(std::move(played), s, step, now);
        return step;
    case JB_RESULT_INTERP: {
        // Stands for a frame that never came: the application conceals it.
        event_ptr gap = event_new_bare(IAX_EV_VOICE, s);
        if (!gap)
            return step;
        gap->subclass = s->rx_voice_format;
        gap->ts = static_cast<uint32_t>(ms);
        gap->datalen = 0;
        // The same hand-out as any other event: none for a session the
        // application has ended.
        step.event = hand_out_played(std::move(gap), s, step, now);
        return step;
    }
    case JB_RESULT_DROP:
        // Refused by the buffer: it never reaches the application.
        media_left(s, frame.data);
        media_drop(frame.data);
        return step;
    default:
        return step;
    }
}

// Asks each due session's jitter buffer once for a frame, newest session
// first; the first event found is returned. Only due sessions are visited.
// Inline in the loop call, which makes this pass every time.
inline __attribute__((always_inline)) iax_event *playout_pass(const struct timeval &now) {
    if (!playout_due_at(now))
        return nullptr;
    playout_begin(now);
    while (iax_session *s = playout_next()) {
        const uint64_t serial = s->serial;
        const playout_step step = play_due(s, now);
        // The event handed out may have ended the session.
        if (!step.may_have_ended || session_is_live(s, serial)) {
            signals_release_due(s, now);
            if (step.quiet)
                playout_update_after(s, step.quiet_until_ms);
            else
                playout_update(s);
        }
        if (step.event)
            return step.event;
    }
    return nullptr;
}

// The same pass after a read that fed a jitter buffer; seldom anything is
// due by then.
__attribute__((noinline)) iax_event *playout_pass_after_read(const struct timeval &now) {
    return playout_pass(now);
}

// Milliseconds until a timer or a jitter buffer is due (0 when one is, -1
// when nothing waits): frames waiting in a jitter buffer count, or the end
// of a talk spurt would wait for the next datagram.
int ms_to_next_work(const struct timeval &now) {
    const int timer = sched_ms_to_next(now);
    const int playout = playout_ms_to_next(now);
    if (timer < 0)
        return playout;
    if (playout < 0)
        return timer;
    return timer < playout ? timer : playout;
}

// Waits until the socket is readable or the next timer is due. Without a
// socket of the library's own (hook mode, or not started) there is nothing
// to wait on, and the call goes on at once.
bool wait_for_socket(const struct timeval &now) {
    int fd = state().socket_fd;
    if (fd < 0 || hook_mode())
        return false;
    struct pollfd p {};
    p.fd = fd;
    p.events = POLLIN;
    // The wait is rounded up: it never ends before the timer is due.
    (void)poll(&p, 1, ms_to_next_work(now));
    return true;
}

// Reads one datagram and hands out what it gives. An event it queued due at
// once, with nothing ahead of it, comes out of this same call: one the
// timer queue would have held, or one a jitter buffer would have given the
// next call's pass. The read still says IAX_EV_NULL when the hand-out
// consumes that event. Out of line, so that a call of the loop that finds
// nothing due costs only the clock, two comparisons and this read.
__attribute__((noinline)) iax_event *read_and_hand_out(const struct timeval now) {
    read_slot_open();
    bool read = false;
    iax_event *got = net_read_datagram(now, &read);
    if (!read && read_slot_untouched()) {
        // Nothing read, and nothing the failed read learnt queued anything.
        read_slot_discard();
        return nullptr;
    }
    // Media the read made and that needs no more: the common case.
    if (!got)
        if (iax_event *media = read_slot_take_as_is())
            return media;
    event_ptr direct = in_signal_order(event_ptr(got), now);
    bool fed_jitter_buffer = false;
    event_ptr ready = read_slot_close(&fed_jitter_buffer);
    if (direct) {
        // The datagram gave an event at once as well: that one goes first,
        // the other takes the queue as it would have.
        if (ready)
            sched_add_event(std::move(ready), 0, now);
        return hand_out_event(std::move(direct), now);
    }
    if (iax_event *out = hand_out_event(std::move(ready), now))
        return out;
    // The pass the next call would make first, unless a timer falls due
    // before it: the buffers give what is due now, in their usual order.
    if (fed_jitter_buffer && playout_due_at(now) && !sched_due_at(now))
        if (iax_event *out = playout_pass_after_read(now))
            return out;
    // As when the event took the queue, the read itself gave nothing.
    return read ? event_null() : nullptr;
}

// What is due at `now` in the scheduler queue and the jitter buffers. Sets
// *out and returns true when an event is to be returned.
__attribute__((noinline)) bool run_due_work(const struct timeval &now, iax_event **out) {
    if (run_scheduler(now, out))
        return true;
    *out = playout_pass(now);
    return *out != nullptr;
}

// A blocking call: the wait, then the read at the time the wait ended.
__attribute__((noinline)) iax_event *wait_then_read(struct timeval now) {
    // After a real wait the time has moved on: what the read sends and
    // stamps must use the time it happens at.
    if (wait_for_socket(now))
        now = clock_now();
    return read_and_hand_out(now);
}

} // namespace

iax_event *detail::hand_out_slow(iax_event *taken, const struct timeval &now) {
    event_ptr event(taken);
    // An event of a session that is gone (or hidden) is dropped.
    if (!event_session_live(event.get()) || (event->session && event->session->hidden))
        return nullptr;
    return hand_out_work(std::move(event), now);
}

} // namespace iax

extern "C" IAXKIT_API iax_event *iax_get_event(int blocking) {
    const struct timeval now = iax::clock_now();
    // Most calls find nothing due: a comparison with each queue's floor.
    if (iax::sched_due_at(now) || iax::playout_due_at(now)) {
        iax_event *event = nullptr;
        if (iax::run_due_work(now, &event))
            return event;
    }
    if (blocking)
        return iax::wait_then_read(now);
    return iax::read_and_hand_out(now);
}

extern "C" IAXKIT_API int iax_time_to_next_event(void) {
    return iax::ms_to_next_work(iax::clock_now());
}
