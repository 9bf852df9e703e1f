// The held signalling of a session: a ring of events, each with the count
// of media frames the jitter buffer had taken when it arrived.
#include "engine/signal_order.h"

#include <cstring>
#include <utility>

#include "engine/memory.h"
#include "engine/sched.h"

namespace iax {

struct signal_entry {
    iax_event *event;   // owned
    int64_t media_mark; // the session's media_accepted when it arrived
};

struct alignas(signal_entry) signal_queue {
    uint32_t head;
    uint32_t count;
    uint32_t capacity; // a power of two
    signal_entry *entries() { return reinterpret_cast<signal_entry *>(this + 1); }
    signal_entry &at(uint32_t i) { return entries()[(head + i) & (capacity - 1)]; }
};
static_assert(sizeof(signal_queue) % alignof(signal_entry) == 0);

namespace {

constexpr uint32_t kFirstCapacity = 4;

signal_queue *queue_new(uint32_t capacity) {
    auto *q = static_cast<signal_queue *>(
        mem_malloc(sizeof(signal_queue) + capacity * sizeof(signal_entry)));
    if (q) {
        q->head = 0;
        q->count = 0;
        q->capacity = capacity;
    }
    return q;
}

// Room for one more entry; false (the queue unchanged) when memory is short.
bool make_room(iax_session *s) {
    signal_queue *q = s->signals;
    if (q && q->count < q->capacity)
        return true;
    signal_queue *bigger = queue_new(q ? q->capacity * 2 : kFirstCapacity);
    if (!bigger)
        return false;
    if (q) {
        for (uint32_t i = 0; i < q->count; ++i)
            bigger->entries()[i] = q->at(i);
        bigger->count = q->count;
        mem_free(q);
    }
    s->signals = bigger;
    return true;
}

// Takes the oldest held event off the queue; frees the queue once empty.
event_ptr pop(iax_session *s) {
    signal_queue *q = s->signals;
    event_ptr e(q->at(0).event);
    q->head = (q->head + 1) & (q->capacity - 1);
    if (--q->count == 0) {
        mem_free(q);
        s->signals = nullptr;
    }
    return e;
}

// The media taken before the oldest held event has all left the buffer:
// what it still holds arrived later.
bool head_is_free(iax_session *s) {
    const int64_t queued = s->jb ? s->jb->info.count_queued : 0;
    return queued <= s->media_accepted - s->signals->at(0).media_mark;
}

void queue_now(event_ptr &&e, const struct timeval &now) {
    // Dropped only when the scheduler cannot take it.
    (void)sched_add_event(std::move(e), 0, now);
}

} // namespace

void signal_hold(event_ptr &&event, const struct timeval &now) {
    iax_session *s = event->session;
    if (!make_room(s)) {
        queue_now(std::move(event), now);
        return;
    }
    signal_queue *q = s->signals;
    q->at(q->count++) = {event.release(), s->media_accepted};
    signals_release(s, now);
}

void signals_release(iax_session *s, const struct timeval &now) {
    while (s->signals && head_is_free(s))
        queue_now(pop(s), now);
}

void signals_flush(iax_session *s, const struct timeval *at) {
    while (s->signals) {
        event_ptr e = pop(s);
        if (at)
            queue_now(std::move(e), *at);
    }
}

} // namespace iax
