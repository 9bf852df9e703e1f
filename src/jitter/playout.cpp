// Playout decisions: what plays next, and how the playout offset moves
// towards the target while talking and while silent.
#include "jitter/buffer.h"

#include "jitter/history.h"
#include "jitter/hooks.h"
#include "jitter/queue.h"

#include <algorithm>
#include <cstdint>

namespace jb {
namespace {

void loss_received(jb_info &info) {
    info.loss_rate = (info.loss_rate * (loss_window - 1)) / loss_window;
}

void loss_lost(jb_info &info) {
    info.loss_rate = (info.loss_rate * (loss_window - 1) + loss_full_scale) / loss_window;
}

// One more interpolation in a row; enough of them mean the stream is silent.
void count_interpolation(jb_info &info) {
    ++info.interp_run;
    if (info.conf.max_interp_run != 0 && info.interp_run >= info.conf.max_interp_run)
        info.silence_start = sub(info.next_play_ts, info.current_offset);
}

bool adaptive(const jb_buffer &jb) {
    return jb.late_goal != 0;
}

// While the history is too short to show the spread of the delays, the
// adaptive allowance is at least this, so the first frames of a stream are
// not all lost to a spread not yet seen. It stays small: in a stream without
// silences the offset moves only by whole frames from where the first frame
// put it, so a floor held then would stay for the whole stream.
// target_extra, if smaller, bounds it.
int64_t floor_ms(const jb_info &info) {
    return std::min(info.conf.target_extra, frame_len(info) / 4);
}

int64_t phase_of(int64_t t, int64_t period) {
    const int64_t m = t % period;
    return m < 0 ? m + period : m;
}

// Whether the caller asks on a clock of its own: calls at one phase of the
// frame length, from a caller that has asked before the time the buffer
// said (jb_next), so not a phase the buffer's own schedule made. A caller
// that follows jb_next but wakes late (an event loop) asks only after it.
bool on_own_clock(const jb_buffer &jb) {
    return jb.own_clock && jb.call_hits >= clock_calls;
}

// The offset at or above `offset` that makes a frame of queue time t due at
// one of the caller's ticks, once its clock is known: the frame is played
// when the caller asks, so that is where its playout time is aimed.
int64_t on_clock(const jb_buffer &jb, int64_t t, int64_t offset) {
    if (!on_own_clock(jb))
        return offset;
    return add(offset, phase_of(sub(jb.call_phase, add(t, offset)), frame_len(jb.info)));
}

// The floor holds only for a caller asking at the buffer's due times: on a
// caller's own clock the offset rounds up to its next tick, which leaves
// half a frame of slack on average, and a floor there costs a whole frame.
int64_t warmup_floor(const jb_buffer &jb) {
    return jb.delay_count < warmup_frames && !jb.own_clock ? floor_ms(jb.info) : 0;
}

// Whether a caller on its own clock is better served at the tick `low`,
// the one before the target: a talk spurt can begin only on a tick, and the
// tick after the target may be most of a frame later than it. The frames
// `low` would have left late beyond the loss target (over the window) must
// be worth less than the frame of delay it saves, at tick_cost_per_point
// (halved when `spurt`) and as much again for every tail_spread_unit ms the
// slowest delays spread, and no more than `most_ppm` of the window late in
// all. A queue building up (the last two delays both above `low`) is never
// worth it.
bool lower_tick_ready(const jb_buffer &jb, int64_t low) {
    return on_own_clock(jb) && jb.delay_count >= warmup_frames && jb.run_min <= low;
}
bool lower_tick_pays(const jb_buffer &jb, int64_t low, bool spurt, int64_t most_ppm) {
    const int n = std::min<int32_t>(jb.delay_count, history_len);
    // Past both the loss target and most_ppm the count does not matter: a
    // count known to be above both answers.
    const int cap = 1 + static_cast<int>(std::max(jb.late_goal, most_ppm) * n / goal_full_scale);
    const int64_t late_ppm = goal_full_scale * history_above(jb, low, cap) / n;
    if (late_ppm <= jb.late_goal)
        return true;
    if (late_ppm > most_ppm)
        return false;
    const int64_t spread =
        std::clamp<int64_t>(sub(history_ordered(jb, n - 1), jb.tail_floor), 0, 1000000);
    // Twice the ms of delay a percentage point (10^4 ppm) of loss is worth.
    const int64_t worth =
        (spurt ? 1 : 2) * tick_cost_per_point * (tail_spread_unit + spread) / tail_spread_unit;
    // A caller's frame length may be anything: bounded so that it cannot
    // overflow, and still above any loss's worth.
    return (late_ppm - jb.late_goal) * worth <
           std::min<int64_t>(frame_len(jb.info), 1000000000) * 20000;
}
bool lower_tick_worth(const jb_buffer &jb, int64_t low, bool spurt) {
    return lower_tick_ready(jb, low) && lower_tick_pays(jb, low, spurt, adaptive_outlier_ppm);
}

// In a stream on a caller's clock, whose offset stands on its ticks: the
// tick to aim at, at or after the target, or the one before it (see
// tick_down_ppm). `t` is the queue time being played. The weighing rests
// on the slowest delays alone, so it is kept until they change.
int64_t talking_tick(jb_buffer &jb, int64_t t) {
    const jb_info &info = jb.info;
    const int64_t up = on_clock(jb, t, info.target);
    const int64_t low = sub(up, frame_len(info));
    if (!lower_tick_ready(jb, low))
        return up;
    // Staying at the tick before (at the price of a spurt's start if the
    // spurt began there), or moving down to it.
    const int32_t rule = info.current_offset != low ? 2 : jb.spurt_low ? 1 : 0;
    if (!jb.tick_valid || jb.tick_low != low || jb.tick_rule != rule) {
        bool worth;
        if (rule != 2) {
            worth = lower_tick_pays(jb, low, rule == 1, adaptive_outlier_ppm);
        } else {
            // Not while the tick after leaves more late than the loss target
            // (the target gives up slow frames already).
            const int n = std::min<int32_t>(jb.delay_count, history_len);
            const int allowed = static_cast<int>(jb.late_goal * n / goal_full_scale);
            worth = history_above(jb, up, allowed) <= allowed &&
                    lower_tick_pays(jb, low, false, tick_down_ppm);
        }
        jb.tick_low = low;
        jb.tick_rule = rule;
        jb.tick_worth = worth;
        jb.tick_valid = 1;
    }
    return jb.tick_worth ? low : up;
}

// Where a talk spurt whose first frame has queue time t begins: at the
// target, on the caller's next tick when its clock is known, or at the tick
// before when that one is worth it.
int64_t spurt_offset(const jb_buffer &jb, int64_t t) {
    const int64_t up = on_clock(jb, t, jb.info.target);
    if (up == jb.info.target)
        return up;
    const int64_t low = sub(up, frame_len(jb.info));
    return lower_tick_worth(jb, low, true) ? low : up;
}

// Learns the caller's cadence from a call at `now`, when the buffer had
// asked for one at `due`.
void learn_cadence(jb_buffer &jb, int64_t now, int64_t due) {
    const int64_t phase = phase_of(now, frame_len(jb.info));
    if (phase == jb.call_phase) {
        jb.call_hits += jb.call_hits < INT32_MAX;
    } else {
        jb.call_phase = phase;
        jb.call_hits = 1;
        jb.own_clock = 0;
    }
    if (now < due)
        jb.own_clock = 1;
}

// A voice frame that came too late to play: its slot counts as late, not lost.
int drop_late(jb_info &info) {
    ++info.count_late;
    --info.count_lost;
    trace("l");
    return JB_RESULT_DROP;
}

template <bool Adaptive>
void update_target(jb_buffer &jb) {
    jb_info &info = jb.info;
    update_jitter(jb);
    // The adaptive target plays at the delay that leaves the loss target's
    // share of the recent frames late, or at a smaller one when the few
    // frames it gives up are not worth the delay (isolated spikes).
    int64_t allowance;
    if constexpr (Adaptive) {
        if (jb.tail_dirty) {
            jb.tail = history_tail(jb, jb.late_goal, jb.tail_floor);
            jb.tail_dirty = 0;
        }
        int64_t tail = jb.tail;
        if (jb.delay_count >= recent_block)
            tail = std::max(std::min(tail, std::max(jb.recent_max, jb.block_max)), jb.run_min);
        allowance = std::max(sub(tail, info.min_delay), warmup_floor(jb));
    } else {
        allowance = add(info.jitter, info.conf.target_extra);
    }
    info.target = add(info.min_delay, allowance);
    if (info.conf.jitter_cap != 0 && allowance > info.conf.jitter_cap) {
        if (output().debug)
            output().debug("clamping target from %d to %d\n", static_cast<int>(allowance),
                           static_cast<int>(info.conf.jitter_cap));
        info.target = add(info.min_delay, info.conf.jitter_cap);
    }
}

// Whether the offset is so far above the target that it should shrink: by
// more than target_extra, or with the adaptive target as soon as one frame
// less still keeps it at the target.
template <bool Adaptive>
bool above_target(const jb_buffer &jb, int64_t diff) {
    if constexpr (Adaptive)
        return diff <= neg(frame_len(jb.info));
    return diff < neg(jb.info.conf.target_extra);
}

// Talking, and the offset should grow: play one interpolated frame more.
// The adaptive target grows at every slot while it is a whole frame or more
// above the offset, so that a queue building up is followed.
template <bool Adaptive>
bool should_grow(const jb_buffer &jb, int64_t now, int64_t diff) {
    return diff > 0 && (now > add(jb.info.last_adjust_time, grow_interval) || !jb.queue ||
                        diff > queue_span(jb) || (Adaptive && diff >= frame_len(jb.info)));
}

int grow(jb_buffer &jb, int64_t now, int64_t interp_ms) {
    jb_info &info = jb.info;
    info.last_frame_ms = interp_ms;
    info.current_offset = add(info.current_offset, interp_ms);
    info.last_adjust_time = now;
    info.next_play_ts = add(info.next_play_ts, interp_ms);
    count_interpolation(info);
    trace("G");
    return JB_RESULT_INTERP;
}

// Talking: hands out the first frame, which is due by voice time.
template <bool Adaptive>
int play_due_frame(jb_buffer &jb, jb_frame *out, int64_t now, int64_t diff) {
    jb_info &info = jb.info;
    take_first(jb, out);
    ++info.count_out;
    if (out->type != JB_FRAME_VOICE) {
        if (out->type == JB_FRAME_SILENCE) {
            info.silence_start = out->ts;
            info.interp_run = 0;
        }
        trace("o");
        return JB_RESULT_OK;
    }
    loss_received(info);
    const int64_t play_at = add(out->ts, info.current_offset);
    if (play_at < info.next_play_ts) {
        if (play_at <= sub(info.next_play_ts, info.last_frame_ms))
            return drop_late(info);
        // Part of its slot is still ahead: it plays, and the slot ends later.
        info.next_play_ts = add(play_at, out->length_ms);
    } else {
        if (out->length_ms > 0)
            info.last_frame_ms = out->length_ms;
        // A frame dropped is a frame lost: while the history holds only the
        // first seconds, its target rests on few delays, and the adaptive
        // target drops one only when a whole frame more than that is to gain.
        if (above_target<Adaptive>(jb, diff) && now > add(info.last_adjust_time, drop_interval) &&
            (!Adaptive || jb.delay_count >= recent_frames ||
             above_target<Adaptive>(jb, add(diff, frame_len(info))))) {
            info.last_adjust_time = now;
            info.interp_run = 0;
            ++info.count_dropped;
            info.current_offset = sub(info.current_offset, out->length_ms);
            trace("s");
            return JB_RESULT_DROP;
        }
        info.next_play_ts = add(info.next_play_ts, out->length_ms);
    }
    info.interp_run = 0;
    trace("v");
    return JB_RESULT_OK;
}

// Talking, and no frame is due: skip the slot to shrink, or conceal it.
template <bool Adaptive>
int fill_missing_slot(jb_buffer &jb, jb_frame *out, int64_t now, int64_t interp_ms, int64_t diff) {
    jb_info &info = jb.info;
    loss_lost(info);
    ++info.count_lost;
    if (above_target<Adaptive>(jb, diff) && now > add(info.last_adjust_time, skip_interval)) {
        info.current_offset = sub(info.current_offset, info.last_frame_ms);
        info.last_adjust_time = now;
        info.interp_run = 0;
        trace("S");
        // With the slot skipped the next one is being played: hand its
        // frame out in this call, for a caller on an audio clock asks once
        // a slot and would otherwise play nothing now and gain no delay.
        if (Adaptive && jb.queue && jb.queue->ts <= sub(info.next_play_ts, info.current_offset))
            return play_due_frame<Adaptive>(jb, out, now, sub(info.target, info.current_offset));
        return JB_RESULT_NOFRAME;
    }
    info.next_play_ts = add(info.next_play_ts, interp_ms);
    info.last_frame_ms = interp_ms;
    count_interpolation(info);
    trace("L");
    return JB_RESULT_INTERP;
}

// While talking, frames are due by voice time: next_play_ts - current_offset.
template <bool Adaptive>
int get_talking(jb_buffer &jb, jb_frame *out, int64_t now, int64_t interp_ms, int64_t diff) {
    // A caller on its own clock plays a slot when it asks, not when it was
    // meant to: the offset becomes what it really is, so that the usual
    // rules bring it back to the target.
    if (Adaptive && on_own_clock(jb)) {
        const int64_t lag = sub(now, jb.info.next_play_ts);
        if (lag > 0) {
            jb.info.current_offset = add(jb.info.current_offset, lag);
            jb.info.next_play_ts = now;
            diff = sub(diff, lag);
        }
        diff = sub(talking_tick(jb, sub(jb.info.next_play_ts, jb.info.current_offset)),
                   jb.info.current_offset);
    }
    if (should_grow<Adaptive>(jb, now, diff)) {
        // A spurt begun at the tick before the target stays there while
        // that tick is still worth its loss.
        if (!Adaptive || !jb.spurt_low || diff >= frame_len(jb.info) ||
            !lower_tick_worth(jb, jb.info.current_offset, true)) {
            jb.spurt_low = 0;
            return grow(jb, now, interp_ms);
        }
    }
    const int64_t playing = sub(jb.info.next_play_ts, jb.info.current_offset);
    if (jb.queue && jb.queue->ts <= playing)
        return play_due_frame<Adaptive>(jb, out, now, diff);
    return fill_missing_slot<Adaptive>(jb, out, now, interp_ms, diff);
}

// While silent, frames are due by the caller's clock: now - current_offset.
template <bool Adaptive>
int get_silent(jb_buffer &jb, jb_frame *out, int64_t now, int64_t interp_ms, int64_t diff) {
    jb_info &info = jb.info;
    if constexpr (Adaptive) {
        // Between talk spurts the offset is free: the next spurt starts at
        // the target, on the caller's clock when it has one (spurt_offset).
        if (jb.queue) {
            info.current_offset = spurt_offset(jb, jb.queue->ts);
            jb.spurt_low = info.current_offset < info.target;
        }
    } else if (above_target<Adaptive>(jb, diff) &&
               now > add(info.last_adjust_time, silent_shrink_after)) {
        info.current_offset = sub(info.current_offset, interp_ms);
        info.last_adjust_time = now;
    }
    if (!jb.queue || jb.queue->ts > sub(now, info.current_offset))
        return JB_RESULT_NOFRAME;

    take_first(jb, out);
    ++info.count_out;
    if (out->type != JB_FRAME_VOICE)
        return JB_RESULT_OK;
    loss_received(info);
    if (out->ts < info.silence_start)
        return drop_late(info);
    if (!Adaptive)
        info.current_offset = info.target;
    else if (sub(now, out->ts) > info.current_offset && on_own_clock(jb))
        // The first frame came after its tick: it plays at this one, and the
        // offset says so, so the usual rules take the spurt back down
        // instead of holding it that late to its end.
        info.current_offset = sub(now, out->ts);
    info.silence_start = 0;
    info.next_play_ts = add(add(out->ts, info.current_offset), out->length_ms);
    info.last_frame_ms = out->length_ms;
    trace("V");
    return JB_RESULT_OK;
}

// The decision of jb_get, with the rules of the fixed margin or of the
// adaptive target (each compiled on its own, so the fixed margin pays for
// none of the adaptive rules).
template <bool Adaptive>
int decide(jb_buffer &jb, jb_frame *out, int64_t now, int64_t interp_ms) {
    update_target<Adaptive>(jb);
    const int64_t diff = sub(jb.info.target, jb.info.current_offset);
    if (jb.info.silence_start == 0)
        return get_talking<Adaptive>(jb, out, now, interp_ms, diff);
    return get_silent<Adaptive>(jb, out, now, interp_ms, diff);
}

} // namespace

int64_t starting_offset(const jb_buffer &jb) {
    return adaptive(jb) ? floor_ms(jb.info) : jb.info.conf.target_extra;
}

} // namespace jb

using namespace jb;

extern "C" {

IAXKIT_API int jb_get(jb_buffer *jb, jb_frame *frameout, int64_t now, int64_t interp_ms) {
    if (!jb || !frameout)
        return JB_RESULT_NOFRAME;
    if (!adaptive(*jb))
        return decide<false>(*jb, frameout, now, interp_ms);
    learn_cadence(*jb, now, jb_next(jb));
    return decide<true>(*jb, frameout, now, interp_ms);
}

IAXKIT_API int64_t jb_next(jb_buffer *jb) {
    if (!jb)
        return JB_NEXT_NEVER;
    const jb_info &info = jb->info;
    if (info.silence_start == 0)
        return info.next_play_ts;
    if (!jb->queue)
        return JB_NEXT_NEVER;
    update_jitter(*jb);
    if (adaptive(*jb))
        return add(jb->queue->ts, spurt_offset(*jb, jb->queue->ts));
    if (above_target<false>(*jb, sub(info.target, info.current_offset)))
        return add(info.last_adjust_time, silent_shrink_retry);
    return add(jb->queue->ts, info.target);
}

} // extern "C"
