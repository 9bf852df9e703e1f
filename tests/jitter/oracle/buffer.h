// The jitter buffer as it was before its history became incremental, kept
// unchanged as the reference the current one is compared with: every result,
// output frame, statistic and output line must agree. Its functions carry the
// public names inside namespace jb_oracle, on its own record.
#pragma once
#include "iaxkit/jitter.h"

#include <cstdint>

namespace jb_oracle {

// Length of the delay history ring.
inline constexpr int history_len = 500;
// Number of largest and of smallest delays kept as cached extremes.
inline constexpr int extremes_len = 20;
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

struct jb_buffer {
    jb_info info;
    int64_t delays[jb_oracle::history_len];
    // Delays recorded since the last reset or resynchronisation; the next goes
    // to position delay_count % history_len.
    int32_t delay_count;
    int64_t top_delays[jb_oracle::extremes_len];    // largest first
    int64_t bottom_delays[jb_oracle::extremes_len]; // smallest first
    int32_t extremes_valid;
    jb_frame *queue; // earliest frame; its prev is the latest
    jb_frame *spare_frames;
};

jb_buffer *jb_new();
void jb_destroy(jb_buffer *jb);
void jb_reset(jb_buffer *jb);
int jb_setconf(jb_buffer *jb, const jb_conf *conf);
void jb_setoutput(jb_output_function errf, jb_output_function warnf, jb_output_function dbgf);
int jb_put(jb_buffer *jb, void *data, int32_t type, int64_t length_ms, int64_t ts, int64_t now);
int jb_get(jb_buffer *jb, jb_frame *frameout, int64_t now, int64_t interp_ms);
int jb_getall(jb_buffer *jb, jb_frame *frameout);
int64_t jb_next(jb_buffer *jb);
int jb_getinfo(jb_buffer *jb, jb_info *info);

} // namespace jb_oracle
