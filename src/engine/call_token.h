// Call tokens handed to callers: "<seconds>?<hex HMAC-SHA1>", the MAC taken
// over the caller's address, port and those seconds under a key drawn once
// per process. Whoever can show one back from the same address and port
// within its lifetime has received our datagram, so a spoofed source cannot.
#pragma once
#include <cstddef>
#include <cstdint>
#include <netinet/in.h>

#include "engine/address.h"

namespace iax {

// Random key of the MAC.
struct call_token_key {
    unsigned char bytes[32];
};

// How long a token is accepted, in whole seconds of its issue time.
inline constexpr int64_t kCallTokenLifetimeSec = 10;
// The longest token made: 20 digits, "?" and 40 hex digits.
inline constexpr std::size_t kCallTokenMaxLength = 61;

// Writes the token for `peer` at `now_sec` into `out` (not terminated) and
// returns its length, or 0 when the MAC could not be computed or `cap` is
// below kCallTokenMaxLength.
std::size_t make_call_token(const call_token_key &key, const engine_addr &peer, int64_t now_sec,
                            unsigned char *out, std::size_t cap);

// True when `token` is one make_call_token gave to exactly this address and
// port, at most kCallTokenLifetimeSec seconds before `now_sec` and not after.
bool check_call_token(const call_token_key &key, const engine_addr &peer, int64_t now_sec,
                      const unsigned char *token, std::size_t len);

// The library's key: drawn from the system's random source on first use
// (iax_init draws it too, so that the first caller does not wait on it).
// Null when no random bytes could be had.
const call_token_key *library_call_token_key();
// Replaces the library's key (tests).
void set_library_call_token_key(const call_token_key &key);

} // namespace iax
