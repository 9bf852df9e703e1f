// The held signalling of a session: a ring of events, each with the media
// frame it waits for (the one of those queued before it that leaves last).
#include "engine/signal_order.h"

#include <cstring>
#include <utility>

#include "engine/memory.h"
#include "engine/sched.h"

namespace iax {

struct signal_entry {
    iax_event *event; // owned
    const void *mark; // the frame it waits for; null once that has left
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

// The media queued before the oldest held event has all left the buffer.
// Counting frames would not do: one taken later that leaves earlier (a late
// or stray frame stamped before the rest) would let the event out ahead of
// voice queued before it.
bool head_is_free(iax_session *s) {
    return !s->signals->at(0).mark || !s->jb || s->jb->info.count_queued == 0;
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
    const bool queued = s->jb && s->jb->info.count_queued > 0;
    q->at(q->count++) = {event.release(), queued ? s->media_tail : nullptr};
    signals_release(s, now);
}

void signals_note_media_left(iax_session *s, const void *data) {
    // Each held event waits for a frame at or behind its predecessor's, so
    // only the front of the queue can have waited for this one.
    signal_queue *q = s->signals;
    for (uint32_t i = 0; i < q->count; ++i) {
        signal_entry &e = q->at(i);
        if (e.mark == data)
            e.mark = nullptr;
        else if (e.mark)
            break;
    }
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
