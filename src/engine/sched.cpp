// The scheduler queue: a binary min-heap of entries keyed by (due time,
// insertion counter), so equal due times keep their insertion order, and
// beside it a FIFO for events due at once (deliveries with the jitter buffer
// bypassed), which are queued and taken in O(1); taking the earlier of the
// two heads keeps the one order of both. Entries
// that belong to a session (its events, its keep-alive) are also chained to
// that session, so that destroying it costs its own entries only.
#include "engine/sched.h"

#include <type_traits>

#include "engine/clock.h"
#include "engine/event.h"
#include "engine/indexed_heap.h"
#include "engine/log.h"
#include "engine/memory.h"
#include "engine/retained.h"
#include "engine/session.h"
#include "engine/state.h"

namespace iax {
namespace {

struct sched_node {
    iax_sched pub;
    uint64_t order;
    size_t heap_index;
    bool in_fifo;
    sched_node *fifo_next;
    sched_node *fifo_prev;
    iax_session *owner;
    sched_node *owned_prev;
    sched_node *owned_next;
};
static_assert(std::is_standard_layout_v<sched_node>);

sched_node *node_of(const iax_sched *e) {
    return reinterpret_cast<sched_node *>(const_cast<iax_sched *>(e));
}

bool due_before(const struct timeval &a, const struct timeval &b) {
    return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_usec < b.tv_usec);
}

bool earlier(const sched_node *a, const sched_node *b) {
    if (due_before(a->pub.due, b->pub.due))
        return true;
    if (due_before(b->pub.due, a->pub.due))
        return false;
    return a->order < b->order;
}

struct by_due_then_order {
    static bool before(const sched_node *a, const sched_node *b) { return earlier(a, b); }
    static void set_pos(sched_node *n, size_t i) { n->heap_index = i; }
    static size_t pos(const sched_node *n) { return n->heap_index; }
};

struct sched_queue {
    indexed_heap<sched_node, by_due_then_order> heap;
    sched_node *fifo_head = nullptr;
    sched_node *fifo_tail = nullptr;
    size_t fifo_size = 0;
    uint64_t next_order = 0;
};

sched_queue g_queue;

struct timeval add_ms(const struct timeval &now, int ms) {
    struct timeval due = now;
    due.tv_sec += ms / 1000;
    due.tv_usec += (ms % 1000) * 1000;
    if (due.tv_usec >= 1000000) {
        due.tv_usec -= 1000000;
        due.tv_sec += 1;
    }
    return due;
}

void own(sched_node *n, iax_session *owner) {
    n->owner = owner;
    n->owned_prev = nullptr;
    n->owned_next = owner->sched_owned ? node_of(owner->sched_owned) : nullptr;
    if (n->owned_next)
        n->owned_next->owned_prev = n;
    owner->sched_owned = &n->pub;
}

void disown(sched_node *n) {
    if (!n->owner)
        return;
    if (n->owned_prev)
        n->owned_prev->owned_next = n->owned_next;
    else
        n->owner->sched_owned = n->owned_next ? &n->owned_next->pub : nullptr;
    if (n->owned_next)
        n->owned_next->owned_prev = n->owned_prev;
    n->owner = nullptr;
    n->owned_prev = n->owned_next = nullptr;
}

void fifo_push(sched_node *n) {
    n->in_fifo = true;
    n->fifo_prev = g_queue.fifo_tail;
    n->fifo_next = nullptr;
    if (g_queue.fifo_tail)
        g_queue.fifo_tail->fifo_next = n;
    else
        g_queue.fifo_head = n;
    g_queue.fifo_tail = n;
    ++g_queue.fifo_size;
}

void fifo_remove(sched_node *n) {
    if (n->fifo_prev)
        n->fifo_prev->fifo_next = n->fifo_next;
    else
        g_queue.fifo_head = n->fifo_next;
    if (n->fifo_next)
        n->fifo_next->fifo_prev = n->fifo_prev;
    else
        g_queue.fifo_tail = n->fifo_prev;
    n->in_fifo = false;
    n->fifo_next = n->fifo_prev = nullptr;
    --g_queue.fifo_size;
}

// The entry that comes out next: the earlier of the two heads.
sched_node *earliest() {
    sched_node *h = g_queue.heap.top();
    sched_node *f = g_queue.fifo_head;
    if (!h)
        return f;
    if (!f)
        return h;
    return earlier(f, h) ? f : h;
}

// Takes `n` out of the queue and of its owner's chain, and a retained
// frame out of its session's outbox.
void unqueue(sched_node *n) {
    if (n->in_fifo)
        fifo_remove(n);
    else
        g_queue.heap.remove(n);
    disown(n);
    if (n->pub.frame && !n->pub.event)
        retained_unqueued(n->pub.frame);
}

sched_node *add_node(iax_event *event, iax_frame *frame, iax_sched_callback callback,
                     void *callback_arg, int ms, const struct timeval &now,
                     uint64_t callback_serial, iax_session *owner) {
    if (!event && !frame && !callback) {
        IAX_LOG("iax_sched_add", "No event, no frame, no func?  what are we scheduling?\n");
        return nullptr;
    }
    // An event due at once goes to the FIFO, as long as that keeps the FIFO
    // in due order (a clock that stepped back sends it to the heap).
    const struct timeval due = add_ms(now, ms < 0 ? 0 : ms);
    const bool immediate = event && !frame && ms <= 0 &&
                           (!g_queue.fifo_tail || !due_before(due, g_queue.fifo_tail->pub.due));
    auto *n = static_cast<sched_node *>(mem_calloc(1, sizeof(sched_node)));
    if (!n || (!immediate && !g_queue.heap.reserve(g_queue.heap.size() + 1))) {
        mem_free(n);
        IAX_LOG("iax_sched_add", "Out of memory!\n");
        return nullptr;
    }
    n->pub.due = due;
    n->pub.event = event;
    n->pub.frame = frame;
    n->pub.callback = callback;
    n->pub.callback_arg = callback_arg;
    n->pub.callback_serial = callback_serial;
    n->order = g_queue.next_order++;
    if (frame && !event && !retained_queued(frame, &n->pub)) {
        mem_free(n);
        IAX_LOG("iax_sched_add", "Out of memory!\n");
        return nullptr;
    }
    if (immediate) {
        fifo_push(n);
    } else {
        g_queue.heap.push(n);
    }
    if (owner)
        own(n, owner);
    return n;
}

} // namespace

int iax_sched_add(iax_event *event, iax_frame *frame, iax_sched_callback callback,
                  void *callback_arg, int ms, const struct timeval &now, uint64_t callback_serial) {
    iax_session *owner = event ? event->session : nullptr;
    return add_node(event, frame, callback, callback_arg, ms, now, callback_serial, owner) ? 0 : -1;
}

iax_sched *sched_add_owned(iax_session *owner, iax_sched_callback callback, void *callback_arg,
                           int ms, const struct timeval &now, uint64_t callback_serial) {
    sched_node *n =
        add_node(nullptr, nullptr, callback, callback_arg, ms, now, callback_serial, owner);
    return n ? &n->pub : nullptr;
}

iax_sched *sched_pop_due(const struct timeval &now) {
    sched_node *n = earliest();
    if (!n || due_before(now, n->pub.due))
        return nullptr;
    unqueue(n);
    return &n->pub;
}

void sched_entry_free(iax_sched *entry) {
    mem_free(node_of(entry));
}

const iax_sched *sched_head() {
    sched_node *n = earliest();
    return n ? &n->pub : nullptr;
}

bool sched_due_at(const struct timeval &now) {
    const sched_node *n = earliest();
    return n && !due_before(now, n->pub.due);
}

size_t sched_size() {
    return g_queue.heap.size() + g_queue.fifo_size;
}

void sched_cancel(iax_sched *entry) {
    if (!entry)
        return;
    unqueue(node_of(entry));
    sched_entry_free(entry);
}

void sched_drop_owned(iax_session *owner, bool (*pred)(const iax_sched *entry, void *arg),
                      void *arg) {
    for (sched_node *n = owner->sched_owned ? node_of(owner->sched_owned) : nullptr; n;) {
        sched_node *next = n->owned_next;
        if (!pred || pred(&n->pub, arg)) {
            unqueue(n);
            sched_entry_discard(&n->pub);
        }
        n = next;
    }
}

void sched_entry_discard(iax_sched *entry) {
    if (entry->event)
        event_release(entry->event);
    else if (entry->frame)
        retained_free(entry->frame);
    sched_entry_free(entry);
}

void sched_clear() {
    while (sched_node *n = earliest()) {
        unqueue(n);
        sched_entry_discard(&n->pub);
    }
    g_queue.heap.release();
    g_queue = sched_queue{};
}

int sched_ms_to_next(const struct timeval &now) {
    const iax_sched *head = sched_head();
    if (!head)
        return -1;
    long long ms = clock_ms_between(now, head->due);
    if (ms > 999999999)
        ms = 999999999;
    return ms < 0 ? 0 : static_cast<int>(ms);
}

void sched_visit(void (*fn)(const iax_sched *entry, void *arg), void *arg) {
    for (size_t i = 0; i < g_queue.heap.size(); ++i)
        fn(&g_queue.heap.at(i)->pub, arg);
    for (sched_node *n = g_queue.fifo_head; n; n = n->fifo_next)
        fn(&n->pub, arg);
}

bool sched_entry_before(const iax_sched *a, const iax_sched *b) {
    return earlier(node_of(a), node_of(b));
}

uint64_t sched_work() {
    return g_queue.heap.steps();
}

} // namespace iax
