// Server addressing shared by registration, call placement and their tests.
#pragma once
#include <cstdint>

#include <iaxkit/iaxkit.h>

namespace iax::client {

// The port of a server text or dial string that names none.
inline constexpr uint16_t kDefaultServerPort = 4569;

// Why a host text was refused.
enum class host_error {
    none,
    unclosed_bracket, // "[::1"
    after_bracket,    // "[::1]x": only ":port" may follow the bracket
    bare_ipv6,        // "::1": its colons would be read as a port
    bad_port,         // what follows the port's ':' is no port (parse_port_text)
};

// Splits "host", "host:port", "[ipv6]" or "[ipv6]:port" in place: `*host`
// points at the host (brackets removed), `*port` at the text after the
// port's ':' or is null when there is none. A host without brackets is cut
// at its first ':', unless the whole of it is an IPv6 address (refused).
host_error split_host_port(char *text, char **host, char **port);

// The message iax_errstr gets for a refused host text, in `what` (for
// example "dial string").
void set_host_errstr(host_error error, const char *what);

// A server text taken apart: "host", "host:port", "[ipv6]" or
// "[ipv6]:port".
struct server_target {
    char host[256]; // at most 255 characters of the server text, without the port
    uint16_t port;
};

// Copies `server` (at most 255 characters) and splits the port off as
// split_host_port does; without one the port is `default_port`. A port that
// is not one, as parse_port_text says, is host_error::bad_port (port 0).
host_error split_server_text(const char *server, uint16_t default_port, server_target *out);

// The port at the start of `text`: a decimal number in 1..65535 (leading
// white space and a '+' allowed, reading stops at the first non-digit), or
// -1 for anything else (no digit, a sign '-', zero, or a number too large),
// so that a wrong port is never silently cut to another one. Registration
// and dial strings both read their ports with it.
int parse_port_text(const char *text);

// Points the session at `host` (a name or an address literal) and `port`:
// the first address getaddrinfo gives that the socket (or the hooks) can
// reach, IPv4 only for an IPv4 socket. False, with iax_errstr set and the
// session's peer left as it was, when the host cannot be resolved or has no
// address the socket can reach.
bool set_peer_address(iax_session *session, const char *host, uint16_t port);

} // namespace iax::client
