// Lifecycle, configuration, putting frames in and the statistics record.
#include "jitter/buffer.h"

#include "jitter/history.h"
#include "jitter/hooks.h"
#include "jitter/queue.h"

#include <algorithm>
#include <cstring>

namespace jb {
namespace {

void move_offsets_to_start(jb_buffer &jb) {
    jb.info.current_offset = starting_offset(jb);
    jb.info.target = jb.info.current_offset;
}

// A delay too far from the others for the compact history, with no memory
// for the wide one: the frame is refused and nothing else changes.
bool refuse_for_memory() {
    if (output().error)
        output().error("cannot allocate delay history\n");
    return false;
}

// Runs the delay history and resynchronisation rule for a voice frame.
// Returns false when the frame is refused as a delay discontinuity.
bool accept_delay(jb_buffer &jb, int64_t ts, int64_t now) {
    jb_info &info = jb.info;
    int64_t delay = frame_delay(info, ts, now);
    if (info.conf.resync_limit != -1) {
        const int64_t threshold = resync_threshold(info);
        if (jump_32(delay, info.last_delay) <= threshold) {
            if (!history_can_take(jb, delay))
                return refuse_for_memory();
            info.last_delay = delay;
            info.jump_count = 0;
        } else if (info.jump_count + 1 <= max_refused_jumps) {
            ++info.jump_count;
            return false;
        } else {
            const int64_t new_offset = sub(ts, now);
            info.jump_count = 0;
            clear_history(jb);
            if (output().warning)
                output().warning("Resyncing the jb. last_delay %ld, this delay %ld, threshold "
                                 "%ld, new offset %ld\n",
                                 static_cast<long>(info.last_delay), static_cast<long>(delay),
                                 static_cast<long>(threshold), static_cast<long>(new_offset));
            info.sync_offset = new_offset;
            info.last_delay = 0;
            delay = 0;
        }
    } else if (!history_can_take(jb, delay)) {
        return refuse_for_memory();
    }
    record_delay(jb, delay);
    return true;
}

} // namespace
} // namespace jb

using namespace jb;

extern "C" {

IAXKIT_API jb_buffer *jb_new(void) {
    auto *b = static_cast<jb_buffer *>(allocate(sizeof(jb_buffer)));
    if (!b)
        return nullptr;
    std::memset(b, 0, sizeof *b);
    b->info.conf.resync_limit = default_resync_limit;
    b->info.conf.target_extra = default_target_extra;
    jb_reset(b);
    return b;
}

IAXKIT_API void jb_destroy(jb_buffer *jb) {
    if (!jb)
        return;
    release_frames(*jb);
    release_history(*jb);
    release(jb);
}

IAXKIT_API void jb_reset(jb_buffer *jb) {
    if (!jb)
        return;
    release_frames(*jb);
    const jb_conf conf = jb->info.conf;
    wide_history *wide = jb->wide; // kept for reuse
    const int64_t late_goal = jb->late_goal;
    std::memset(jb, 0, sizeof *jb);
    clear_history(*jb);
    jb->info.conf = conf;
    jb->wide = wide;
    jb->late_goal = late_goal;
    move_offsets_to_start(*jb);
    jb->info.silence_start = -1;
}

IAXKIT_API int jb_setconf(jb_buffer *jb, const jb_conf *conf) {
    if (!jb || !conf)
        return -1;
    jb_conf &c = jb->info.conf;
    c.jitter_cap = conf->jitter_cap;
    c.resync_limit = conf->resync_limit;
    c.max_interp_run = conf->max_interp_run;
    c.target_extra = conf->target_extra == -1 ? default_target_extra : conf->target_extra;
    move_offsets_to_start(*jb);
    return JB_RESULT_OK;
}

IAXKIT_API int jb_set_adaptive(jb_buffer *jb, double target_late_loss_pct) {
    // Written so that a NaN fails the test; no libm call, so static C
    // programs need not link it.
    if (!jb || !(target_late_loss_pct <= 100))
        return -1;
    const int64_t goal =
        target_late_loss_pct > 0
            ? std::max<int64_t>(
                  1, static_cast<int64_t>(target_late_loss_pct * (goal_full_scale / 100) + 0.5))
            : 0;
    jb->late_goal = goal;
    jb->tail_dirty = 1; // the choice of slow frames to give up depends on it
    jb->tick_valid = 0;
    if (goal != 0) { // what was recorded while it was off is not known
        refresh_recent(*jb);
        jb->last_recorded = jb->run_min = INT64_MIN;
    }
    if (jb->info.silence_start == -1 && jb->delay_count == 0) // nothing played or learnt yet
        move_offsets_to_start(*jb);
    return 0;
}

IAXKIT_API int jb_put(jb_buffer *jb, void *data, int32_t type, int64_t length_ms, int64_t ts,
                      int64_t now) {
    if (!jb)
        return JB_RESULT_DROP;
    ++jb->info.count_in;
    if (type == JB_FRAME_VOICE && ts > 0 && !accept_delay(*jb, ts, now))
        return JB_RESULT_DROP;
    jb_frame *f = acquire_frame(*jb);
    if (!f) {
        if (output().error)
            output().error("cannot allocate frame\n");
        return JB_RESULT_DROP;
    }
    ++jb->info.count_queued;
    f->data = data;
    f->ts = sub(ts, jb->info.sync_offset);
    f->length_ms = length_ms;
    f->type = type;
    return enqueue(*jb, f);
}

IAXKIT_API int jb_getall(jb_buffer *jb, jb_frame *frameout) {
    if (!jb || !frameout || !jb->queue)
        return JB_RESULT_NOFRAME;
    take_first(*jb, frameout);
    return JB_RESULT_OK;
}

IAXKIT_API int jb_getinfo(jb_buffer *jb, jb_info *info) {
    if (!jb || !info)
        return -1;
    update_jitter(*jb);
    *info = jb->info;
    return JB_RESULT_OK;
}

} // extern "C"
