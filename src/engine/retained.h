// Retained copies of reliable frames. While a copy is queued in the
// scheduler it also sits in its session's outbox, a ring by sequence number
// that starts small and grows to at most 256 slots, so that acknowledgements,
// VNAKs and destruction cost the frames they concern, never a walk of the
// whole queue.
#pragma once
#include <cstdint>
#include <memory>

#include <iaxkit/iaxkit.h>

struct iax_sched;

namespace iax {

// A retained copy: the outbox's bookkeeping, which only the outbox touches,
// and the frame's fields, which the send path and the trace read as an
// iax_frame. Its own type, so a copy is released only by retained_free and a
// record from iax_frame_new can never stand where a copy is expected.
struct retained_frame {
    iax_sched *entry; // while queued
    // The frames of one outbox slot form a ring in queue order; both links
    // are null while the frame is in no outbox.
    retained_frame *slot_prev;
    retained_frame *slot_next;
    // Runs out of tries without a time-out (see retained_expire_quietly).
    bool quiet_expiry;
    // Last: the record ends in the payload array, which a copy leaves empty
    // (its datagram follows the record in the same block).
    iax_frame frame;
};

// Stops retransmission (retries_left = -1) of every retained frame of
// `session` whose oseqno is `seqno`.
void retained_cancel_seqno(const iax_session *session, uint8_t seqno);
// The same for every oseqno from `first` up to but not including `end`,
// counting on past 255 to 0 (nothing when they are equal).
void retained_cancel_seqnos(const iax_session *session, uint8_t first, uint8_t end);
// Stops retransmission of every retained frame of `session` (transfer
// accepted, for example).
void retained_cancel_all(const iax_session *session);
// The peer of `session` may stop answering without being gone (a bridged
// peer released to its new peer acknowledges nothing the bridge sends after
// it moved): the frames of `session` retained now go on being retransmitted
// until acknowledged, but running out of tries ends them without a time-out.
void retained_expire_quietly(const iax_session *session);
bool retained_expires_quietly(const retained_frame *frame);
// On destruction: takes every retained frame of `session` off the queue and
// frees it.
void retained_forget_session(iax_session *session);

// Calls fn(frame, arg) for each queued retained frame of `session`: by
// sequence number 0 to 255, equal numbers in queue order. fn must not queue
// or free retained frames.
void retained_visit(const iax_session *session, void (*fn)(iax_frame *frame, void *arg), void *arg);
// The same for the frames whose oseqno has `seqno` as its low byte.
void retained_visit_seqno(const iax_session *session, uint8_t seqno,
                          void (*fn)(iax_frame *frame, void *arg), void *arg);
template <class F>
void retained_for_each(const iax_session *session, F &&f) {
    retained_visit(
        session, [](iax_frame *frame, void *arg) { (*static_cast<F *>(arg))(frame); }, &f);
}

// Frees a retained copy (its own datagram bytes included).
void retained_free(retained_frame *frame);
// Returns the blocks kept for new copies to the heap (see
// block_caches_clear).
void retained_cache_clear();

struct retained_releaser {
    void operator()(retained_frame *frame) const noexcept { retained_free(frame); }
};
// A retained copy the library holds.
using retained_ptr = std::unique_ptr<retained_frame, retained_releaser>;

// A retained copy with room for a datagram of `datalen` bytes: its frame
// zeroed but for `data` and `datalen`, which name those bytes (not yet
// written), and the outbox's bookkeeping clear. The send path builds a
// reliable frame straight into it. Null when memory is short.
retained_ptr retained_new(int datalen);

// The scheduler's side: a retained copy was queued under `entry` (false
// when its session's outbox cannot be had), or was taken off the queue.
bool retained_queued(retained_frame *frame, iax_sched *entry);
void retained_unqueued(retained_frame *frame);

// Retained frames the outbox operations have examined since the library
// started: a count for complexity tests.
uint64_t retained_visits();

} // namespace iax
