// The delay history of voice frames and the jitter statistics drawn from it.
#pragma once
#include "jitter/buffer.h"

namespace jb {

// Empties the history (after a reset or a resynchronisation).
void clear_history(jb_buffer &jb);

// Makes room for `delay` in the history's storage: moves the compact offsets
// to a new base, or switches to the wide form. Returns false, changing
// nothing, only when the wide form is needed and memory is short.
bool history_can_take(jb_buffer &jb, int64_t delay);

// Records one delay; history_can_take must have accepted it.
void record_delay(jb_buffer &jb, int64_t delay);

// Brings info.jitter and info.min_delay up to date.
void redraw_jitter(jb_buffer &jb);
inline void update_jitter(jb_buffer &jb) {
    if (jb.jitter_stale)
        redraw_jitter(jb);
}

// The delay below which all but `top_ppm` millionths of the window lie (the
// k-th largest, k = top_ppm * n / 10^6, raised to at least INT32_MIN as the
// jitter statistics are); 0 for an empty history.
int64_t history_upper(const jb_buffer &jb, int64_t top_ppm);

// The delay the adaptive target plays at for a late-loss target of
// `goal_ppm` millionths: the one that leaves that share of the window late,
// or a smaller one that leaves more late (at most adaptive_outlier_ppm in
// all) when the delay it saves is worth more than their loss (see
// tail_cost_per_point); 0 for an empty history. Only the delays at or above
// the one it leaves in `floor` (the slowest adaptive_outlier_ppm) decide
// it, and record_delay sets tail_dirty when one of those may have changed.
int64_t history_tail(const jb_buffer &jb, int64_t goal_ppm, int64_t &floor);

// How many delays of the window are above `delay`: the frames a playout
// delay of `delay` would have left late. Exact up to `cap`; beyond it, some
// count above `cap` (only the slowest cap + 1 delays are looked at).
int history_above(const jb_buffer &jb, int64_t delay, int cap);

// Takes recent_max afresh from the last recent_frames delays and starts a
// new block (record_delay does it at the end of every block while the
// adaptive target is on, jb_set_adaptive when it is turned on).
void refresh_recent(jb_buffer &jb);

// The delay at ring position `pos`, and the i-th smallest delay of the
// window (for tests).
int64_t history_at(const jb_buffer &jb, int pos);
int64_t history_ordered(const jb_buffer &jb, int i);

// Releases the wide storage (jb_destroy).
void release_history(jb_buffer &jb);

} // namespace jb
