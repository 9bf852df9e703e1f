// The callee's side of call tokens: a NEW that would open a session for a
// caller must first show a token we gave to its address and port, so that a
// spoofed flood of NEWs makes the library hold nothing.
#pragma once
#include <cstdint>
#include <netinet/in.h>
#include <sys/time.h>

#include <iaxkit/wire.h>

#include "engine/address.h"
#include "wire/frame.h"

namespace iax {

// Sends `command` with `ied` once to the sender of the frame `h`, from no
// session, as an answer to its datagram of `answered_len` bytes. Nothing is
// sent when the answer would be more than three times that datagram: a
// forged source must not make us send more than it did. True when sent.
bool send_stateless(const full_header_fields &h, const engine_addr &to, int command,
                    const iax_ie_data &ied, int answered_len, const struct timeval &now);

// For a full frame with destination call number 0 that no session knows:
// true when it may open a session. False when the policy holds it back; it
// has then been answered with at most one datagram (CALLTOKEN with a fresh
// token, or REJECT) and left nothing behind.
// *shown_token (when given) tells whether it showed a valid token, which
// proves its address.
bool call_token_admits(const full_header_fields &h, const uint8_t *payload, int datalen,
                       const engine_addr &from, const struct timeval &now,
                       bool *shown_token = nullptr);

} // namespace iax
