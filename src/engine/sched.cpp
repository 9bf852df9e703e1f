// The scheduler queue: entries ordered by (due time, insertion counter), so
// equal due times keep their insertion order. Most entries are queued with
// one of a few delays (at once, a retransmission interval, a keep-alive, a
// deadline), and the entries queued with one delay fall due in the order
// they were queued: each such delay has a FIFO of its own, queued and taken
// in O(1), and only the FIFOs' heads are ordered in a small heap. Entries
// that fit no FIFO (a delay whose slot another delay holds, or a due time
// before the FIFO's last after the clock stepped back) go to a binary
// min-heap. Taking the earlier of the two tops keeps the one order of all.
// The cost of an entry thus no longer grows with the entries queued (the
// keep-alives of every live call). Entries that belong to a session (its
// events, its keep-alive) are also chained to that session, so that
// destroying it costs its own entries only.
#include "engine/sched.h"

#include <cstddef>
#include <limits>
#include <new>
#include <utility>

#include "engine/clock.h"
#include "engine/dlist.h"
#include "engine/indexed_heap.h"
#include "engine/log.h"
#include "engine/memory.h"
#include "engine/session.h"

namespace iax {
namespace {

struct delay_fifo;

// An entry and its place in the queue and in its owner's chain.
struct sched_node : iax_sched {
    uint64_t order = 0;
    size_t heap_index = 0;
    delay_fifo *fifo = nullptr; // null: in the heap
    sched_node *fifo_next = nullptr;
    sched_node *fifo_prev = nullptr;
    iax_session *owner = nullptr;
    sched_node *owned_prev = nullptr;
    sched_node *owned_next = nullptr;
};

sched_node *node_of(const iax_sched *e) {
    return static_cast<sched_node *>(const_cast<iax_sched *>(e));
}

bool due_before(const struct timeval &a, const struct timeval &b) {
    return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_usec < b.tv_usec);
}

bool earlier(const sched_node *a, const sched_node *b) {
    if (due_before(a->due, b->due))
        return true;
    if (due_before(b->due, a->due))
        return false;
    return a->order < b->order;
}

struct by_due_then_order {
    static bool before(const sched_node *a, const sched_node *b) { return earlier(a, b); }
    static void set_pos(sched_node *n, size_t i) { n->heap_index = i; }
    static size_t pos(const sched_node *n) { return n->heap_index; }
};

// The entries queued with one delay, in queue order (which is their order).
struct delay_fifo {
    sched_node *head = nullptr;
    sched_node *tail = nullptr;
    int ms = 0; // the delay, while the FIFO holds entries
    size_t heap_index = 0;
};

struct by_head {
    static bool before(const delay_fifo *a, const delay_fifo *b) {
        return earlier(a->head, b->head);
    }
    static void set_pos(delay_fifo *f, size_t i) { f->heap_index = i; }
    static size_t pos(const delay_fifo *f) { return f->heap_index; }
};

// FIFOs for this many delays at a time; a delay maps to one slot.
constexpr size_t kDelayFifos = 65;

struct sched_queue {
    indexed_heap<sched_node, by_due_then_order> heap;
    delay_fifo fifos[kDelayFifos];
    indexed_heap<delay_fifo, by_head> heads; // the FIFOs that hold entries
    size_t fifo_size = 0;
    uint64_t next_order = 0;
};

sched_queue g_queue;

// A floor that is never above any entry's due time (the zero time: look).
constexpr struct timeval kLookAlways = {0, 0};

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

// The first entry of the chain of `owner`, or null.
sched_node *owned_head(const iax_session *owner) {
    return owner->sched_owned ? node_of(owner->sched_owned) : nullptr;
}

void own(sched_node *n, iax_session *owner) {
    n->owner = owner;
    sched_node *head = owned_head(owner);
    dlist_push_front<&sched_node::owned_prev, &sched_node::owned_next>(head, n);
    owner->sched_owned = head;
}

void disown(sched_node *n) {
    if (!n->owner)
        return;
    sched_node *head = owned_head(n->owner);
    dlist_unlink<&sched_node::owned_prev, &sched_node::owned_next>(head, n);
    n->owner->sched_owned = head;
    n->owner = nullptr;
    n->owned_prev = n->owned_next = nullptr;
}

// Events due at once (most of what is delivered) have the first slot to
// themselves; the other delays share the rest, nearby delays in different
// slots (Fibonacci hashing).
delay_fifo &fifo_slot(int ms) {
    if (ms == 0)
        return g_queue.fifos[0];
    const auto h = static_cast<uint32_t>(static_cast<uint32_t>(ms) * 2654435769u);
    return g_queue.fifos[1 + (h >> 26)];
}
static_assert(kDelayFifos == 1 + 64, "fifo_slot keeps 6 bits of the hash");

// The FIFO an entry queued `ms` after now, due at `due`, may join, or null
// when it must go to the heap: the slot holds another delay, or the clock
// stepped back and the entry would come out before the FIFO's last. A FIFO
// that takes its first entry needs room among the heads.
delay_fifo *fifo_for(int ms, const struct timeval &due) {
    delay_fifo &f = fifo_slot(ms);
    if (!f.head)
        return g_queue.heads.reserve(kDelayFifos) ? &f : nullptr;
    if (f.ms != ms || due_before(due, f.tail->due))
        return nullptr;
    return &f;
}

void fifo_push(sched_node *n, delay_fifo *f, int ms) {
    n->fifo = f;
    n->fifo_prev = f->tail;
    n->fifo_next = nullptr;
    ++g_queue.fifo_size;
    if (f->tail) {
        f->tail->fifo_next = n;
        f->tail = n;
        return;
    }
    f->head = f->tail = n;
    f->ms = ms;
    g_queue.heads.push(f);
}

void fifo_remove(sched_node *n) {
    delay_fifo *f = n->fifo;
    const bool was_head = f->head == n;
    dlist_unlink<&sched_node::fifo_prev, &sched_node::fifo_next>(f->head, n, &f->tail);
    n->fifo = nullptr;
    n->fifo_next = n->fifo_prev = nullptr;
    --g_queue.fifo_size;
    if (!f->head)
        g_queue.heads.remove(f);
    else if (was_head)
        g_queue.heads.update(f);
}

// The entry that comes out next: the earlier of the two tops.
inline __attribute__((always_inline)) sched_node *earliest() {
    sched_node *h = g_queue.heap.top();
    const delay_fifo *top = g_queue.heads.top();
    sched_node *f = top ? top->head : nullptr;
    if (!h)
        return f;
    if (!f)
        return h;
    return earlier(f, h) ? f : h;
}

// Takes `n` out of the queue and of its owner's chain, and a retained
// frame out of its session's outbox.
void unqueue(sched_node *n) {
    if (n->fifo)
        fifo_remove(n);
    else
        g_queue.heap.remove(n);
    disown(n);
    if (retained_ptr *frame = n->job.frame())
        retained_unqueued(frame->get());
}

// Freed nodes kept for the next entries: a reliable frame's retransmission
// entry, or an event's delivery, comes back a moment later.
block_cache<sizeof(sched_node), 64> g_node_cache;
static_assert(alignof(sched_node) <= alignof(std::max_align_t));

// Frees a node that is in no queue, with what its job still owns.
void node_free(sched_node *n) {
    n->~sched_node();
    g_node_cache.give(n);
}

void out_of_memory(const char *fn) {
    IAX_LOG(fn, "Out of memory!\n");
}

// A node for a job queued `ms` (>= 0) after `now`, with its place chosen: a
// FIFO, or room made for it in the heap. Null when memory is short.
sched_node *node_new(int ms, const struct timeval &now, delay_fifo **fifo) {
    const struct timeval due = add_ms(now, ms);
    void *block = g_node_cache.take();
    *fifo = block ? fifo_for(ms, due) : nullptr;
    if (!block || (!*fifo && !g_queue.heap.reserve(g_queue.heap.size() + 1))) {
        g_node_cache.give(block);
        out_of_memory("node_new");
        return nullptr;
    }
    auto *n = new (block) sched_node{};
    n->due = due;
    n->order = g_queue.next_order++;
    return n;
}

void enqueue(sched_node *n, delay_fifo *fifo, int ms, iax_session *owner) {
    if (due_before(n->due, detail::g_sched_floor))
        detail::g_sched_floor = n->due;
    if (fifo)
        fifo_push(n, fifo, ms);
    else
        g_queue.heap.push(n);
    if (owner)
        own(n, owner);
}

} // namespace

bool sched_add_event(event_ptr &&event, int ms, const struct timeval &now) {
    ms = ms < 0 ? 0 : ms;
    delay_fifo *fifo = nullptr;
    sched_node *n = node_new(ms, now, &fifo);
    if (!n)
        return false;
    iax_session *owner = event->session;
    n->job = std::move(event);
    enqueue(n, fifo, ms, owner);
    return true;
}

bool sched_add_frame(retained_ptr &&frame, int ms, const struct timeval &now) {
    ms = ms < 0 ? 0 : ms;
    delay_fifo *fifo = nullptr;
    sched_node *n = node_new(ms, now, &fifo);
    if (!n)
        return false;
    if (!retained_queued(frame.get(), n)) {
        node_free(n);
        out_of_memory("sched_add_frame");
        return false;
    }
    n->job = std::move(frame);
    enqueue(n, fifo, ms, nullptr);
    return true;
}

iax_sched *sched_add_timer(iax_session *owner, sched_timer timer, int ms,
                           const struct timeval &now) {
    if (!timer.fn) {
        IAX_LOG("sched_add_timer", "No event, no frame, no func?  what are we scheduling?\n");
        return nullptr;
    }
    ms = ms < 0 ? 0 : ms;
    delay_fifo *fifo = nullptr;
    sched_node *n = node_new(ms, now, &fifo);
    if (!n)
        return nullptr;
    n->job = timer;
    enqueue(n, fifo, ms, owner);
    return n;
}

sched_job sched_pop_due(const struct timeval &now) {
    sched_node *n = earliest();
    if (!n || due_before(now, n->due))
        return {};
    unqueue(n);
    sched_job job(std::move(n->job));
    node_free(n);
    return job;
}

const iax_sched *sched_head() {
    return earliest();
}

struct timeval detail::g_sched_floor = kLookAlways;

bool detail::sched_due_at_slow(const struct timeval &now) {
    const sched_node *n = earliest();
    if (!n) {
        // Nothing queued: nothing is due until an entry comes.
        g_sched_floor = {std::numeric_limits<time_t>::max(), 0};
        return false;
    }
    g_sched_floor = n->due;
    return !due_before(now, n->due);
}

size_t sched_size() {
    return g_queue.heap.size() + g_queue.fifo_size;
}

void sched_cancel(iax_sched *entry) {
    if (!entry)
        return;
    unqueue(node_of(entry));
    node_free(node_of(entry));
}

void sched_drop_owned(iax_session *owner, bool (*pred)(const iax_sched *entry, void *arg),
                      void *arg) {
    for (sched_node *n = owned_head(owner); n;) {
        sched_node *next = n->owned_next;
        if (!pred || pred(n, arg)) {
            unqueue(n);
            node_free(n);
        }
        n = next;
    }
}

void sched_clear() {
    while (sched_node *n = earliest()) {
        unqueue(n);
        node_free(n);
    }
    g_queue.heap.release();
    g_queue.heads.release();
    g_queue = sched_queue{};
    detail::g_sched_floor = kLookAlways;
}

void sched_cache_clear() {
    g_node_cache.clear();
}

void sched_release_room() {
    if (g_queue.heap.size() == 0)
        g_queue.heap.release();
    // The FIFOs' heads too, when no FIFO holds an entry.
    if (g_queue.heads.size() == 0)
        g_queue.heads.release();
}

int sched_ms_to_next(const struct timeval &now) {
    const iax_sched *head = sched_head();
    if (!head)
        return -1;
    return clock_ms_until(now, head->due);
}

void sched_visit(void (*fn)(const iax_sched *entry, void *arg), void *arg) {
    for (size_t i = 0; i < g_queue.heap.size(); ++i)
        fn(g_queue.heap.at(i), arg);
    for (const delay_fifo &f : g_queue.fifos)
        for (sched_node *n = f.head; n; n = n->fifo_next)
            fn(n, arg);
}

bool sched_entry_before(const iax_sched *a, const iax_sched *b) {
    return earlier(node_of(a), node_of(b));
}

uint64_t sched_work() {
    return g_queue.heap.steps() + g_queue.heads.steps();
}

} // namespace iax
