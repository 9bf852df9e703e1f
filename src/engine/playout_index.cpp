// The playout index: two binary heaps of sessions. `waiting` holds sessions
// by the time their jitter buffer falls due; a loop pass moves those due
// into `ready`, which hands them out newest session first, as a walk of
// every session from the newest would visit them.
#include "engine/playout_index.h"

#include <limits>

#include "engine/clock.h"
#include "engine/indexed_heap.h"
#include "engine/session.h"

namespace iax {
namespace {

constexpr uint8_t kNowhere = detail::kPlayoutNowhere;
constexpr uint8_t kWaiting = detail::kPlayoutWaiting;
constexpr uint8_t kReady = detail::kPlayoutReady;

struct by_due {
    static bool before(const iax_session *a, const iax_session *b) {
        if (a->playout_due_us != b->playout_due_us)
            return a->playout_due_us < b->playout_due_us;
        return a->serial > b->serial;
    }
};
struct by_newest {
    static bool before(const iax_session *a, const iax_session *b) { return a->serial > b->serial; }
};

// Where a session keeps its place, whichever heap holds it.
template <class Order>
struct at_playout_pos : Order {
    static void set_pos(iax_session *s, size_t i) { s->playout_pos = static_cast<uint32_t>(i); }
    static size_t pos(const iax_session *s) { return s->playout_pos; }
};

// A heap that also marks on each session which of the two holds it.
template <class Order, uint8_t Tag>
class session_heap {
  public:
    bool reserve(size_t n) { return heap_.reserve(n); }
    // Room was reserved for every live session.
    void push(iax_session *s) {
        s->playout_heap = Tag;
        heap_.push(s);
    }
    void update(iax_session *s) { heap_.update(s); }
    void pop() {
        iax_session *s = heap_.top();
        heap_.pop();
        s->playout_heap = kNowhere;
        s->playout_pos = 0;
    }
    iax_session *top() const { return heap_.top(); }
    iax_session *at(size_t i) const { return heap_.at(i); }
    void remove(iax_session *s) {
        heap_.remove(s);
        s->playout_heap = kNowhere;
        s->playout_pos = 0;
    }
    size_t size() const { return heap_.size(); }
    void release() { heap_.release(); }

  private:
    indexed_heap<iax_session, at_playout_pos<Order>> heap_;
};

struct playout_index {
    session_heap<by_due, kWaiting> waiting;
    session_heap<by_newest, kReady> ready;
    // The one session due in this pass, visited where it waits: one call
    // talking, or one of many whose frames fall due apart, moves through
    // neither heap.
    iax_session *alone = nullptr;
    uint64_t visits = 0;
};

playout_index g_index;

// The floor made exact after every change to the index: the first due
// time, none, or (while a pass has sessions left to hand out) at once.
void refresh_floor() {
    int64_t &floor = detail::g_playout_floor_us;
    if (g_index.ready.size())
        floor = std::numeric_limits<int64_t>::min();
    else if (const iax_session *top = g_index.waiting.top())
        floor = top->playout_due_us;
    else
        floor = std::numeric_limits<int64_t>::max();
}

int64_t micros(const struct timeval &t) {
    return static_cast<int64_t>(t.tv_sec) * 1000000 + t.tv_usec;
}

int64_t floor_div(int64_t a, int64_t b) {
    int64_t q = a / b;
    return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

void take_out(iax_session *s) {
    if (s->playout_heap == kWaiting)
        g_index.waiting.remove(s);
    else if (s->playout_heap == kReady)
        g_index.ready.remove(s);
}

} // namespace

int64_t playout_first_time_past(const struct timeval &origin, int64_t after_ms) {
    // clock_ms_between counts whole seconds apart plus the microsecond
    // difference cut towards zero. For a time x > 0 microseconds after the
    // origin that count is x / 1000 rounded down while the time's
    // microseconds have not wrapped below the origin's, and rounded up once
    // they have (x mod 10^6 >= 10^6 - u0). So the first count of `target`
    // comes at 1000 * (target - 1) + 1 at the earliest, where the wrap has
    // already happened, or at the wrap if it falls within that millisecond,
    // or else at 1000 * target. Every frame asks this twice: no loop, one
    // division.
    const int64_t target = after_ms + 1;
    const int64_t s0 = origin.tv_sec;
    const int64_t u0 = origin.tv_usec;
    if (target >= 1 && target < (int64_t{1} << 40) && u0 >= 0 && u0 < 1000000) {
        const int64_t base = s0 * 1000000 + u0;
        const int64_t earliest = 1000 * (target - 1) + 1;
        if (u0 > 0) {
            const int64_t wrap_at = 1000000 - u0;
            const int64_t m = earliest % 1000000;
            if (m >= wrap_at)
                return base + earliest;
            if (earliest + (wrap_at - m) < 1000 * target)
                return base + earliest + (wrap_at - m);
        }
        return base + 1000 * target;
    }
    // Times at or before the origin, second by second from just below.
    for (int64_t s = s0 + floor_div(target, 1000) - 1;; ++s) {
        const int64_t r = target - 1000 * (s - s0);
        int64_t u;
        if (r > 0) {
            u = u0 + 1000 * r;
        } else {
            u = u0 - 1000 * (1 - r) + 1;
            if (u < 0)
                u = 0;
        }
        if (u < 1000000)
            return s * 1000000 + u;
    }
}

void detail::playout_refile(iax_session *s, int64_t next) {
    if (next == JB_NEXT_NEVER) {
        take_out(s);
        refresh_floor();
        return;
    }
    // The session keeps its place while the buffer's next time stays.
    if (s->playout_heap == kWaiting && next == s->playout_next_ms)
        return;
    const int64_t due = playout_first_time_past(s->rx_origin, next);
    s->playout_next_ms = next;
    if (s->playout_heap == kWaiting) {
        if (due != s->playout_due_us) {
            s->playout_due_us = due;
            g_index.waiting.update(s);
            refresh_floor();
        }
        return;
    }
    take_out(s);
    s->playout_due_us = due;
    g_index.waiting.push(s);
    refresh_floor();
}

void playout_update_after(iax_session *s, int64_t ms) {
    playout_update(s);
    if (s->playout_heap != kWaiting)
        return;
    const int64_t later = playout_first_time_past(s->rx_origin, ms);
    if (later > s->playout_due_us) {
        s->playout_due_us = later;
        // No longer the time its buffer's next time alone would give.
        s->playout_next_ms = JB_NEXT_NEVER;
        g_index.waiting.update(s);
        refresh_floor();
    }
}

int64_t playout_quiet_until(int64_t next, const jb_info &info, int64_t idle_ms) {
    // Times far from any a stream can reach would make the buffer's own
    // wrapping sums disagree with these: such a buffer is asked every
    // millisecond, as before.
    constexpr int64_t kSane = int64_t{1} << 40;
    const auto sane = [](int64_t v) { return v > -kSane && v < kSane; };
    if (info.silence_start == 0 || next == JB_NEXT_NEVER || next >= idle_ms ||
        info.current_offset <= info.target || !sane(next) || !sane(info.target) ||
        !sane(info.current_offset))
        return idle_ms;
    // The first frame's time is next - target; it plays at that plus the offset.
    const int64_t plays_at = next - info.target + info.current_offset;
    return plays_at - 1 > idle_ms ? plays_at - 1 : idle_ms;
}

void playout_remove(iax_session *s) {
    if (g_index.alone == s)
        g_index.alone = nullptr;
    take_out(s);
    refresh_floor();
}

bool playout_reserve(size_t sessions) {
    return g_index.waiting.reserve(sessions) && g_index.ready.reserve(sessions);
}

void playout_begin(const struct timeval &now) {
    const int64_t t = micros(now);
    g_index.alone = nullptr;
    // The earliest waiting session is due and the two that may come next
    // (its children in the heap) are not: it is the pass's only session.
    if (const iax_session *top = g_index.waiting.top();
        top && top->playout_due_us <= t && g_index.ready.size() == 0) {
        const size_t n = g_index.waiting.size();
        if ((n < 2 || g_index.waiting.at(1)->playout_due_us > t) &&
            (n < 3 || g_index.waiting.at(2)->playout_due_us > t)) {
            g_index.alone = g_index.waiting.top();
            return;
        }
    }
    while (iax_session *s = g_index.waiting.top()) {
        if (s->playout_due_us > t)
            break;
        g_index.waiting.pop();
        g_index.ready.push(s);
    }
    refresh_floor();
}

iax_session *playout_next() {
    if (iax_session *s = g_index.alone) {
        // It keeps its place: the update that follows its visit moves it.
        g_index.alone = nullptr;
        ++g_index.visits;
        return s;
    }
    iax_session *s = g_index.ready.top();
    if (!s)
        return nullptr;
    g_index.ready.pop();
    ++g_index.visits;
    refresh_floor();
    return s;
}

int playout_ms_to_next(const struct timeval &now) {
    if (g_index.ready.size())
        return 0;
    const iax_session *s = g_index.waiting.top();
    if (!s)
        return -1;
    struct timeval due {};
    due.tv_sec = static_cast<time_t>(floor_div(s->playout_due_us, 1000000));
    due.tv_usec = static_cast<suseconds_t>(s->playout_due_us - int64_t{due.tv_sec} * 1000000);
    return clock_ms_until(now, due);
}

int64_t detail::g_playout_floor_us = std::numeric_limits<int64_t>::max();

uint64_t playout_visits() {
    return g_index.visits;
}

void playout_clear() {
    g_index.waiting.release();
    g_index.ready.release();
    g_index.alone = nullptr;
    refresh_floor();
}

} // namespace iax
