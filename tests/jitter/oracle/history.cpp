#include "oracle/history.h"

#include <algorithm>
#include <climits>
#include <iterator>

namespace jb_oracle {
namespace {

// Fill values of the extremes before a rebuild: the 32-bit limits, so that a
// short history leaves visible markers that the outlier index never reaches.
constexpr int64_t top_fill = INT32_MIN;
constexpr int64_t bottom_fill = INT32_MAX;

// Inserts v into a list sorted so that `before` holds between neighbours,
// behind the entries it does not precede, dropping the last entry. The caller
// has checked that v precedes the last entry.
template <typename Before>
void insert_extreme(int64_t (&list)[extremes_len], int64_t v, Before before) {
    int i = extremes_len - 1;
    for (; i > 0 && before(v, list[i - 1]); --i)
        list[i] = list[i - 1];
    list[i] = v;
}

void rebuild_extremes(jb_buffer &jb) {
    std::fill(std::begin(jb.top_delays), std::end(jb.top_delays), top_fill);
    std::fill(std::begin(jb.bottom_delays), std::end(jb.bottom_delays), bottom_fill);
    // The window is the last min(count, ring length) delays. They fill the
    // ring from position 0 after every restart, so they are its first n
    // positions; the extremes do not depend on the order they are seen in.
    const int n = std::min<int>(jb.delay_count, history_len);
    for (int i = 0; i < n; ++i) {
        const int64_t d = jb.delays[i];
        if (d > jb.top_delays[extremes_len - 1])
            insert_extreme(jb.top_delays, d, [](int64_t a, int64_t b) { return a > b; });
        if (d < jb.bottom_delays[extremes_len - 1])
            insert_extreme(jb.bottom_delays, d, [](int64_t a, int64_t b) { return a < b; });
    }
    jb.extremes_valid = 1;
}

// The count after one more delay. Once the ring is full only the position
// modulo the ring length matters, so at the 32-bit limit the count folds back
// into [history_len, 2 * history_len) at the same position.
int32_t next_count(int32_t count) {
    if (count < INT32_MAX)
        return count + 1;
    return history_len + static_cast<int32_t>((static_cast<int64_t>(count) + 1) % history_len);
}

} // namespace

void clear_history(jb_buffer &jb) {
    jb.delay_count = 0;
    jb.extremes_valid = 0;
}

void record_delay(jb_buffer &jb, int64_t delay) {
    int64_t &slot = jb.delays[jb.delay_count % history_len];
    const int64_t pushed_out = slot;
    slot = delay;
    jb.delay_count = next_count(jb.delay_count);
    if (!jb.extremes_valid)
        return;
    const int64_t low = jb.bottom_delays[extremes_len - 1];
    const int64_t high = jb.top_delays[extremes_len - 1];
    const bool ring_full = jb.delay_count >= history_len;
    const bool entering_inside = delay >= low && delay <= high;
    const bool leaving_inside = pushed_out > low && pushed_out < high;
    if (!(ring_full && entering_inside && leaving_inside))
        jb.extremes_valid = 0;
}

void update_jitter(jb_buffer &jb) {
    if (!jb.extremes_valid && jb.delay_count != 0)
        rebuild_extremes(jb);
    const int64_t n = std::min<int64_t>(jb.delay_count, history_len);
    const int64_t k = (3 * n) / 100;
    jb.info.jitter = sub(jb.top_delays[k], jb.bottom_delays[k]);
    jb.info.min_delay = jb.bottom_delays[k];
}

} // namespace jb_oracle
