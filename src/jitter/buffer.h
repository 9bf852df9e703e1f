// The jitter buffer's own record and the arithmetic every part of it uses.
#pragma once
#include "iaxkit/jitter.h"

#include <cstdint>

namespace jb {

// Length of the delay history ring.
inline constexpr int history_len = 500;
// Delays are kept as 16-bit offsets from a base while the history spans
// less than this; a wider history moves to 64-bit storage.
inline constexpr int64_t compact_span = 65535;
// Margin added to the target until the application configures another.
inline constexpr int64_t default_target_extra = 40;
// Resynchronisation threshold before the first jb_setconf.
inline constexpr int64_t default_resync_limit = 1000;
// Voice frames refused in a row as a delay jump before the buffer
// resynchronises on the next one.
inline constexpr int64_t max_refused_jumps = 3;
// Full scale of the loss average: 100%.
inline constexpr int64_t loss_full_scale = 100000;
// Weight of one frame in the loss average is 1/loss_window.
inline constexpr int64_t loss_window = 500;

// Delays a history must hold before its spread is trusted: until then the
// adaptive target has a floor (see warmup_floor in playout.cpp).
inline constexpr int64_t warmup_frames = 50;
// Share of the slowest delays (in millionths) the adaptive target may give
// up as late beyond its loss target, when waiting for them costs more delay
// than their loss is worth.
inline constexpr int64_t adaptive_outlier_ppm = 60000;
// What a percentage point of late loss beyond the target is worth, in ms of
// playout delay, on a tail whose spread (slowest delay minus the delay at
// adaptive_outlier_ppm) is nothing; every tail_spread_unit ms of spread adds
// as much again, so a wide tail is waited for more than a few isolated
// spikes.
inline constexpr int64_t tail_cost_per_point = 6;
inline constexpr int64_t tail_spread_unit = 40;
// On a caller's clock the tick before the target is weighed the same way, at
// tick_cost_per_point for a percentage point (half that at the start of a
// talk spurt, which plays only until the next silence). A continuous stream
// moves down to it only while the tick after keeps within the loss target
// and the tick before leaves at most tick_down_ppm of the window late, and
// stays there while it is worth it.
inline constexpr int64_t tick_cost_per_point = 5;
inline constexpr int64_t tick_down_ppm = 15000;
// After a burst of slow frames the adaptive target comes back down within
// recent_frames: it is never above the slowest of the last recent_frames
// delays (kept per recent_block delays). Nor is it below the faster of the
// last two delays: slow frames in a row (a queue building up, a route
// change) are not isolated spikes to give up.
inline constexpr int32_t recent_block = 25;
inline constexpr int32_t recent_frames = 250;
inline constexpr int32_t recent_blocks = recent_frames / recent_block;
// Block numbers modulo recent_blocks survive delay_count's fold (it keeps
// the position modulo history_len).
static_assert(history_len % (recent_block * recent_blocks) == 0 &&
              recent_frames % recent_block == 0 && recent_frames <= history_len);
// Calls in a row at one phase of the frame length after which a caller that
// has shown a clock of its own is taken to ask on that clock.
inline constexpr int32_t clock_calls = 3;
// Full scale of the late-loss target: 100%.
inline constexpr int64_t goal_full_scale = 1000000;

// Minimum intervals between playout adjustments (ms).
inline constexpr int64_t grow_interval = 40;
inline constexpr int64_t drop_interval = 500;
inline constexpr int64_t skip_interval = 80;
// A silent shrink needs at least 10 ms since the last adjustment.
inline constexpr int64_t silent_shrink_after = 9;
inline constexpr int64_t silent_shrink_retry = 10;

// Caller-supplied times may be anything, so sums and differences wrap
// modulo 2^64 instead of overflowing: odd inputs give odd decisions, never
// undefined behaviour.
constexpr int64_t add(int64_t a, int64_t b) {
    return static_cast<int64_t>(static_cast<uint64_t>(a) + static_cast<uint64_t>(b));
}
constexpr int64_t sub(int64_t a, int64_t b) {
    return static_cast<int64_t>(static_cast<uint64_t>(a) - static_cast<uint64_t>(b));
}
constexpr int64_t neg(int64_t a) {
    return sub(0, a);
}

// Length of the frames being played, for the adaptive rules.
constexpr int64_t frame_len(const jb_info &info) {
    return info.last_frame_ms > 0 ? info.last_frame_ms : 20;
}

// The delay of a voice frame stamped `ts` that arrives at `now`, measured
// against the buffer's timeline.
constexpr int64_t frame_delay(const jb_info &info, int64_t ts, int64_t now) {
    return sub(now, sub(ts, info.sync_offset));
}

// Low 32 bits of a - b, as a magnitude: the delay check compares on 32 bits.
constexpr int64_t jump_32(int64_t a, int64_t b) {
    const int32_t d = static_cast<int32_t>(static_cast<uint32_t>(a) - static_cast<uint32_t>(b));
    return d < 0 ? -static_cast<int64_t>(d) : d;
}

// The largest jump from the last delay that still continues the timeline.
constexpr int64_t resync_threshold(const jb_info &info) {
    return add(info.conf.resync_limit, add(info.jitter, info.jitter));
}

// Whether a voice frame of this delay continues the buffer's timeline (it is
// taken as it is) rather than jumping from it (refused, or a new timeline
// started on it). With resynchronisation off every delay continues it.
constexpr bool continues_timeline(const jb_info &info, int64_t delay) {
    return info.conf.resync_limit == -1 ||
           jump_32(delay, info.last_delay) <= resync_threshold(info);
}

} // namespace jb

// Callers compiled against the public header rely on this layout.
static_assert(sizeof(jb_conf) == 4 * sizeof(int64_t));
static_assert(sizeof(jb_info) == sizeof(jb_conf) + 20 * sizeof(int64_t));

namespace jb {
// The history in full 64-bit form, used only while it is too wide for the
// compact one: allocated on the first such delay and kept until jb_destroy.
struct wide_history {
    int64_t delays[history_len];
    int64_t ordered[history_len];
};
} // namespace jb

struct jb_buffer {
    jb_info info;
    // The delay history twice over: `delays` is the ring in arrival order,
    // `ordered` the same delays sorted, so both ends of the window are at
    // hand. Both hold offsets from delay_base unless wide_active is set.
    int64_t delay_base;
    int16_t delays[jb::history_len];
    int16_t ordered[jb::history_len];
    // Delays recorded since the last reset or resynchronisation; the next goes
    // to position delay_count % history_len.
    int32_t delay_count;
    int16_t wide_active;
    // Set when the history changed since info.jitter and info.min_delay
    // were last drawn from it: every jb_get asks for them, most between
    // talk spurts or twice for one frame, and they are only redrawn then.
    int16_t jitter_stale;
    jb::wide_history *wide;
    // The adaptive target (jb_set_adaptive): the late-loss target in
    // millionths, 0 when off.
    int64_t late_goal;
    // The caller's cadence, learnt from its jb_get calls while adaptive: the
    // phase of the last call modulo the frame length, the calls in a row at
    // that phase, and whether the caller has shown a clock of its own (a
    // call before the time the buffer asked for) since the phase last
    // changed.
    int64_t call_phase;
    int32_t call_hits;
    int32_t own_clock;
    // The delay the adaptive target plays at (history_tail), chosen from
    // the delays at or above tail_floor; tail_dirty is set when a delay
    // recorded or pushed out may change the choice.
    int64_t tail;
    int64_t tail_floor;
    int32_t tail_dirty;
    // Set while a talk spurt plays at the caller's tick before the target
    // (spurt_offset), until it grows.
    int32_t spurt_low;
    // The tick before the target as last weighed in a stream on a caller's
    // clock (talking_tick): its delay, the rule it was weighed by, and the
    // answer; tick_valid is cleared with tail_dirty, when the slowest
    // delays may have changed.
    int64_t tick_low;
    int32_t tick_rule;
    int16_t tick_worth;
    int16_t tick_valid;
    // The slowest delay of each of the last recent_blocks whole blocks of
    // recent_block delays (block number modulo recent_blocks), the slowest
    // of them, and the slowest of the block under way (adaptive only).
    int64_t block_maxes[jb::recent_blocks];
    int64_t recent_max;
    int64_t block_max;
    // The last delay recorded and the smaller of it and the one before.
    int64_t last_recorded;
    int64_t run_min;
    jb_frame *queue; // earliest frame; its prev is the latest
    jb_frame *spare_frames;
};

namespace jb {
// Where the playout offset and the target stand before the first frame:
// target_extra, or with the adaptive target the floor it keeps while the
// spread is learnt (a quarter frame, or target_extra if smaller).
int64_t starting_offset(const jb_buffer &jb);
} // namespace jb

// Sessions are many: the record must stay small.
static_assert(sizeof(jb_buffer) <= 2560);
