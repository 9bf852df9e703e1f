// The scheduler queue: deferred work (event deliveries, retained frames,
// timer callbacks) ordered by due time, equal due times in insertion order.
// Callers use only these operations; each costs O(1) for an entry queued
// with one of the few delays most entries share, at worst O(log n) in the
// queue size, or the entries of the one session it concerns.
#pragma once
#include <cstdint>
#include <new>
#include <sys/time.h>
#include <utility>

#include <iaxkit/iaxkit.h>

#include "engine/event.h"
#include "engine/retained.h"

// A timer callback. `serial` is the one the timer was queued with (the
// serial of the session the callback concerns, or 0), so the callback can
// check that its session is still the same one. `now` is the loop's time.
using iax_sched_callback = void (*)(void *arg, uint64_t serial, const struct timeval &now);

namespace iax {

// A timer: what to call, with what. The argument stays its owner's.
struct sched_timer {
    iax_sched_callback fn;
    void *arg;
    uint64_t serial;
};

// The work of one entry, exactly one of: an event to hand out, a retained
// frame to retransmit or expire, a timer to run. The job owns its event or
// frame. (A tagged union of our own: std::variant would make the shared
// library export symbols of the standard library in unoptimised builds.)
class sched_job {
  public:
    sched_job() noexcept : sched_job(event_ptr()) {}
    sched_job(event_ptr &&event) noexcept : kind_(kind::event), event_(std::move(event)) {}
    sched_job(retained_ptr &&frame) noexcept : kind_(kind::frame), frame_(std::move(frame)) {}
    sched_job(sched_timer timer) noexcept : kind_(kind::timer), timer_(timer) {}
    sched_job(sched_job &&other) noexcept : kind_(other.kind_) {
        switch (kind_) {
        case kind::event:
            new (&event_) event_ptr(std::move(other.event_));
            break;
        case kind::frame:
            new (&frame_) retained_ptr(std::move(other.frame_));
            break;
        case kind::timer:
            timer_ = other.timer_;
            other.timer_ = {};
            break;
        }
    }
    sched_job &operator=(sched_job &&other) noexcept {
        if (this != &other) {
            this->~sched_job();
            new (this) sched_job(std::move(other));
        }
        return *this;
    }
    sched_job(const sched_job &) = delete;
    sched_job &operator=(const sched_job &) = delete;
    ~sched_job() {
        if (kind_ == kind::event)
            event_.~event_ptr();
        else if (kind_ == kind::frame)
            frame_.~retained_ptr();
    }

    // False for a job without work (moved from, or nothing was due).
    explicit operator bool() const {
        switch (kind_) {
        case kind::event:
            return event_ != nullptr;
        case kind::frame:
            return frame_ != nullptr;
        case kind::timer:
            return timer_.fn != nullptr;
        }
        return false;
    }
    // What the job holds; null when it holds another kind.
    event_ptr *event() { return kind_ == kind::event ? &event_ : nullptr; }
    const event_ptr *event() const { return kind_ == kind::event ? &event_ : nullptr; }
    retained_ptr *frame() { return kind_ == kind::frame ? &frame_ : nullptr; }
    const retained_ptr *frame() const { return kind_ == kind::frame ? &frame_ : nullptr; }
    const sched_timer *timer() const { return kind_ == kind::timer ? &timer_ : nullptr; }

  private:
    enum class kind : uint8_t { event, frame, timer };
    kind kind_;
    union {
        event_ptr event_;
        retained_ptr frame_;
        sched_timer timer_;
    };
};

} // namespace iax

// One queued entry. Where it sits in the queue is the scheduler's own
// business.
struct iax_sched {
    struct timeval due;
    iax::sched_job job;
};

namespace iax {

// Queue work due `ms` (>= 0) after `now`. An event's entry belongs to the
// event's session, and a retained frame's to the frame's (see
// sched_drop_owned and retained_forget_session). On failure (with its debug
// line) false, and the handle passed in still holds what it held: the
// caller decides what becomes of it.
bool sched_add_event(event_ptr &&event, int ms, const struct timeval &now);
bool sched_add_frame(retained_ptr &&frame, int ms, const struct timeval &now);

// Queues a timer, which belongs to `owner` (null: to nobody) and leaves the
// queue when the owner is destroyed. The entry (a handle for sched_cancel),
// or null on failure; a timer without a function is refused.
iax_sched *sched_add_timer(iax_session *owner, sched_timer timer, int ms,
                           const struct timeval &now);

// Takes the earliest entry off the queue when it is due at `now` and hands
// over its work; a job without work otherwise.
sched_job sched_pop_due(const struct timeval &now);

// The earliest entry (still queued), or null.
const iax_sched *sched_head();

namespace detail {
// No queued entry is due before this time: lowered by every entry queued,
// raised to the earliest entry's due time when a look finds nothing due.
// Between the two it may lie below the truth (an entry taken off), which
// costs one more look and never a missed entry.
extern struct timeval g_sched_floor;
// The look itself, which also raises the floor.
bool sched_due_at_slow(const struct timeval &now);
} // namespace detail

// True when an entry is due at `now`: the test made on every call of the
// loop, which most of the time is a comparison with the floor.
inline bool sched_due_at(const struct timeval &now) {
    const struct timeval &f = detail::g_sched_floor;
    if (now.tv_sec < f.tv_sec || (now.tv_sec == f.tv_sec && now.tv_usec < f.tv_usec))
        return false;
    return detail::sched_due_at_slow(now);
}
// Entries queued.
size_t sched_size();

// Milliseconds from `now` to the earliest entry (0 when overdue, -1 when empty).
int sched_ms_to_next(const struct timeval &now);

// Takes a queued entry off the queue and discards it with its work.
void sched_cancel(iax_sched *entry);

// Removes and discards the entries that belong to `owner` for which
// pred(entry, arg) is true (every one for a null pred).
void sched_drop_owned(iax_session *owner, bool (*pred)(const iax_sched *entry, void *arg),
                      void *arg);

// Empties the queue, discarding every entry (library reset).
void sched_clear();
// Returns the entries kept for reuse to the heap (see block_caches_clear).
void sched_cache_clear();
// Frees the room the timer queue grew to, when it holds no timer (it grows
// again as entries are added).
void sched_release_room();

// Calls fn(entry, arg) for every queued entry, in no particular order (for
// checks of invariants); fn must not add or remove entries.
void sched_visit(void (*fn)(const iax_sched *entry, void *arg), void *arg);

// True when `a` comes out of the queue before `b`.
bool sched_entry_before(const iax_sched *a, const iax_sched *b);

// Entries the queue has moved or compared since the library started: a count
// for complexity tests.
uint64_t sched_work();

} // namespace iax
