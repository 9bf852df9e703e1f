// Full-frame reliability: the peer's acknowledgement of our frames, the
// sequence check of its frames (VNAK for gaps, ACK for copies), and the
// final acknowledgement after the dispatch.
#include <utility>

#include "engine/admission.h"
#include "engine/clock.h"
#include "engine/event.h"
#include "engine/inbound.h"
#include "engine/log.h"
#include "engine/retained.h"
#include "engine/retransmit.h"
#include "engine/send.h"
#include "engine/session.h"
#include "engine/state.h"
#include "wire/trace.h"

namespace iax {
namespace {

constexpr const char *kFn = "iax_header_to_event";

// A server's CALLTOKEN answers from no call of its own: it numbers nothing,
// acknowledges nothing and carries no time of the peer's.
constexpr bool is_stateless_answer(const inbound_frame &f) {
    return f.type == IAX_FRAME_IAX && f.subclass == IAX_CMD_CALLTOKEN;
}

// Sets of IAX commands the sequence check treats specially.
constexpr bool is_unnumbered(int s) {
    return s == IAX_CMD_ACK || s == IAX_CMD_INVAL || s == IAX_CMD_VNAK || s == IAX_CMD_TXCNT ||
           s == IAX_CMD_TXACC || s == IAX_CMD_CALLTOKEN;
}
constexpr bool is_tolerated(int s) {
    return is_unnumbered(s) || s == IAX_CMD_TXREADY || s == IAX_CMD_TXREL;
}
constexpr bool is_transfer(int s) {
    return s == IAX_CMD_TXCNT || s == IAX_CMD_TXACC || s == IAX_CMD_TXREADY || s == IAX_CMD_TXREL;
}

inbound_frame take_apart(iax_session *session, const full_header_fields &h, const uint8_t *frame,
                         int datalen, const engine_addr &addr) {
    // Every field is set here but the elements, which start empty: no
    // clearing of the whole record first.
    inbound_frame f;
    f.session = session;
    f.serial = session->serial;
    f.header = frame;
    f.datalen = datalen;
    f.addr = &addr;
    f.ts = h.ts;
    f.oseqno = h.oseqno;
    f.iseqno = h.iseqno;
    f.type = h.type;
    f.subclass_byte = h.subclass_byte;
    f.subclass = uncompress_subclass(f.subclass_byte, f.type);
    return f;
}

// PONG, ACK and LAGRP carry our own time back, not the peer's; a voice
// frame carries the peer's time, whatever its subclass.
void note_rx_timestamp(const inbound_frame &f) {
    iax_session *s = f.session;
    // Later on the 32-bit circle: a stray stamp from before the call began
    // (just under 2^32) must not become the base of every later mini frame.
    if (f.type == IAX_FRAME_VIDEO || timestamp_diff(f.ts, s->last_rx_ts) <= 0 ||
        is_stateless_answer(f))
        return;
    if (f.type != IAX_FRAME_VOICE && f.type != IAX_FRAME_IAX)
        return;
    if (carries_echoed_time(f.type, f.subclass))
        return;
    s->last_rx_ts = f.ts;
}

// The peer's iseqno acknowledges every own frame before it.
void take_implicit_ack(const inbound_frame &f) {
    iax_session *s = f.session;
    if (!(*f.addr == s->peeraddr))
        return;
    if ((f.type == IAX_FRAME_IAX && f.subclass == IAX_CMD_INVAL) || is_stateless_answer(f))
        return;
    uint8_t r = f.iseqno;
    uint8_t window = static_cast<uint8_t>(s->oseqno - s->unacked_seqno);
    if (static_cast<uint8_t>(r - s->unacked_seqno) > window) {
        IAX_LOG(kFn, "Received iseqno %d not within window %d->%d\n", r, s->unacked_seqno,
                s->oseqno);
        return;
    }
    if (state().debug)
        for (uint8_t x = s->unacked_seqno; x != r; ++x)
            IAX_LOG(kFn, "Cancelling transmission of packet %d\n", x);
    retained_cancel_seqnos(s, s->unacked_seqno, r);
    const bool proves = r != s->unacked_seqno && s->unproven;
    if (r != s->unacked_seqno)
        note_peer_acked(s);
    s->unacked_seqno = r;
    // Frames withheld while the address was unproven (the first voice frame,
    // say) go out now rather than on their retransmission timers.
    if (proves && s->withheld_datagrams)
        retransmit_from(s, r);
}

// A repeated VNAK for the same number waits twice the round trip (at least
// kVnakRepeatMinMs), so one lost VNAK costs a round trip, not a storm.
constexpr long long kVnakRepeatMinMs = 50;
constexpr long long kVnakRepeatMaxMs = 4000;
bool vnak_due_again(const iax_session *s, const struct timeval &now) {
    long long wait = 2LL * s->rtt_ms;
    if (wait < kVnakRepeatMinMs)
        wait = kVnakRepeatMinMs;
    if (wait > kVnakRepeatMaxMs)
        wait = kVnakRepeatMaxMs;
    const long long since = clock_ms_between(s->last_vnak_at, now);
    return since >= wait || since < 0;
}

// True when the frame is to be dispatched; otherwise it was answered (VNAK
// or ACK) and is dropped.
bool sequence_check(const inbound_frame &f, const struct timeval &now) {
    iax_session *s = f.session;
    const bool iax = f.type == IAX_FRAME_IAX;
    if (f.oseqno == s->iseqno || (s->iseqno == 0 && iax && is_transfer(f.subclass))) {
        if (!(iax && is_unnumbered(f.subclass)))
            ++s->iseqno;
        return true;
    }
    // A TXREL ahead of a gap waits for the gap, though: it moves the session
    // to its new peer, and what the bridge sent before it (an UNQUELCH
    // lifting music on hold) could never arrive after that.
    const bool release_ahead =
        f.subclass == IAX_CMD_TXREL && static_cast<int8_t>(s->iseqno - f.oseqno) < 0;
    if (iax && is_tolerated(f.subclass) && !release_ahead)
        return true;
    IAX_LOG(kFn,
            "Packet arrived out of order (expecting %d, got %d) (frametype = %d, subclass = "
            "%d)\n",
            s->iseqno, f.oseqno, static_cast<int8_t>(f.type), f.subclass);
    int8_t d = static_cast<int8_t>(s->iseqno - f.oseqno);
    if (d < 0) {
        // Frames are missing: ask once for each number still expected, and
        // again when a round trip has passed without it arriving (the VNAK
        // or what it brought may be lost too; the peer's own timer alone
        // backs off to seconds a frame, and a gap holds up all behind it).
        if (static_cast<int8_t>(s->last_vnak_seqno - s->iseqno) < 0 ||
            (s->last_vnak_seqno == s->iseqno && vnak_due_again(s, now))) {
            s->last_vnak_seqno = s->iseqno;
            s->last_vnak_at = now;
            send_vnak(s, now);
        }
    } else if (d > 0) {
        IAX_LOG(kFn, "Acking anyway\n");
        send_ack(s, f.ts, f.iseqno, now);
    }
    return false;
}

// A hidden session (the application hung up) only acknowledges what still
// comes, so the peer stops sending it, and ends once the peer has
// acknowledged everything it sent, its final frame included.
iax_event *hidden_frame(const inbound_frame &f, const struct timeval &now) {
    iax_session *s = f.session;
    if (s->unacked_seqno == s->oseqno) {
        session_destroy(s);
        return nullptr;
    }
    const bool unnumbered = f.type == IAX_FRAME_IAX && is_unnumbered(f.subclass);
    if (sequence_check(f, now) && !unnumbered)
        send_ack(s, f.ts, f.iseqno, now);
    return nullptr;
}

} // namespace

iax_event *iax_header_to_event(iax_session *session, const full_header_fields &header,
                               const uint8_t *frame, int datalen, const engine_addr &addr,
                               const struct timeval &now) {
    inbound_frame f = take_apart(session, header, frame, datalen, addr);
    note_rx_timestamp(f);
    if (state().debug)
        show_frame(nullptr, reinterpret_cast<const iax_header *>(frame), 1, &addr.sa, addr.len,
                   datalen);
    take_implicit_ack(f);
    if (session->hidden)
        return hidden_frame(f, now);
    if (!sequence_check(f, now))
        return nullptr;

    dispatch_result r{nullptr, true};
    if (is_bare_ack(f))
        r = dispatch_bare_ack(f);
    else if (event_ptr event = event_new_full(session, f.ts, datalen))
        r = dispatch_full_frame(f, std::move(event), now);
    // The dispatch may have sent a full frame (which carries our iseqno), or
    // a handler may have ended the session.
    if (r.acknowledge && session_is_live(session, f.serial) &&
        session->acked_iseqno != session->iseqno)
        send_ack(session, f.ts, f.iseqno, now);
    return r.direct;
}

} // namespace iax
