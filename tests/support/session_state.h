// The one place where tests, fuzz targets and benchmarks put a state into a
// session record by hand. It is for what no exchange can set up without
// changing what is being tested: the peer of a session that has sent nothing
// yet (its first frames are the subject), a transfer target before any
// transfer frame, or a value no exchange reaches exactly (a round trip of
// 2^31 ms), and for fuzz targets that start from a fixed state without
// traffic. Everything else is set up through exchanges
// (support/peer_exchange.h).
#pragma once
#include <cstdint>
#include <netinet/in.h>

#include "engine/session.h"

namespace iaxtest {

// Points a session that has exchanged nothing at a peer, as a call's first
// answer would: frames go to `addr` for the peer's call `peercallno` (0: not
// known yet), and the peer's frames find the session.
inline void aim_at_peer(iax_session *s, const iax::engine_addr &addr, int peercallno = 0) {
    iax::session_set_peer(s, addr, peercallno);
}
inline void aim_at_peer(iax_session *s, const sockaddr_in &addr, int peercallno = 0) {
    aim_at_peer(s, iax::engine_addr_of(addr), peercallno);
}

// Gives a session a transfer target, as a TXREQ would: frames sent on the
// transfer path go to `addr` for the target's call `peer_callno`.
// In any phase but transfer_phase::none the target's frames find the
// session.
inline void set_transfer_target(iax_session *s, const iax::engine_addr &addr, int peer_callno = 0,
                                uint32_t transfer_id = 0,
                                iax::transfer_phase phase = iax::transfer_phase::none) {
    s->transfer_peer_callno = peer_callno;
    s->transfer_id = transfer_id;
    iax::session_set_transfer(s, phase, addr);
}
inline void set_transfer_target(iax_session *s, const sockaddr_in &addr, int peer_callno = 0,
                                uint32_t transfer_id = 0,
                                iax::transfer_phase phase = iax::transfer_phase::none) {
    set_transfer_target(s, iax::engine_addr_of(addr), peer_callno, transfer_id, phase);
}

// The formats of the peer's last voice and video full frames, as those
// frames would leave them, so that mini frames have a format to take.
inline void set_received_formats(iax_session *s, int voice_format, int video_format) {
    s->rx_voice_format = voice_format;
    s->rx_video_format = video_format;
}

// The newest stamp taken from the peer, as a full frame stamped `ts` would
// leave it, with nothing put into the jitter buffer on the way.
inline void set_last_received_stamp(iax_session *s, uint32_t ts) {
    s->last_rx_ts = ts;
}

// The stamp of the last frame sent, as sends would have left it; with a clock
// far behind it the next stamps are the ones a clock that went back gets.
inline void set_last_sent_stamp(iax_session *s, uint32_t ts) {
    s->last_tx_ts = ts;
}

// Clears the receive clock, as a transfer does: the next event the session
// queues starts a new receive timeline.
inline void restart_receive_clock(iax_session *s) {
    s->rx_origin = {};
}

// Makes the record look like a later session that reuses its memory: a new
// serial, everything else as it was.
inline void pretend_reused(iax_session *s) {
    s->serial += 1000;
}

// The formats the session offers, as a placed call's CAPABILITY.
inline void set_capability(iax_session *s, uint32_t capability) {
    s->capability = capability;
}

// The round-trip estimate, as PONGs would have left it: it sets the first
// retransmission interval. Any value, however unlikely on a real path.
inline void set_round_trip(iax_session *s, int rtt_ms) {
    s->rtt_ms = rtt_ms;
}

} // namespace iaxtest
