// Server addressing shared by registration, call placement and their tests.
#pragma once
#include <cstdint>

#include <iaxkit/iaxkit.h>

namespace iax::client {

// The port of a server text or dial string that names none.
inline constexpr uint16_t kDefaultServerPort = 4569;

// A server text taken apart: "host" or "host:port".
struct server_target {
    char host[256]; // at most 255 characters of the server text, cut at the first ':'
    uint16_t port;
};

// Copies `server` (at most 255 characters) and splits the port off at the
// first ':'; without one the port is `default_port`. False (port 0) when the
// text after the ':' is no port, as parse_port_text says.
bool split_server_text(const char *server, uint16_t default_port, server_target *out);

// The port at the start of `text`: a decimal number in 1..65535 (leading
// white space and a '+' allowed, reading stops at the first non-digit), or
// -1 for anything else (no digit, a sign '-', zero, or a number too large),
// so that a wrong port is never silently cut to another one. Registration
// and dial strings both read their ports with it.
int parse_port_text(const char *text);

// Points the session at `host` (a name or dotted address, its first IPv4
// address) and `port`. False, with iax_errstr set and the session's peer
// left as it was, when the host cannot be resolved.
bool set_peer_address(iax_session *session, const char *host, uint16_t port);

} // namespace iax::client
