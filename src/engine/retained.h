// Retained copies of reliable frames, as held in the scheduler queue. These
// operations are the only way the rest of the engine reaches them.
#pragma once
#include <cstdint>

#include <iaxkit/iaxkit.h>

namespace iax {

// Stops retransmission (retries_left = -1) of every retained frame of
// `session` whose oseqno is `seqno`.
void retained_cancel_seqno(const iax_session *session, uint8_t seqno);
// The same for every oseqno from `first` up to but not including `end`,
// counting on past 255 to 0, in one walk (nothing when they are equal).
void retained_cancel_seqnos(const iax_session *session, uint8_t first, uint8_t end);
// Stops retransmission of every retained frame of `session` (transfer
// accepted, for example).
void retained_cancel_all(const iax_session *session);
// On destruction: cancels every retained frame of `session` and clears its
// final mark, so that when due it is only freed.
void retained_forget_session(const iax_session *session);
// Calls f(frame) for each retained frame of `session`, in queue order.
template <class F>
void retained_for_each(const iax_session *session, F &&f);

// What retained_make could not allocate.
enum class retained_shortage { none, record, bytes };

// A retained copy of `frame`: the same field values, with its own copy of
// the datagram bytes (`data` points at that copy, `desc.data` at its
// payload), so nothing in it refers to `frame`. Null when memory is short;
// `*shortage` says for what.
iax_frame *retained_make(const iax_frame *frame, retained_shortage *shortage);

// Frees a retained copy (its own datagram bytes included).
void retained_free(iax_frame *frame);

// True when `frame` is a retained copy made for `session` (the very session,
// not a later one that reuses its record).
bool retained_belongs(const iax_frame *frame, const iax_session *session);

} // namespace iax

#include "engine/sched.h"

template <class F>
void iax::retained_for_each(const iax_session *session, F &&f) {
    sched_for_each([&](iax_sched *e) {
        if (!e->event && e->frame && retained_belongs(e->frame, session))
            f(e->frame);
    });
}
