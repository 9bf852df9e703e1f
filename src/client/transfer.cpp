// Transfer: redirection (TRANSFER) and the native transfer of IAX2, in both
// roles. The bridging role holds two calls and asks their peers to talk to
// each other directly; the endpoint role contacts the new peer, reports
// readiness to the bridge and moves the session over when released.
#include "client/transfer.h"

#include <arpa/inet.h>
#include <cstring>

#include "engine/clock.h"
#include "engine/event.h"
#include "client/inbound.h"
#include "client/session_part.h"
#include "client/stats.h"
#include "engine/log.h"
#include "engine/retained.h"
#include "engine/send.h"
#include "engine/session.h"
#include "engine/state.h"
#include "wire/address.h"

namespace iax::client {

namespace {

// 2^-31: maps a 31-bit random value onto [0, 1).
constexpr double kRandomScale = 4.656612873077393e-10;
constexpr double kTransferIdRange = 32767.0;
constexpr int kFreshRttMs = 30;

int low16(int value) {
    return value & 0xffff;
}

int send_iax(iax_session *session, int command, const iax_ie_data &ied, const struct timeval &now) {
    return send_reliable(session, {IAX_FRAME_IAX, command, 0, payload_of(ied)}, now);
}

int send_iax_via_transfer(iax_session *session, int command, const iax_ie_data &ied,
                          const struct timeval &now) {
    return send_via_transfer(session, {IAX_FRAME_IAX, command, 0, payload_of(ied)}, now);
}

// Elements of a TXCNT, TXACC or TXREJ: the transfer id alone.
iax_ie_data transfer_id_ies(uint32_t id) {
    iax_ie_data ied;
    std::memset(&ied, 0, sizeof ied);
    iax_ie_append_int(&ied, IAX_IE_TRANSFERID, id);
    return ied;
}

// The other call of a bridge: the first session whose call number matches
// `bridge_partner` in its low 16 bits, accepted only when the full numbers
// agree. Null when there is none.
iax_session *find_bridge_partner(const iax_session *session) {
    const int wanted = part(session).bridge_partner;
    if (low16(wanted) == 0)
        return nullptr;
    // Call numbers of live sessions are distinct and below 2^15, so the low
    // 16 bits name at most one of them.
    iax_session *found = session_by_callno(low16(wanted));
    if (!found || found->callno != wanted)
        return nullptr;
    return found;
}

// A transfer that was abandoned needs its transfer-path frames no more:
// their destination is about to be cleared.
void cancel_transfer_path_frames(const iax_session *session) {
    retained_for_each(session, [](iax_frame *frame) {
        if (frame->via_transfer)
            frame->retries_left = -1;
    });
}

// Lifts the music on hold asked for before the transfer, once. The UNQUELCH
// is numbered and retransmitted like any command, so the peer takes it in
// order and cannot miss it.
void unquelch_if_on_hold(iax_session *session, const struct timeval &now) {
    if (!part(session).moh_requested)
        return;
    part(session).moh_requested = 0;
    send_reliable(session, {IAX_FRAME_IAX, IAX_CMD_UNQUELCH}, now);
}

// Forgets the transfer the session took part in: its state, the transfer
// address, the bridge and the music on hold asked for around it.
void clear_transfer(iax_session *session) {
    session_set_transfer(session, transfer_phase::none, engine_addr{});
    part(session).bridge_partner = 0;
    part(session).moh_requested = 0;
}

void log_leg(const char *label, const iax_session *s) {
    char addr[INET6_ADDRSTRLEN];
    engine_addr_host(s->peeraddr, addr);
    IAX_LOG("iax_setup_transfer", "\t%s: callno=%d peercallno=%d peeraddr=%s peerport=%d\n", label,
            s->callno, s->peercallno, addr, ntohs(s->peeraddr.port()));
}

// The TXREQ for `leg`, naming the peer of `other`.
iax_ie_data txreq_ies(const iax_session *other, uint32_t id) {
    iax_ie_data ied;
    std::memset(&ied, 0, sizeof ied);
    append_sockaddr_ie(&ied, IAX_IE_APPARENT_ADDR, &other->peeraddr.sa, other->peeraddr.len);
    iax_ie_append_short(&ied, IAX_IE_CALLNO, static_cast<unsigned short>(other->peercallno));
    iax_ie_append_int(&ied, IAX_IE_TRANSFERID, id);
    return ied;
}

void enter_bridging_state(iax_session *leg, const iax_session *other, uint32_t id) {
    leg->transfer_id = id;
    leg->transfer_peer_callno = leg->peercallno;
    session_set_transfer(leg, transfer_phase::started, other->peeraddr);
    part(leg).bridge_partner = other->callno;
}

// A bridge leg: one of two calls this library asked to talk to each other.
// Its peer never changes; it takes TXREADY, never TXREL.
bool is_bridge_leg(const iax_session *session) {
    return part(session).bridge_partner != 0;
}

// The bridge leg starts a new timeline on the same peer. The peer takes
// what is still on its way (an UNQUELCH, the TXREL itself): it goes on
// until acknowledged. But a released peer moves to its new peer and answers
// the bridge no more, so what it never acknowledged ends without a
// time-out.
void restart_bridge_leg(iax_session *leg) {
    restart_timeline(leg);
    retained_expire_quietly(leg);
}

} // namespace

uint32_t transfer_id_from_random(int r) {
    return static_cast<uint32_t>(static_cast<int>(r * kRandomScale * kTransferIdRange) + 1);
}

void restart_timeline(iax_session *session) {
    session->tx_origin = {};
    // The new path starts a new receive timeline: nothing buffered on the
    // old one is played.
    restart_receive_timeline(session);
    session->last_rx_ts = 0;
    session->last_tx_ts = 0;
    session->last_full_ts = 0;
    session->rtt_ms = kFreshRttMs;
}

void move_to_new_peer(iax_session *session, int peercallno) {
    // Numbered for the old peer: nothing of it may reach the new one, and
    // the new peer's numbering starts at 0 both ways, acknowledgement window
    // and VNAK memory included.
    session_move_to_transfer_target(session, peercallno);
    part(session).bridge_partner = 0;
    part(session).moh_requested = 0;
    // The new peer announces its formats afresh: drop its mini frames until
    // a full frame names one, and send ours as full frames first.
    session->rx_voice_format = 0;
    session->rx_video_format = 0;
    session->tx_voice_format = -1;
    session->tx_video_format = -1;
    restart_timeline(session);
}

int send_transfer_release(iax_session *session, int callno_value, const struct timeval &now) {
    iax_ie_data ied;
    std::memset(&ied, 0, sizeof ied);
    iax_ie_append_short(&ied, IAX_IE_CALLNO, static_cast<unsigned short>(callno_value));
    const int result = send_iax(session, IAX_CMD_TXREL, ied, now);
    // The leg keeps its peer and the peer's call number: the peer's ACK of
    // the TXREL, sent with its own numbers before it moves, must still find
    // the leg, or the TXREL would go on until its retries ran out.
    restart_bridge_leg(session);
    // The peer talks to its new peer from now on: keeping this leg alive
    // would only end in a time-out.
    cancel_keepalive(session);
    return result;
}

void on_txreq(iax_session *session, const iax_ies *ies, const ie_extras &extras, uint32_t,
              const engine_addr *, const struct timeval &now) {
    engine_addr target{};
    target.len =
        decode_apparent_addr(extras.address, extras.address_len, &target.sa, sizeof target);
    if (target.len == 0)
        return;
    // A target of a family the socket cannot reach (an IPv6 one for an
    // IPv4 socket) is refused, never sent to in a mangled form: the bridge
    // keeps the call.
    if (!can_reach(target)) {
        char where[kAddrTextSize];
        format_addr(&target.sa, target.len, where, sizeof where);
        IAX_LOG("on_txreq", "Transfer target %s cannot be reached from this socket\n", where);
        send_iax(session, IAX_CMD_TXREJ, transfer_id_ies(ies->transferid), now);
        return;
    }
    session->tx_voice_format = -1;
    session_set_transfer(session, transfer_phase::started, target);
    session->transfer_peer_callno = ies->callno;
    session->transfer_id = ies->transferid;
    send_iax_via_transfer(session, IAX_CMD_TXCNT, transfer_id_ies(ies->transferid), now);
}

void on_txcnt(iax_session *session, const iax_ies *, uint32_t, const engine_addr *addr,
              const struct timeval &now) {
    if (session->transfer_state == transfer_phase::none)
        return;
    // Answer where the new peer really sends from, which may differ from the
    // address the bridge saw (address translation on the way).
    session_set_transfer(session, session->transfer_state, *addr);
    send_iax_via_transfer(session, IAX_CMD_TXACC, transfer_id_ies(session->transfer_id), now);
}

void on_txacc(iax_session *session, const iax_ies *, uint32_t, const engine_addr *,
              const struct timeval &now) {
    if (session->transfer_state == transfer_phase::none)
        return;
    retained_cancel_all(session);
    session_set_transfer(session, transfer_phase::accepted, session->transfer_addr);
    iax_ie_data ied;
    std::memset(&ied, 0, sizeof ied);
    iax_ie_append_short(&ied, IAX_IE_CALLNO, static_cast<unsigned short>(session->callno));
    send_iax(session, IAX_CMD_TXREADY, ied, now);
}

event_ptr on_txready(iax_session *session, event_ptr event, const engine_addr *,
                     const struct timeval &now) {
    // Only a bridge leg whose transfer is under way acts on a TXREADY, and
    // once: the frame may come again (it is taken out of sequence), and a
    // repeat, or one on any other session, is only acknowledged.
    if (!is_bridge_leg(session) || session->transfer_state != transfer_phase::started)
        return nullptr;
    unquelch_if_on_hold(session, now);
    restart_bridge_leg(session);
    session_set_transfer(session, transfer_phase::ready, session->transfer_addr);

    iax_session *partner = find_bridge_partner(session);
    if (!partner || partner->transfer_state != transfer_phase::ready) {
        // The partner is not ready yet: its own TXREADY completes the bridge.
        return nullptr;
    }
    send_transfer_release(session, partner->peercallno, now);
    send_transfer_release(partner, session->peercallno, now);
    event->kind = IAX_EV_TXREADY;
    return event;
}

event_ptr on_txrel(iax_session *session, event_ptr event, const struct timeval &) {
    // Only an endpoint that has the new peer's TXACC moves: a TXREL on a
    // plain call, before the new path is proven, or on a bridge leg (whose
    // peer never changes) is only acknowledged.
    if (is_bridge_leg(session) || session->transfer_state != transfer_phase::accepted)
        return nullptr;
    move_to_new_peer(session, event->ies.callno);
    // Handed out at once: the jitter buffer and the receive clock were just
    // reset, so a scheduled event would wait until the new clock caught up
    // with the old peer's timestamps.
    event->kind = IAX_EV_TXREL;
    return event;
}

event_ptr on_txrej(iax_session *session, event_ptr event, const struct timeval &now) {
    event->kind = IAX_EV_TXREJ;
    iax_session *partner = find_bridge_partner(session);
    if (partner && partner->transfer_state != transfer_phase::none)
        unquelch_if_on_hold(partner, now);
    unquelch_if_on_hold(session, now);
    cancel_transfer_path_frames(session);
    clear_transfer(session);
    return event;
}

} // namespace iax::client

extern "C" {

IAXKIT_API int iax_transfer(iax_session *session, const char *number) {
    iax_ie_data ied;
    std::memset(&ied, 0, sizeof ied);
    iax_ie_append_str(&ied, IAX_IE_CALLED_NUMBER, number);
    iax::client::send_iax(session, IAX_CMD_TRANSFER, ied, iax::clock_now());
    return 0;
}

IAXKIT_API int iax_setup_transfer(iax_session *leg_a, iax_session *leg_b) {
    const struct timeval now = iax::clock_now();
    const uint32_t id = iax::client::transfer_id_from_random(iax_random());
    const iax_ie_data ied_a = iax::client::txreq_ies(leg_b, id);
    const iax_ie_data ied_b = iax::client::txreq_ies(leg_a, id);

    iax::client::enter_bridging_state(leg_a, leg_b, id);
    iax::client::enter_bridging_state(leg_b, leg_a, id);

    IAX_LOG("iax_setup_transfer", "iax_setup_transfer(%d, %d) transfer_id=%d\n", leg_a->callno,
            leg_b->callno, static_cast<int>(id));
    iax::client::log_leg("org", leg_a);
    iax::client::log_leg("new", leg_b);

    if (iax::client::send_iax(leg_a, IAX_CMD_TXREQ, ied_a, now) < 0)
        return -1;
    return iax::client::send_iax(leg_b, IAX_CMD_TXREQ, ied_b, now) < 0 ? -1 : 0;
}

} // extern "C"
