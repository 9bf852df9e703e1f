// The delay history of voice frames and the jitter statistics drawn from it.
#pragma once
#include "oracle/buffer.h"

namespace jb_oracle {

// Empties the history (after a reset or a resynchronisation).
void clear_history(jb_buffer &jb);

// Records one delay in the ring, keeping the cached extremes valid only when
// the delay entering and the one pushed out cannot change them.
void record_delay(jb_buffer &jb, int64_t delay);

// Brings info.jitter and info.min_delay up to date, rebuilding the cached
// extremes first when they no longer match the history.
void update_jitter(jb_buffer &jb);

} // namespace jb_oracle
