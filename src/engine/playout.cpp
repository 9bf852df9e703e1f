// The playout index: two binary heaps of sessions. `waiting` holds sessions
// by the time their jitter buffer falls due; a loop pass moves those due
// into `ready`, which hands them out newest session first, as a walk of
// every session from the newest would visit them.
#include "engine/playout.h"

#include <cstdlib>

#include "engine/clock.h"
#include "engine/session.h"

namespace iax {
namespace {

// Schedules sessions by absolute due time in microseconds. An update takes the session out of
// whichever heap holds it, asks its jitter buffer for the next time, turns that into a due time
// and files it again. A pass calls playout_begin once, then playout_next until it returns null; a
// session handed out is in neither heap until it is next updated. Each session stores its heap's
// tag and its own position, so removal needs no search. Pushing checks no capacity, so
// playout_reserve has to come first.
enum : uint8_t { kNowhere = 0, kWaiting = 1, kReady = 2 };

struct by_due {
    static bool before(const iax_session *a, const iax_session *b) {
        if (a->playout_due_us != b->playout_due_us)
            return a->playout_due_us < b->playout_due_us;
        // Equal due times fall back to the serial, so the order does not depend on when sessions
        // were filed.
        return a->serial > b->serial;
    }
};
struct by_newest {
    static bool before(const iax_session *a, const iax_session *b) { return a->serial > b->serial; }
};

template <class Order, uint8_t Tag>
class session_heap {
  public:
    bool reserve(size_t n) {
        if (n <= cap_)
            return true;
        // Doubling from 64 keeps regrowth rare: a first request for 200 goes 64, 128, 256.
        size_t want = cap_ ? cap_ * 2 : 64;
        while (want < n)
            want *= 2;
        auto *grown = static_cast<iax_session **>(std::realloc(a_, want * sizeof(iax_session *)));
        // A failed realloc leaves the old block alone, so the heap still works at its old
        // capacity.
        if (!grown)
            return false;
        a_ = grown;
        cap_ = want;
        return true;
    }
    // Room was reserved for every live session.
    void push(iax_session *s) {
        s->playout_heap = Tag;
        put(s, size_++);
        up(s->playout_pos);
    }
    iax_session *top() const { return size_ ? a_[0] : nullptr; }
    void remove(iax_session *s) {
        size_t i = s->playout_pos;
        iax_session *last = a_[--size_];
        if (last != s) {
            put(last, i);
            // The last entry may come from another branch, so it can belong above the hole as well
            // as below it.
            if (i > 0 && Order::before(last, a_[(i - 1) / 2]))
                up(i);
            else
                down(i);
        }
        // With the tag cleared, a second take_out of the same session does nothing.
        s->playout_heap = kNowhere;
        s->playout_pos = 0;
    }
    size_t size() const { return size_; }
    void release() {
        std::free(a_);
        a_ = nullptr;
        size_ = cap_ = 0;
    }

  private:
    void put(iax_session *s, size_t i) {
        a_[i] = s;
        s->playout_pos = static_cast<uint32_t>(i);
    }
    void up(size_t i) {
        iax_session *s = a_[i];
        while (i > 0 && Order::before(s, a_[(i - 1) / 2])) {
            put(a_[(i - 1) / 2], i);
            i = (i - 1) / 2;
        }
        put(s, i);
    }
    void down(size_t i) {
        iax_session *s = a_[i];
        for (;;) {
            size_t c = 2 * i + 1;
            if (c >= size_)
                break;
            // The child that goes first moves up, or it would end up below its sibling.
            if (c + 1 < size_ && Order::before(a_[c + 1], a_[c]))
                ++c;
            if (!Order::before(a_[c], s))
                break;
            put(a_[c], i);
            i = c;
        }
        put(s, i);
    }
    iax_session **a_ = nullptr;
    size_t size_ = 0;
    size_t cap_ = 0;
};

struct playout_index {
    session_heap<by_due, kWaiting> waiting;
    session_heap<by_newest, kReady> ready;
    uint64_t visits = 0;
};

playout_index g_index;

int64_t micros(const struct timeval &t) {
    return static_cast<int64_t>(t.tv_sec) * 1000000 + t.tv_usec;
}

// C++ division cuts towards zero; this rounds down, so -1 over 1000 gives -1, not 0.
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
    // difference cut towards zero: solve it for the smallest time whose
    // count reaches after_ms + 1, second by second from just below.
    const int64_t target = after_ms + 1;
    const int64_t s0 = origin.tv_sec;
    const int64_t u0 = origin.tv_usec;
    for (int64_t s = s0 + floor_div(target, 1000) - 1;; ++s) {
        const int64_t r = target - 1000 * (s - s0);
        int64_t u;
        if (r > 0) {
            u = u0 + 1000 * r;
        } else {
            // Cutting towards zero lets a negative difference reach its count up to 999
            // microseconds early. With origin 10.999500 and after_ms 0, second 11 has r = -999 and
            // u = -499, raised to 0: the answer is 11.000000.
            u = u0 - 1000 * (1 - r) + 1;
            if (u < 0)
                u = 0;
        }
        if (u < 1000000)
            return s * 1000000 + u;
    }
}

void playout_update(iax_session *s) {
    // Out before the due time changes: it is the heap's key, and changing it in place would break
    // the order.
    take_out(s);
    if (!s->jb || clock_unset(s->rx_origin))
        return;
    const int64_t next = jb_next(s->jb);
    if (next == JB_NEXT_NEVER)
        return;
    s->playout_due_us = playout_first_time_past(s->rx_origin, next);
    g_index.waiting.push(s);
}

void playout_update_after(iax_session *s, int64_t ms) {
    playout_update(s);
    if (s->playout_heap != kWaiting)
        return;
    const int64_t later = playout_first_time_past(s->rx_origin, ms);
    if (later > s->playout_due_us) {
        // The due time only ever moves later here, and again only while the session is out of the
        // heap.
        g_index.waiting.remove(s);
        s->playout_due_us = later;
        g_index.waiting.push(s);
    }
}

void playout_remove(iax_session *s) {
    take_out(s);
}

bool playout_reserve(size_t sessions) {
    return g_index.waiting.reserve(sessions) && g_index.ready.reserve(sessions);
}

void playout_begin(const struct timeval &now) {
    const int64_t t = micros(now);
    while (iax_session *s = g_index.waiting.top()) {
        // The top is the earliest, so the first one not yet due ends the move; one due exactly now
        // still goes.
        if (s->playout_due_us > t)
            break;
        g_index.waiting.remove(s);
        g_index.ready.push(s);
    }
}

iax_session *playout_next() {
    iax_session *s = g_index.ready.top();
    if (!s)
        return nullptr;
    g_index.ready.remove(s);
    ++g_index.visits;
    return s;
}

int playout_ms_to_next(const struct timeval &now) {
    if (g_index.ready.size())
        return 0;
    const iax_session *s = g_index.waiting.top();
    if (!s)
        return -1;
    struct timeval due {};
    // Rounding down keeps tv_usec within 0 to 999999 even for a negative due time.
    due.tv_sec = static_cast<time_t>(floor_div(s->playout_due_us, 1000000));
    due.tv_usec = static_cast<suseconds_t>(s->playout_due_us - int64_t{due.tv_sec} * 1000000);
    long long ms = clock_ms_between(now, due);
    // Capped so that the narrowing to int cannot overflow.
    if (ms > 999999999)
        ms = 999999999;
    return ms < 0 ? 0 : static_cast<int>(ms);
}

uint64_t playout_visits() {
    return g_index.visits;
}

// Capacity drops to zero, so room must be reserved again before the next push; the visit count
// carries on.
void playout_clear() {
    g_index.waiting.release();
    g_index.ready.release();
}

} // namespace iax
