// Retained copies of reliable frames. Each copy is a record with a private
// prefix (the serial of its session) and a separate block for its datagram.
#include "engine/retained.h"

#include <cstddef>
#include <cstring>

#include "engine/memory.h"
#include "engine/sched.h"
#include "engine/session.h"

namespace iax {
namespace {

struct retained_prefix {
    uint64_t session_serial;
    iax_sched *entry; // while queued
    // The frames of one outbox slot form a ring in queue order; both links
    // are null while the frame is in no outbox.
    iax_frame *slot_prev;
    iax_frame *slot_next;
    // Runs out of tries without a time-out (see retained_expire_quietly).
    bool quiet_expiry;
};

using retained_block = prefixed_block<retained_prefix, iax_frame>;

retained_prefix *prefix_of(const iax_frame *frame) {
    return retained_block::prefix_of(frame);
}

} // namespace

// The slots are indexed by the low byte of oseqno masked to the capacity, a
// power of two from kFirstSlots to 256. A slot only ever holds frames of one
// low byte: a frame whose slot holds another number doubles the capacity
// first. The unacknowledged frames of a session have consecutive numbers, so
// a talking session keeps a handful of slots instead of 256, and every
// operation stays O(1) by sequence number.
struct alignas(iax_frame *) retained_outbox {
    int count;
    unsigned mask; // capacity - 1
    iax_frame **slots() { return reinterpret_cast<iax_frame **>(this + 1); }
};

namespace {

constexpr unsigned kFirstSlots = 4;
static_assert((kFirstSlots & (kFirstSlots - 1)) == 0 && kFirstSlots <= 256);
static_assert(alignof(retained_outbox) >= alignof(iax_frame *) &&
              sizeof(retained_outbox) % alignof(iax_frame *) == 0);

uint64_t g_visits = 0;

uint8_t slot_of(const iax_frame *f) {
    return static_cast<uint8_t>(f->oseqno);
}

retained_outbox *outbox_new(unsigned capacity) {
    auto *box = static_cast<retained_outbox *>(
        mem_calloc(1, sizeof(retained_outbox) + capacity * sizeof(iax_frame *)));
    if (box)
        box->mask = capacity - 1;
    return box;
}

// The slot of sequence number `seqno` when it holds frames of that number,
// else null.
iax_frame **slot_for(retained_outbox *box, uint8_t seqno) {
    iax_frame **slot = &box->slots()[seqno & box->mask];
    return *slot && slot_of(*slot) == seqno ? slot : nullptr;
}

// Makes room for a frame numbered `seqno`: when its slot holds another
// number, doubles the capacity until the two fall apart (nothing else can
// share the slot at a larger size). False when memory is short; the outbox
// is then unchanged.
bool outbox_make_room(retained_outbox *&box, uint8_t seqno) {
    const iax_frame *head = box->slots()[seqno & box->mask];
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
        if (iax_frame *h = box->slots()[i])
            bigger->slots()[slot_of(h) & bigger->mask] = h;
    mem_free(box);
    box = bigger;
    return true;
}

} // namespace

retained_ptr retained_make(const iax_frame *frame, retained_shortage *shortage) {
    *shortage = retained_shortage::none;
    retained_prefix *prefix = retained_block::allocate(0);
    if (!prefix) {
        *shortage = retained_shortage::record;
        return nullptr;
    }
    iax_frame *copy = retained_block::record_of(prefix);
    auto *bytes = static_cast<unsigned char *>(mem_malloc(frame->datalen > 0 ? frame->datalen : 1));
    if (!bytes) {
        retained_block::release(prefix);
        *shortage = retained_shortage::bytes;
        return nullptr;
    }
    std::memcpy(copy, frame, sizeof(iax_frame));
    const auto *src = static_cast<const unsigned char *>(frame->data);
    std::memcpy(bytes, src, frame->datalen);
    copy->data = bytes;
    // The payload sits directly behind the header in the copy, as it does in
    // the original record.
    copy->desc.data = bytes + (frame->datalen - frame->desc.datalen);
    prefix->session_serial = frame->session ? frame->session->serial : 0;
    prefix->entry = nullptr;
    prefix->slot_prev = prefix->slot_next = nullptr;
    prefix->quiet_expiry = false;
    return retained_ptr(copy);
}

void retained_free(iax_frame *frame) {
    if (!frame)
        return;
    mem_free(frame->data);
    retained_block::release(prefix_of(frame));
}

bool retained_belongs(const iax_frame *frame, const iax_session *session) {
    return frame->session == session && session &&
           prefix_of(frame)->session_serial == session->serial;
}

bool retained_queued(iax_frame *frame, iax_sched *entry) {
    retained_prefix *p = prefix_of(frame);
    iax_session *s = frame->session;
    p->entry = entry;
    if (!s)
        return true;
    if (!s->outbox) {
        s->outbox = outbox_new(kFirstSlots);
        if (!s->outbox)
            return false;
    } else if (!outbox_make_room(s->outbox, slot_of(frame))) {
        return false;
    }
    retained_outbox &box = *s->outbox;
    iax_frame *&head = box.slots()[slot_of(frame) & box.mask];
    ++box.count;
    if (!head) {
        head = frame;
        p->slot_prev = p->slot_next = frame;
        return true;
    }
    // Its place among the frames of the same number follows queue order;
    // there is rarely more than one.
    iax_frame *after = prefix_of(head)->slot_prev; // the last
    while (sched_entry_before(entry, prefix_of(after)->entry)) {
        if (after == head) {
            after = nullptr;
            break;
        }
        after = prefix_of(after)->slot_prev;
    }
    iax_frame *before = after ? prefix_of(after)->slot_next : head;
    iax_frame *prev = after ? after : prefix_of(head)->slot_prev;
    p->slot_prev = prev;
    p->slot_next = before;
    prefix_of(prev)->slot_next = frame;
    prefix_of(before)->slot_prev = frame;
    if (!after)
        head = frame;
    return true;
}

void retained_unqueued(iax_frame *frame) {
    retained_prefix *p = prefix_of(frame);
    p->entry = nullptr;
    iax_session *s = frame->session;
    if (!p->slot_next || !s || !s->outbox)
        return;
    retained_outbox &box = *s->outbox;
    iax_frame *&head = *slot_for(&box, slot_of(frame));
    if (p->slot_next == frame) {
        head = nullptr;
    } else {
        prefix_of(p->slot_prev)->slot_next = p->slot_next;
        prefix_of(p->slot_next)->slot_prev = p->slot_prev;
        if (head == frame)
            head = p->slot_next;
    }
    p->slot_prev = p->slot_next = nullptr;
    if (--box.count == 0) {
        mem_free(s->outbox);
        s->outbox = nullptr;
    }
}

void retained_visit_seqno(const iax_session *session, uint8_t seqno,
                          void (*fn)(iax_frame *frame, void *arg), void *arg) {
    if (!session || !session->outbox)
        return;
    iax_frame **slot = slot_for(session->outbox, seqno);
    if (!slot)
        return;
    iax_frame *head = *slot;
    for (iax_frame *f = head;;) {
        iax_frame *next = prefix_of(f)->slot_next;
        ++g_visits;
        fn(f, arg);
        if (next == head)
            return;
        f = next;
    }
}

void retained_visit(const iax_session *session, void (*fn)(iax_frame *frame, void *arg),
                    void *arg) {
    for (int seq = 0; seq < 256 && session && session->outbox; ++seq)
        retained_visit_seqno(session, static_cast<uint8_t>(seq), fn, arg);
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
        retained_visit_seqno(
            session, static_cast<uint8_t>(first + k),
            [](iax_frame *f, void *) {
                // Only numbers 0..255 are acknowledged; the slot holds any
                // value with that low byte.
                if (f->oseqno >= 0 && f->oseqno <= 0xFF)
                    f->retries_left = -1;
            },
            nullptr);
    }
}

void retained_expire_quietly(const iax_session *session) {
    retained_for_each(session, [](iax_frame *f) { prefix_of(f)->quiet_expiry = true; });
}

bool retained_expires_quietly(const iax_frame *frame) {
    return prefix_of(frame)->quiet_expiry;
}

void retained_cancel_all(const iax_session *session) {
    retained_for_each(session, [](iax_frame *f) { f->retries_left = -1; });
}

void retained_forget_session(iax_session *session) {
    // Each cancel takes its frame out of the outbox, which is freed with
    // the last one, and frees the frame with its entry.
    for (unsigned i = 0; session->outbox && i <= session->outbox->mask; ++i) {
        while (session->outbox && session->outbox->slots()[i])
            sched_cancel(prefix_of(session->outbox->slots()[i])->entry);
    }
}

} // namespace iax
