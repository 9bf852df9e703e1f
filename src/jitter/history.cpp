// The delay window is kept sorted as delays enter and leave it, so the jitter
// statistics are two array reads. They equal those of the 20-largest and
// 20-smallest lists padded with the 32-bit limits, which is how the buffer's
// statistics are defined: entry k (k < 20 <= window length or k below the
// window length) of those lists is the k-th largest delay raised to at
// least INT32_MIN, and the k-th smallest lowered to at most INT32_MAX.
#include "jitter/history.h"

#include "jitter/hooks.h"

#include <algorithm>
#include <climits>
#include <cstring>

namespace jb {
namespace {

constexpr int64_t compact_min = INT16_MIN;
constexpr int64_t compact_max = INT16_MAX;

int window_len(const jb_buffer &jb) {
    return std::min<int32_t>(jb.delay_count, history_len);
}

// The count after one more delay. Once the ring is full only the position
// modulo the ring length matters, so at the 32-bit limit the count folds back
// into [history_len, 2 * history_len) at the same position.
int32_t next_count(int32_t count) {
    if (count < INT32_MAX)
        return count + 1;
    return history_len + static_cast<int32_t>((static_cast<int64_t>(count) + 1) % history_len);
}

// First position in [first, first + n) whose value is not below v (Less:
// a < v) or is above v (Less: a <= v), found without data-dependent
// branches: the window is searched on every voice frame.
template <typename T, typename Less>
T *search(T *first, int n, T v, Less less) {
    while (n > 1) {
        const int half = n / 2;
        first = less(first[half - 1], v) ? first + half : first;
        n -= half;
    }
    return n == 1 && less(*first, v) ? first + 1 : first;
}
// The same over a length known when compiling, fully unrolled.
template <int N, typename T, typename Less>
T *search(T *first, T v, Less less) {
    if constexpr (N > 1) {
        constexpr int half = N / 2;
        first = less(first[half - 1], v) ? first + half : first;
        return search<N - half>(first, v, less);
    } else {
        return less(*first, v) ? first + 1 : first;
    }
}
constexpr auto below = [](auto a, auto b) { return a < b; };
constexpr auto not_above = [](auto a, auto b) { return a <= b; };

// Puts `in` into the sorted window of n values, replacing `out` (one of
// them) when the ring is full. Only the entries between the two positions
// move.
template <typename T>
void window_add(T *ordered, int n, bool full, T out, T in) {
    if (!full) {
        T *at = search(ordered, n, in, not_above);
        std::memmove(at + 1, at, static_cast<size_t>(ordered + n - at) * sizeof(T));
        *at = in;
        return;
    }
    // A delay that replaces an equal one (a steady stream, delays in whole
    // ms) leaves the order as it is.
    if (in == out)
        return;
    // A full window has a fixed length, so both searches unroll.
    T *gone = search<history_len>(ordered, out, below);
    if (in >= out) {
        T *at = search<history_len>(ordered, in, below);
        if (at > gone) {
            std::memmove(gone, gone + 1, static_cast<size_t>(at - gone - 1) * sizeof(T));
            gone = at - 1;
        }
        *gone = in;
    } else {
        T *at = search<history_len>(ordered, in, not_above);
        std::memmove(at + 1, at, static_cast<size_t>(gone - at) * sizeof(T));
        *at = in;
    }
}

// Offset of `delay` from the compact base, if it fits in 16 bits.
bool compact_offset(const jb_buffer &jb, int64_t delay, int16_t &off) {
    int64_t d;
    if (__builtin_sub_overflow(delay, jb.delay_base, &d) || d < compact_min || d > compact_max)
        return false;
    off = static_cast<int16_t>(d);
    return true;
}

// Moves the compact base so the window and `delay` all fit, if they span
// little enough.
bool rebase(jb_buffer &jb, int64_t delay) {
    const int n = window_len(jb);
    const int64_t lo = std::min(jb.delay_base + jb.ordered[0], delay);
    const int64_t hi = std::max(jb.delay_base + jb.ordered[n - 1], delay);
    if (static_cast<uint64_t>(hi) - static_cast<uint64_t>(lo) > static_cast<uint64_t>(compact_span))
        return false;
    const int64_t base = lo + (hi - lo + 1) / 2; // lo - base >= -32768, hi - base <= 32767
    const int shift = static_cast<int>(jb.delay_base - base);
    for (int i = 0; i < n; ++i) {
        jb.delays[i] = static_cast<int16_t>(jb.delays[i] + shift);
        jb.ordered[i] = static_cast<int16_t>(jb.ordered[i] + shift);
    }
    jb.delay_base = base;
    return true;
}

bool go_wide(jb_buffer &jb) {
    if (!jb.wide) {
        jb.wide = static_cast<wide_history *>(allocate(sizeof(wide_history)));
        if (!jb.wide)
            return false;
    }
    const int n = window_len(jb);
    for (int i = 0; i < n; ++i) {
        jb.wide->delays[i] = jb.delay_base + jb.delays[i];
        jb.wide->ordered[i] = jb.delay_base + jb.ordered[i];
    }
    jb.wide_active = 1;
    return true;
}

// Ends block number `block` of recent_block delays.
void close_block(jb_buffer &jb, int32_t block) {
    jb.block_maxes[block % recent_blocks] = jb.block_max;
    jb.recent_max = *std::max_element(jb.block_maxes, jb.block_maxes + recent_blocks);
    jb.block_max = INT64_MIN;
}

// What the adaptive target keeps of `delay`, about to be recorded at ring
// position `pos` (pushing a delay out when the ring is full).
inline void track_for_adaptive(jb_buffer &jb, int64_t delay, bool full, int pos) {
    // The choice of slow frames to give up rests on the slowest delays
    // alone: a delay that enters or leaves below them leaves it as it is,
    // and so does one entering at the floor (the slowest delays keep their
    // values: one equal to the floor's moves down to it). The tick before
    // counts the delays above it, which may be below the floor.
    const bool leaves_slowest = full && history_at(jb, pos) >= jb.tail_floor;
    if (!full || leaves_slowest || delay > jb.tail_floor) {
        jb.tail_dirty = 1;
        jb.tick_valid = 0;
    } else if (delay == jb.tail_floor) {
        jb.tick_valid = 0;
    }
    jb.run_min = std::min(jb.last_recorded, delay);
    jb.last_recorded = delay;
    jb.block_max = std::max(jb.block_max, delay);
    const int64_t number = jb.delay_count; // of this delay
    if ((number + 1) % recent_block == 0)
        close_block(jb, static_cast<int32_t>(number / recent_block));
}

} // namespace

void clear_history(jb_buffer &jb) {
    jb.delay_count = 0;
    jb.jitter_stale = 1;
    jb.delay_base = 0;
    jb.wide_active = 0;
    refresh_recent(jb);
    jb.last_recorded = jb.run_min = INT64_MIN;
}

bool history_can_take(jb_buffer &jb, int64_t delay) {
    int16_t off;
    if (jb.wide_active || compact_offset(jb, delay, off))
        return true;
    if (jb.delay_count == 0) {
        jb.delay_base = delay;
        return true;
    }
    return rebase(jb, delay) || go_wide(jb);
}

void record_delay(jb_buffer &jb, int64_t delay) {
    const int pos = jb.delay_count % history_len;
    const bool full = jb.delay_count >= history_len;
    const int n = window_len(jb);
    if (jb.late_goal != 0)
        track_for_adaptive(jb, delay, full, pos);
    if (jb.wide_active) {
        window_add(jb.wide->ordered, n, full, jb.wide->delays[pos], delay);
        jb.wide->delays[pos] = delay;
    } else {
        // history_can_take has made sure the offset fits.
        const auto off = static_cast<int16_t>(sub(delay, jb.delay_base));
        window_add(jb.ordered, n, full, jb.delays[pos], off);
        jb.delays[pos] = off;
    }
    jb.delay_count = next_count(jb.delay_count);
    jb.jitter_stale = 1;
}

void refresh_recent(jb_buffer &jb) {
    std::fill(jb.block_maxes, jb.block_maxes + recent_blocks, INT64_MIN);
    jb.recent_max = jb.block_max = INT64_MIN;
    // Delay number c (counted as delay_count counts) is in block c / recent_block.
    const int32_t count = jb.delay_count;
    const int32_t partial = count % recent_block;
    const int n = std::min(window_len(jb), partial + recent_frames);
    for (int i = 1; i <= n; ++i) {
        const int32_t c = count - i;
        int64_t &slowest =
            i <= partial ? jb.block_max : jb.block_maxes[c / recent_block % recent_blocks];
        slowest = std::max(slowest, history_at(jb, c % history_len));
    }
    jb.recent_max = *std::max_element(jb.block_maxes, jb.block_maxes + recent_blocks);
}

void redraw_jitter(jb_buffer &jb) {
    jb.jitter_stale = 0;
    const int n = window_len(jb);
    if (n == 0) { // as after a reset: nothing measured yet
        jb.info.jitter = 0;
        jb.info.min_delay = 0;
        return;
    }
    const int k = (3 * n) / 100;
    const int64_t low = std::min<int64_t>(history_ordered(jb, k), INT32_MAX);
    const int64_t high = std::max<int64_t>(history_ordered(jb, n - 1 - k), INT32_MIN);
    jb.info.jitter = sub(high, low);
    jb.info.min_delay = low;
}

int64_t history_upper(const jb_buffer &jb, int64_t top_ppm) {
    const int n = window_len(jb);
    if (n == 0)
        return 0;
    const auto k = static_cast<int>(std::min<int64_t>(top_ppm, 1000000) * n / 1000000);
    return std::max<int64_t>(history_ordered(jb, n - 1 - std::min(k, n - 1)), INT32_MIN);
}

namespace {

// The adaptive target's choice over one form of the sorted window (see
// history_tail): its values are base + ordered[i], ascending.
template <typename T>
int64_t tail_choice(const T *ordered, int64_t base, int n, int64_t goal_ppm, int64_t &floor) {
    // The j-th slowest delay (from 0) leaves j frames of the window late.
    const T *slowest = ordered + n - 1;
    const int k =
        std::min(n - 1, static_cast<int>(std::min<int64_t>(goal_ppm, 1000000) * n / 1000000));
    const int most = std::min(n - 1, static_cast<int>(adaptive_outlier_ppm * n / 1000000));
    floor = base + slowest[-most];
    // Delays are compared as offsets from `low`, bounded so that odd caller
    // times cannot overflow the costs, in thousandths of a millisecond.
    const int64_t low = slowest[-most];
    auto above_low = [&](T d) {
        if constexpr (sizeof(T) < sizeof(int32_t)) // compact offsets cannot overflow
            return 1000 * (static_cast<int64_t>(d) - low);
        return 1000 *
               static_cast<int64_t>(std::min<uint64_t>(
                   static_cast<uint64_t>(static_cast<int64_t>(d)) - static_cast<uint64_t>(low),
                   1000000000));
    };
    // One more late frame costs `per` thousandths of a millisecond: a frame
    // is 100/n percentage points, and a wider tail is worth more.
    const auto spread = static_cast<int64_t>(std::min<uint64_t>(
        static_cast<uint64_t>(static_cast<int64_t>(slowest[0])) - static_cast<uint64_t>(low),
        1000000));
    const int64_t per =
        tail_cost_per_point * 100000 * (tail_spread_unit + spread) / (tail_spread_unit * n);
    int best = k;
    int64_t best_cost = above_low(slowest[-k]), lost = 0;
    for (int j = k + 1; j <= most; ++j) {
        lost += per;
        // No later delay is below `low`: once even that cannot win, none can.
        if (lost >= best_cost)
            break;
        const int64_t cost = lost + above_low(slowest[-j]);
        if (cost < best_cost) {
            best_cost = cost;
            best = j;
        }
    }
    return std::max<int64_t>(base + slowest[-best], INT32_MIN);
}

} // namespace

int64_t history_tail(const jb_buffer &jb, int64_t goal_ppm, int64_t &floor) {
    const int n = window_len(jb);
    floor = INT64_MIN;
    if (n == 0)
        return 0;
    if (jb.wide_active)
        return tail_choice(jb.wide->ordered, 0, n, goal_ppm, floor);
    return tail_choice(jb.ordered, jb.delay_base, n, goal_ppm, floor);
}

namespace {

// How many of the n ascending values are above v, found among the slowest
// cap + 1 of them only (see history_above).
template <typename T>
int count_above(const T *ordered, int n, T v, int cap) {
    const int from = n - 1 - std::min(cap, n - 1);
    if (ordered[from] > v) // all of them are
        return n - from;
    return static_cast<int>(ordered + n - search<const T>(ordered + from, n - from, v, not_above));
}

} // namespace

int history_above(const jb_buffer &jb, int64_t delay, int cap) {
    const int n = window_len(jb);
    if (n == 0)
        return 0;
    if (jb.wide_active)
        return count_above<int64_t>(jb.wide->ordered, n, delay, cap);
    // Offsets outside the compact range are above or below every delay.
    int64_t d;
    if (__builtin_sub_overflow(delay, jb.delay_base, &d) || d > compact_max)
        return 0;
    if (d < compact_min)
        return n;
    return count_above<int16_t>(jb.ordered, n, static_cast<int16_t>(d), cap);
}

int64_t history_at(const jb_buffer &jb, int pos) {
    return jb.wide_active ? jb.wide->delays[pos] : jb.delay_base + jb.delays[pos];
}

int64_t history_ordered(const jb_buffer &jb, int i) {
    return jb.wide_active ? jb.wide->ordered[i] : jb.delay_base + jb.ordered[i];
}

void release_history(jb_buffer &jb) {
    release(jb.wide);
    jb.wide = nullptr;
    jb.wide_active = 0;
}

} // namespace jb
