// The scheduler queue: one time-ordered queue of deferred work (event
// deliveries, retained frames, timer callbacks). Equal due times keep their
// insertion order. Callers use only these operations, so the list can become
// an indexed heap without touching them.
#pragma once
#include <cstdint>
#include <sys/time.h>

#include <iaxkit/iaxkit.h>

// A timer callback. `serial` is the one given to iax_sched_add (the serial of
// the session the callback concerns, or 0), so the callback can check that
// its session is still the same one.
using iax_sched_callback = void (*)(void *arg, uint64_t serial);

struct iax_sched {
    struct timeval due;
    iax_event *event;
    iax_frame *frame;
    iax_sched_callback callback;
    void *callback_arg;
    uint64_t callback_serial;
    iax_sched *next;
};

namespace iax {

// Queues an entry due `ms` (>= 0) after `now`. 0 on success, -1 on failure
// (with its debug line; the event or frame then stays the caller's).
int iax_sched_add(iax_event *event, iax_frame *frame, iax_sched_callback callback,
                  void *callback_arg, int ms, const struct timeval &now,
                  uint64_t callback_serial = 0);

// Takes the head entry off the queue when it is due at `now`; null otherwise.
// The caller frees it with sched_entry_free after acting on it.
iax_sched *sched_pop_due(const struct timeval &now);
void sched_entry_free(iax_sched *entry);

// Milliseconds from `now` to the earliest entry (0 when overdue, -1 when empty).
int sched_ms_to_next(const struct timeval &now);

// Calls f(entry) for every entry in queue order; f must not add or remove
// entries.
template <class F>
void sched_for_each(F &&f);

// Removes (and frees, with their events) the entries for which pred(entry)
// is true. The event of a removed entry is released with event_release, its
// retained frame with retained_free.
template <class P>
void sched_remove_if(P &&pred);

// Frees an entry that is no longer queued together with what it owns (its
// event or retained frame; never the callback's argument).
void sched_entry_discard(iax_sched *entry);

// Empties the queue, discarding every entry (library reset).
void sched_clear();

// Primitives behind the templates (sched.cpp).
iax_sched *sched_head();
void sched_unlink(iax_sched *prev, iax_sched *entry);

template <class F>
void sched_for_each(F &&f) {
    for (iax_sched *e = sched_head(); e; e = e->next)
        f(e);
}

template <class P>
void sched_remove_if(P &&pred) {
    iax_sched *prev = nullptr;
    for (iax_sched *e = sched_head(); e;) {
        iax_sched *next = e->next;
        if (pred(e)) {
            sched_unlink(prev, e);
            sched_entry_discard(e);
        } else {
            prev = e;
        }
        e = next;
    }
}

} // namespace iax
