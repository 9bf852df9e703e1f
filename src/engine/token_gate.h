// The callee's side of call tokens: a NEW that would open a session for a
// caller must first show a token we gave to its address and port, so that a
// spoofed flood of NEWs makes the library hold nothing.
#pragma once
#include <cstdint>
#include <netinet/in.h>
#include <sys/time.h>

#include "engine/address.h"
#include "wire/frame.h"

namespace iax {

// For a full frame with destination call number 0 that no session knows:
// true when it may open a session. False when the policy holds it back; it
// has then been answered with at most one datagram (CALLTOKEN with a fresh
// token, or REJECT) and left nothing behind.
bool call_token_admits(const full_header_fields &h, const uint8_t *payload, int datalen,
                       const engine_addr &from, const struct timeval &now);

} // namespace iax
