// Sessions a peer opens: what a NEW from a caller no session knows must pass
// before anything is made for it, and the deadline by which the application
// must accept or reject the call it opened.
#pragma once
#include <cstdint>
#include <netinet/in.h>
#include <sys/time.h>

#include <iaxkit/iaxkit.h>

#include "engine/address.h"
#include "engine/session.h"
#include "wire/frame.h"

namespace iax {

// For a frame that would open a session (a NEW, or a registration request;
// after the call-token gate): true when it may. One whose elements do not
// parse makes nothing and gets no answer; one beyond the peer session limit
// makes nothing either unless it is a NEW and some earlier NEW's session
// still has an unproven caller and no answer from the application: the
// oldest such session then ends as if its deadline had passed, and this NEW
// takes its place. With none, the NEW gets one stateless REJECT ("Too many
// calls"). `len` is the whole datagram's.
bool new_may_open(const full_header_fields &h, int command, const uint8_t *payload, int len,
                  const engine_addr &from, const struct timeval &now);

// Arms the deadline of a session a peer just opened with a NEW (unless
// deadlines are off): not accepted or rejected by then, it is rejected and
// freed. A caller not yet proven also puts the session among those a later
// NEW beyond the limit may take the place of. False when memory is short:
// the session must not stay.
bool arm_answer_deadline(iax_session *s, const struct timeval &now);
// The application has taken the call (accepted or answered it): no deadline.
void answer_deadline_met(iax_session *s);

// Bytes a peer that has not proven its address sent on `s` (its budget
// grows by three times as much).
inline void note_unproven_bytes(iax_session *s, int len) {
    if (s->unproven) [[unlikely]]
        s->unproven_rx_bytes += static_cast<uint32_t>(len > 0 ? len : 0);
}
// `len` bytes came from the session's peer: what the kernel said about our
// earlier datagrams is past (a forged message cannot end a call whose peer
// answers), and an unproven peer's budget grows by them. Every kind of
// datagram a peer sends on a session (full, mini, video, trunk entry) counts.
inline void note_heard_from_peer(iax_session *s, int len) {
    s->unreachable_strikes = 0;
    note_unproven_bytes(s, len);
}
// The peer has acknowledged a frame of ours: its address is proven, and
// its session is no longer one a NEW may take the place of.
inline void note_peer_acked(iax_session *s) {
    s->peer_acked = true;
    if (s->unproven) [[unlikely]] {
        s->unproven = false;
        session_unlist_unproven(s);
    }
}

} // namespace iax
