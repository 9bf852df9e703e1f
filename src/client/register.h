// Registration helpers shared by the registration operations and their tests.
#pragma once
#include <cstdint>
#include <netinet/in.h>

namespace iax::client {

// A server text taken apart: "host" or "host:port".
struct server_target {
    char host[256]; // at most 255 characters of the server text, cut at the first ':'
    uint16_t port;
};

// Copies `server` (at most 255 characters) and splits the port off at the
// first ':'; without one the port is `default_port`.
void split_server_text(const char *server, uint16_t default_port, server_target *out);

// The decimal number at the start of `text` (leading white space and one sign
// allowed, reading stops at the first non-digit, 0 without digits), cut to
// its low 16 bits.
uint16_t parse_port_text(const char *text);

// Resolves a host name or dotted address to its first IPv4 address; false
// when it cannot be resolved.
bool resolve_ipv4_host(const char *host, struct in_addr *out);

} // namespace iax::client
