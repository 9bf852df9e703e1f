// Retained copies of reliable frames. Each copy is a record of its own type
// (the frame's fields and the outbox's bookkeeping) with its datagram behind
// it in the same block.
#include "engine/retained.h"

#include <cstddef>
#include <cstring>

#include "engine/memory.h"
#include "engine/sched.h"
#include "engine/session.h"

namespace iax {

// The slots are indexed by the low byte of oseqno masked to the capacity, a
// power of two from kFirstSlots to 256. A slot only ever holds frames of one
// low byte: a frame whose slot holds another number doubles the capacity
// first. The unacknowledged frames of a session have consecutive numbers, so
// a talking session keeps a handful of slots instead of 256, and every
// operation stays O(1) by sequence number.
struct alignas(retained_frame *) retained_outbox {
    int count;
    unsigned mask; // capacity - 1
    retained_frame **slots() { return reinterpret_cast<retained_frame **>(this + 1); }
};

namespace {

constexpr unsigned kFirstSlots = 4;
static_assert((kFirstSlots & (kFirstSlots - 1)) == 0 && kFirstSlots <= 256);
static_assert(alignof(retained_outbox) >= alignof(retained_frame *) &&
              sizeof(retained_outbox) % alignof(retained_frame *) == 0);

uint64_t g_visits = 0;

uint8_t slot_of(const retained_frame *f) {
    return static_cast<uint8_t>(f->frame.oseqno);
}

std::size_t outbox_bytes(unsigned capacity) {
    return sizeof(retained_outbox) + capacity * sizeof(retained_frame *);
}

// An outbox of the first size is made when a session's first unacknowledged
// frame goes out and freed when its last is acknowledged, so a session that
// sends now and then (DTMF, a PING) keeps making one: a few are kept.
block_cache<sizeof(retained_outbox) + kFirstSlots * sizeof(retained_frame *), 32> g_outboxes;

retained_outbox *outbox_new(unsigned capacity) {
    void *block = capacity == kFirstSlots ? g_outboxes.take() : mem_malloc(outbox_bytes(capacity));
    if (!block)
        return nullptr;
    std::memset(block, 0, outbox_bytes(capacity));
    auto *box = static_cast<retained_outbox *>(block);
    box->mask = capacity - 1;
    return box;
}

void outbox_free(retained_outbox *box) {
    if (box && box->mask == kFirstSlots - 1)
        g_outboxes.give(box);
    else
        mem_free(box);
}

// The slot of sequence number `seqno` when it holds frames of that number,
// else null.
retained_frame **slot_for(retained_outbox *box, uint8_t seqno) {
    retained_frame **slot = &box->slots()[seqno & box->mask];
    return *slot && slot_of(*slot) == seqno ? slot : nullptr;
}

// Makes room for a frame numbered `seqno`: when its slot holds another
// number, doubles the capacity until the two fall apart (nothing else can
// share the slot at a larger size). False when memory is short; the outbox
// is then unchanged.
bool outbox_make_room(retained_outbox *&box, uint8_t seqno) {
    const retained_frame *head = box->slots()[seqno & box->mask];
    if (!head || slot_of(head) == seqno)
        return true;
    // The lowest bit in which the numbers differ decides the size that
    // separates them; they differ below bit 8, so it is at most 256.
    const unsigned differ = static_cast<unsigned>(slot_of(head) ^ seqno);
    const unsigned capacity = (differ & (~differ + 1)) * 2;
    retained_outbox *bigger = outbox_new(capacity);
    if (!bigger)
        return false;
    bigger->count = box->count;
    for (unsigned i = 0; i <= box->mask; ++i)
        if (retained_frame *h = box->slots()[i])
            bigger->slots()[slot_of(h) & bigger->mask] = h;
    outbox_free(box);
    box = bigger;
    return true;
}

} // namespace

namespace {

// A copy and its datagram are one block. Most reliable frames (commands,
// DTMF, a voice full frame) fit the cached size, so a steady stream of them
// allocates nothing; a larger one has a block of its own.
constexpr std::size_t kCachedBytes = 320;
constexpr std::size_t kCachedBlock = sizeof(retained_frame) + kCachedBytes;
block_cache<kCachedBlock, 32> g_cache;

std::size_t bytes_room(int datalen) {
    return datalen > 0 ? static_cast<std::size_t>(datalen) : 1;
}

unsigned char *bytes_of(retained_frame *copy) {
    return reinterpret_cast<unsigned char *>(copy + 1);
}

} // namespace

retained_ptr retained_new(int datalen) {
    const std::size_t room = bytes_room(datalen);
    void *block = room <= kCachedBytes ? g_cache.take() : mem_malloc(sizeof(retained_frame) + room);
    if (!block)
        return nullptr;
    auto *copy = static_cast<retained_frame *>(block);
    std::memset(copy, 0, sizeof *copy);
    copy->frame.data = bytes_of(copy);
    copy->frame.datalen = datalen;
    return retained_ptr(copy);
}

void retained_free(retained_frame *frame) {
    if (!frame)
        return;
    if (bytes_room(frame->frame.datalen) <= kCachedBytes)
        g_cache.give(frame);
    else
        mem_free(frame);
}

void retained_cache_clear() {
    g_cache.clear();
    g_outboxes.clear();
}

bool retained_queued(retained_frame *frame, iax_sched *entry) {
    iax_session *s = frame->frame.session;
    if (!s) {
        frame->entry = entry;
        return true;
    }
    // Refused, the frame goes on naming no entry (the caller frees the one
    // it made).
    if (!s->outbox) {
        s->outbox = outbox_new(kFirstSlots);
        if (!s->outbox)
            return false;
    } else if (!outbox_make_room(s->outbox, slot_of(frame))) {
        return false;
    }
    frame->entry = entry;
    retained_outbox &box = *s->outbox;
    retained_frame *&head = box.slots()[slot_of(frame) & box.mask];
    ++box.count;
    if (!head) {
        head = frame;
        frame->slot_prev = frame->slot_next = frame;
        return true;
    }
    // Its place among the frames of the same number follows queue order;
    // there is rarely more than one.
    retained_frame *after = head->slot_prev; // the last
    while (sched_entry_before(entry, after->entry)) {
        if (after == head) {
            after = nullptr;
            break;
        }
        after = after->slot_prev;
    }
    retained_frame *before = after ? after->slot_next : head;
    retained_frame *prev = after ? after : head->slot_prev;
    frame->slot_prev = prev;
    frame->slot_next = before;
    prev->slot_next = frame;
    before->slot_prev = frame;
    if (!after)
        head = frame;
    return true;
}

void retained_unqueued(retained_frame *frame) {
    frame->entry = nullptr;
    iax_session *s = frame->frame.session;
    if (!frame->slot_next || !s || !s->outbox)
        return;
    retained_outbox &box = *s->outbox;
    retained_frame *&head = *slot_for(&box, slot_of(frame));
    if (frame->slot_next == frame) {
        head = nullptr;
    } else {
        frame->slot_prev->slot_next = frame->slot_next;
        frame->slot_next->slot_prev = frame->slot_prev;
        if (head == frame)
            head = frame->slot_next;
    }
    frame->slot_prev = frame->slot_next = nullptr;
    if (--box.count == 0) {
        outbox_free(s->outbox);
        s->outbox = nullptr;
    }
}

namespace {

// Calls fn(copy) for each copy of `session` numbered `seqno`, in queue order.
template <class F>
void visit_copies(const iax_session *session, uint8_t seqno, F &&fn) {
    if (!session || !session->outbox)
        return;
    retained_frame **slot = slot_for(session->outbox, seqno);
    if (!slot)
        return;
    retained_frame *head = *slot;
    for (retained_frame *f = head;;) {
        retained_frame *next = f->slot_next;
        ++g_visits;
        fn(f);
        if (next == head)
            return;
        f = next;
    }
}

template <class F>
void visit_all_copies(const iax_session *session, F &&fn) {
    for (int seq = 0; seq < 256 && session && session->outbox; ++seq)
        visit_copies(session, static_cast<uint8_t>(seq), fn);
}

} // namespace

void retained_visit_seqno(const iax_session *session, uint8_t seqno,
                          void (*fn)(iax_frame *frame, void *arg), void *arg) {
    visit_copies(session, seqno, [&](retained_frame *f) { fn(&f->frame, arg); });
}

void retained_visit(const iax_session *session, void (*fn)(iax_frame *frame, void *arg),
                    void *arg) {
    visit_all_copies(session, [&](retained_frame *f) { fn(&f->frame, arg); });
}

uint64_t retained_visits() {
    return g_visits;
}

void retained_cancel_seqno(const iax_session *session, uint8_t seqno) {
    retained_cancel_seqnos(session, seqno, static_cast<uint8_t>(seqno + 1));
}

void retained_cancel_seqnos(const iax_session *session, uint8_t first, uint8_t end) {
    const uint8_t count = static_cast<uint8_t>(end - first);
    for (uint8_t k = 0; k < count && session->outbox; ++k) {
        visit_copies(session, static_cast<uint8_t>(first + k), [](retained_frame *f) {
            // Only numbers 0..255 are acknowledged; the slot holds any value
            // with that low byte.
            if (f->frame.oseqno >= 0 && f->frame.oseqno <= 0xFF)
                f->frame.retries_left = -1;
        });
    }
}

void retained_expire_quietly(const iax_session *session) {
    visit_all_copies(session, [](retained_frame *f) { f->quiet_expiry = true; });
}

bool retained_expires_quietly(const retained_frame *frame) {
    return frame->quiet_expiry;
}

void retained_cancel_all(const iax_session *session) {
    visit_all_copies(session, [](retained_frame *f) { f->frame.retries_left = -1; });
}

void retained_forget_session(iax_session *session) {
    // Each cancel takes its frame out of the outbox, which is freed with
    // the last one, and frees the frame with its entry.
    for (unsigned i = 0; session->outbox && i <= session->outbox->mask; ++i) {
        while (session->outbox && session->outbox->slots()[i])
            sched_cancel(session->outbox->slots()[i]->entry);
    }
}

} // namespace iax
