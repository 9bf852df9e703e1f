// Reliable transmission: the retained copy of a full frame, when it goes
// again (the first interval, the backoff, the gap rule), what its expiry
// does, and the answer to the peer's VNAK.
#include "engine/retransmit.h"

#include <cerrno>
#include <cstring>
#include <utility>

#include "engine/event.h"
#include "engine/log.h"
#include "engine/sched.h"
#include "engine/send.h"
#include "engine/session.h"
#include "engine/state.h"
#include "wire/frame.h"

namespace iax {
namespace {

// The transfer path is probed, not relied on: it backs off less far.
constexpr int kMaxTransferRetryMs = 1000;

void mark_retransmission(iax_frame *f) {
    put_be16(static_cast<uint8_t *>(f->data) + 2,
             static_cast<uint16_t>((f->dcallno & IAX_CALLNO_MASK) | IAX_FLAG_RETRANS));
}

void send_transfer_reject(iax_session *s, const struct timeval &now) {
    iax_ie_data ied;
    std::memset(&ied, 0, sizeof ied);
    iax_ie_append_int(&ied, IAX_IE_TRANSFERID, s->transfer_id);
    send_via_transfer(s, {IAX_FRAME_IAX, IAX_CMD_TXREJ, 0, payload_of(ied)}, now);
}

// The peer drops a frame that arrives while an earlier one is still missing,
// so the retransmissions of a frame behind a gap cannot be acknowledged
// until the gap closes. They go out all the same (the gap may be only a lost
// acknowledgement), but they spend nothing of the frame's own budget: behind
// a long gap it would otherwise expire while the peer is still there, and
// the peer then waits for it for ever (a lingering HANGUP behind it never
// arrived). The earliest frame's budget still ends a call with a dead peer.
bool waits_behind_gap(const iax_frame *f) {
    const iax_session *s = f->session;
    if (f->via_transfer || f->oseqno < 0 || f->oseqno > 0xFF)
        return false;
    const auto ahead = static_cast<uint8_t>(f->oseqno - s->unacked_seqno);
    const auto window = static_cast<uint8_t>(s->oseqno - s->unacked_seqno);
    if (ahead == 0 || ahead >= window)
        return false;
    bool earlier_pending = false;
    retained_visit_seqno(
        s, s->unacked_seqno,
        [](iax_frame *head, void *arg) {
            if (head->retries_left >= 0 && !head->via_transfer)
                *static_cast<bool *>(arg) = true;
        },
        &earlier_pending);
    return earlier_pending;
}

} // namespace

int retain_and_transmit(retained_ptr copy, const struct timeval &now) {
    if (copy->frame.data[kFullTypeAt] == 0)
        return -2;
    // Sent once even when it cannot be queued for retransmission.
    iax_frame *sent = &copy->frame;
    const int len = sent->datalen;
    const bool kept = sched_add_frame(std::move(copy), sent->retry_interval, now);
    const int res = transmit_frame(sent);
    if (res >= 0 || !kept)
        return sent_once(res);
    // The frame goes out again on its retransmission timer, so the send has
    // succeeded: only the log hears of the failed first copy.
    IAX_LOG("retain_and_transmit", "First copy not sent (%s); it is retransmitted\n",
            std::strerror(errno));
    return len;
}

due_frame_outcome process_due_frame(retained_ptr held, const struct timeval &now,
                                    event_ptr *timeout) {
    timeout->reset();
    iax_frame *f = &held->frame;
    iax_session *s = f->session;
    if (f->retries_left > 0) {
        if (!waits_behind_gap(f))
            --f->retries_left;
        int cap = f->via_transfer ? kMaxTransferRetryMs : kMaxRetryMs;
        f->retry_interval = f->retry_interval * 4 > cap ? cap : f->retry_interval * 4;
        mark_retransmission(f);
        const uint32_t withheld = s->withheld_datagrams;
        transmit_frame(f);
        if (s->hidden && s->withheld_datagrams != withheld) {
            // The application has ended the session and the peer, which
            // never proved its address, has drawn all it may: nothing more
            // would go out unless it sent again, and a caller that sends its
            // NEW again opens a fresh session that answers it. Waiting out
            // the retries would only hold the record, and a place under the
            // peer-session limit, for half a minute.
            session_destroy(s);
            return due_frame_outcome::freed;
        }
        IAX_LOG("process_due_frame", "Scheduling retransmission %d\n", f->retries_left);
        const int ms = f->retry_interval;
        sched_add_frame(std::move(held), ms, now); // dropped when it cannot be queued
        return due_frame_outcome::requeued;
    }
    if (f->retries_left == 0) {
        if (f->via_transfer) {
            // The TXREJ itself travels the transfer path: rejecting its own
            // expiry would send a fresh TXREJ to an unreachable peer for ever.
            const bool is_reject =
                f->desc.frametype == IAX_FRAME_IAX && f->desc.subclass == IAX_CMD_TXREJ;
            if (is_reject)
                return due_frame_outcome::freed;
            send_transfer_reject(s, now);
            return due_frame_outcome::transfer_rejected;
        }
        if (!f->is_final) {
            const bool quiet = retained_expires_quietly(held.get());
            held.reset();
            // A hidden session's peer is gone; there is nobody to tell.
            if (s->hidden) {
                session_destroy(s);
                return due_frame_outcome::freed;
            }
            if (quiet)
                return due_frame_outcome::freed;
            *timeout = event_new_bare(IAX_EV_TIMEOUT, s);
            return due_frame_outcome::timed_out;
        }
    }
    if (f->is_final)
        session_destroy(s);
    return due_frame_outcome::freed;
}

void retransmit_from(iax_session *session, uint8_t from) {
    // In sequence order from the first number asked for, equal numbers in
    // queue order: the peer takes a frame only after every one before it,
    // so across the wrap 254 and 255 go before 0 and 1.
    const uint8_t base = session->unacked_seqno;
    for (unsigned k = static_cast<uint8_t>(from - base); k < 256 && session->outbox; ++k)
        retained_visit_seqno(
            session, static_cast<uint8_t>(base + k),
            [](iax_frame *fr, void *) {
                // An acknowledged frame is not sent again: the peer has it,
                // and an acknowledged NEW sent again after the call ended
                // would open a second call at the peer.
                if (fr->retries_left >= 0)
                    transmit_frame(fr);
            },
            nullptr);
}

} // namespace iax
