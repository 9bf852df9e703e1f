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

// The margin added to the jitter in the target: target_extra, or the
// adaptive margin rounded up to whole milliseconds.
int64_t margin_ms(const jb_buffer &jb) {
    if (!adaptive(jb))
        return jb.info.conf.target_extra;
    return (jb.margin + (int64_t{1} << margin_shift) - 1) >> margin_shift;
}

// While the history is too short to show the spread of the delays, the
// adaptive allowance (spread and margin) is at least this, so the first
// frames of a stream are not lost to a spread not yet seen. It stays under
// one frame: the offset shrinks only by whole frames, so when the floor
// lapses the offset is never far enough above the target to drop a frame
// for it. target_extra, if smaller, bounds it.
int64_t floor_ms(const jb_info &info) {
    return std::min(info.conf.target_extra, frame_len(info) - 1);
}
int64_t warmup_floor(const jb_buffer &jb) {
    return jb.delay_count < margin_warmup_frames ? floor_ms(jb.info) : 0;
}

// How far the adaptive target must lie above the offset for it to grow.
int64_t grow_band(const jb_info &info) {
    return frame_len(info) / 4;
}

void margin_grow(jb_buffer &jb) {
    jb.margin = std::min<int64_t>(jb.margin + margin_step, int64_t{margin_max});
}

// A voice frame missed its slot by `lateness` ms: a little more delay would
// have saved it, so the margin grows; a frame far later is a loss to accept.
void margin_after_late(jb_buffer &jb, int64_t lateness) {
    if (adaptive(jb) && lateness <= margin_reach(jb.info))
        margin_grow(jb);
}

// A voice frame came in time: the margin shrinks by the step that balances
// the growth at the late-loss target.
void margin_after_in_time(jb_buffer &jb) {
    if (!adaptive(jb))
        return;
    const int64_t goal = std::min(jb.late_goal, goal_full_scale / 2);
    const int64_t down = std::max<int64_t>(1, margin_step * goal / (goal_full_scale - goal));
    jb.margin = std::max<int64_t>(0, jb.margin - down);
}

// A voice frame that came too late to play: its slot counts as late, not lost.
int drop_late(jb_info &info) {
    ++info.count_late;
    --info.count_lost;
    trace("l");
    return JB_RESULT_DROP;
}

void update_target(jb_buffer &jb) {
    jb_info &info = jb.info;
    update_jitter(jb);
    // The adaptive margin stands on a spread that leaves out more of the
    // slowest frames: isolated late frames are losses it accepts, and the
    // margin covers as much of the tail as the loss target asks.
    int64_t allowance;
    if (adaptive(jb)) {
        const int64_t spread = sub(history_upper(jb, adaptive_outlier_ppm), info.min_delay);
        allowance = std::max(add(spread, margin_ms(jb)), warmup_floor(jb));
        // A frame came after its playout time: the target stands above the
        // offset until it has grown by one frame.
        if (jb.grow_pending && info.silence_start == 0)
            allowance = std::max(
                allowance, sub(add(info.current_offset, grow_band(info) + 1), info.min_delay));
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
// more than target_extra, or with the adaptive margin as soon as one frame
// less still keeps it at the target.
bool above_target(const jb_buffer &jb, int64_t diff) {
    if (adaptive(jb))
        return diff <= neg(frame_len(jb.info));
    return diff < neg(jb.info.conf.target_extra);
}

// Talking, and the offset should grow: play one interpolated frame more.
// The adaptive margin moves in small steps, so a target a little above the
// offset does not yet cost a whole frame of delay: it must exceed it by a
// quarter frame.
bool should_grow(const jb_buffer &jb, int64_t now, int64_t diff) {
    const int64_t band = adaptive(jb) ? grow_band(jb.info) : 0;
    return diff > band && (now > add(jb.info.last_adjust_time, grow_interval) || !jb.queue ||
                           diff > queue_span(jb));
}

int grow(jb_buffer &jb, int64_t now, int64_t interp_ms) {
    jb_info &info = jb.info;
    jb.grow_pending = 0;
    info.last_frame_ms = interp_ms;
    info.current_offset = add(info.current_offset, interp_ms);
    info.last_adjust_time = now;
    info.next_play_ts = add(info.next_play_ts, interp_ms);
    count_interpolation(info);
    trace("G");
    return JB_RESULT_INTERP;
}

// Talking: hands out the first frame, which is due by voice time.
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
        if (play_at <= sub(info.next_play_ts, info.last_frame_ms)) {
            margin_after_late(jb, sub(info.next_play_ts, play_at));
            return drop_late(info);
        }
        // Part of its slot is still ahead: it plays, and the slot ends later.
        info.next_play_ts = add(play_at, out->length_ms);
    } else {
        if (out->length_ms > 0)
            info.last_frame_ms = out->length_ms;
        margin_after_in_time(jb);
        if (above_target(jb, diff) && now > add(info.last_adjust_time, drop_interval)) {
            info.last_adjust_time = now;
            info.interp_run = 0;
            ++info.count_dropped;
            if (adaptive(jb)) // a frame dropped to shrink is lost too
                margin_grow(jb);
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
int fill_missing_slot(jb_buffer &jb, int64_t now, int64_t interp_ms, int64_t diff) {
    jb_info &info = jb.info;
    loss_lost(info);
    ++info.count_lost;
    if (above_target(jb, diff) && now > add(info.last_adjust_time, skip_interval)) {
        info.current_offset = sub(info.current_offset, info.last_frame_ms);
        info.last_adjust_time = now;
        info.interp_run = 0;
        trace("S");
        return JB_RESULT_NOFRAME;
    }
    info.next_play_ts = add(info.next_play_ts, interp_ms);
    info.last_frame_ms = interp_ms;
    count_interpolation(info);
    trace("L");
    return JB_RESULT_INTERP;
}

// While talking, frames are due by voice time: next_play_ts - current_offset.
int get_talking(jb_buffer &jb, jb_frame *out, int64_t now, int64_t interp_ms, int64_t diff) {
    if (should_grow(jb, now, diff))
        return grow(jb, now, interp_ms);
    const int64_t playing = sub(jb.info.next_play_ts, jb.info.current_offset);
    if (jb.queue && jb.queue->ts <= playing)
        return play_due_frame(jb, out, now, diff);
    return fill_missing_slot(jb, now, interp_ms, diff);
}

// While silent, frames are due by the caller's clock: now - current_offset.
int get_silent(jb_buffer &jb, jb_frame *out, int64_t now, int64_t interp_ms, int64_t diff) {
    jb_info &info = jb.info;
    if (above_target(jb, diff) && now > add(info.last_adjust_time, silent_shrink_after)) {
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
    margin_after_in_time(jb);
    info.current_offset = info.target;
    if (adaptive(jb)) {
        // A talk spurt may start at any offset: where the delays allow only
        // the late-loss target beyond it, if that is near the target.
        const int64_t q = history_upper(jb, jb.late_goal);
        if (q > info.target && q <= add(info.target, margin_reach(info)))
            info.current_offset = q;
    }
    info.silence_start = 0;
    jb.grow_pending = 0;
    info.next_play_ts = add(add(out->ts, info.current_offset), out->length_ms);
    info.last_frame_ms = out->length_ms;
    trace("V");
    return JB_RESULT_OK;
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
    update_target(*jb);
    const int64_t diff = sub(jb->info.target, jb->info.current_offset);
    if (jb->info.silence_start == 0)
        return get_talking(*jb, frameout, now, interp_ms, diff);
    return get_silent(*jb, frameout, now, interp_ms, diff);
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
    if (above_target(*jb, sub(info.target, info.current_offset)))
        return add(info.last_adjust_time, silent_shrink_retry);
    return add(jb->queue->ts, info.target);
}

} // extern "C"
