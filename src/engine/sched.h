// The scheduler queue: deferred work (event deliveries, retained frames,
// timer callbacks) ordered by due time, equal due times in insertion order.
// Callers use only these operations; each costs O(log n) in the queue size
// or the entries of the one session it concerns.
#pragma once
#include <cstdint>
#include <sys/time.h>

#include <iaxkit/iaxkit.h>

// A timer callback. `serial` is the one given to iax_sched_add (the serial of
// the session the callback concerns, or 0), so the callback can check that
// its session is still the same one. `now` is the loop's time.
using iax_sched_callback = void (*)(void *arg, uint64_t serial, const struct timeval &now);

// One queued entry. The fields are the entry's work; where it sits in the
// queue is the scheduler's own business.
struct iax_sched {
    struct timeval due;
    iax_event *event;
    iax_frame *frame;
    iax_sched_callback callback;
    void *callback_arg;
    uint64_t callback_serial;
};

namespace iax {

// Queues an entry due `ms` (>= 0) after `now`. 0 on success, -1 on failure
// (with its debug line; the event or frame then stays the caller's). An
// event's entry belongs to the event's session (see sched_drop_owned).
int iax_sched_add(iax_event *event, iax_frame *frame, iax_sched_callback callback,
                  void *callback_arg, int ms, const struct timeval &now,
                  uint64_t callback_serial = 0);

// Queues a timer callback that belongs to `owner`: it leaves the queue when
// the owner is destroyed. The entry (a handle for sched_cancel), or null.
iax_sched *sched_add_owned(iax_session *owner, iax_sched_callback callback, void *callback_arg,
                           int ms, const struct timeval &now, uint64_t callback_serial);

// Takes the earliest entry off the queue when it is due at `now`; null
// otherwise. The caller frees it with sched_entry_free after acting on it.
iax_sched *sched_pop_due(const struct timeval &now);
void sched_entry_free(iax_sched *entry);

// The earliest entry (still queued), or null.
const iax_sched *sched_head();
// True when an entry is due at `now`.
bool sched_due_at(const struct timeval &now);
// Entries queued.
size_t sched_size();

// Milliseconds from `now` to the earliest entry (0 when overdue, -1 when empty).
int sched_ms_to_next(const struct timeval &now);

// Takes a queued entry off the queue and frees the entry alone (what it
// holds stays the caller's).
void sched_cancel(iax_sched *entry);

// Removes and discards the entries that belong to `owner` for which
// pred(entry, arg) is true (every one for a null pred).
void sched_drop_owned(iax_session *owner, bool (*pred)(const iax_sched *entry, void *arg),
                      void *arg);

// Frees an entry that is no longer queued together with what it owns (its
// event or retained frame; never the callback's argument).
void sched_entry_discard(iax_sched *entry);

// Empties the queue, discarding every entry (library reset).
void sched_clear();

// Calls fn(entry, arg) for every queued entry, in no particular order (for
// checks of invariants); fn must not add or remove entries.
void sched_visit(void (*fn)(const iax_sched *entry, void *arg), void *arg);

// True when `a` comes out of the queue before `b`.
bool sched_entry_before(const iax_sched *a, const iax_sched *b);

// Entries the queue has moved or compared since the library started: a count
// for complexity tests.
uint64_t sched_work();

} // namespace iax
