// The engine's one peer address: a socket address of either family and its
// length. Peer and transfer addresses, the session indexes, registration,
// the trace and every datagram sent or received use it.
//
// IPv4 is always held in the AF_INET form: a v4-mapped IPv6 address (what a
// dual-stack socket reports for an IPv4 peer) is turned into it where it
// comes in, so that one host and port is one key however it arrived.
#pragma once
#include <arpa/inet.h>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>

#include "wire/address.h"

namespace iax {

// Plain data (sessions are zero-filled records): all zeros is no address.
// The family is always AF_INET or AF_INET6 in an address made here, and
// the flow label of an IPv6 one is 0: equality reads the first eight octets
// (family, port and IPv4 address, or family, port and flow) in one word.
struct engine_addr {
    union {
        struct sockaddr sa;
        struct sockaddr_in v4;
        struct sockaddr_in6 v6;
    };
    socklen_t len; // 0 (none), sizeof(sockaddr_in) or sizeof(sockaddr_in6)

    bool is_v6() const { return len == sizeof(struct sockaddr_in6); }
    // Network byte order; the same place in both families.
    uint16_t port() const { return v4.sin_port; }
};
static_assert(offsetof(sockaddr_in, sin_port) == offsetof(sockaddr_in6, sin6_port));

// Same host and port. The flow label is never compared; the scope is, as
// two link-local peers on two links are two peers.
inline bool operator==(const engine_addr &a, const engine_addr &b) {
    uint64_t head_a, head_b;
    std::memcpy(&head_a, &a, 8);
    std::memcpy(&head_b, &b, 8);
    if (head_a != head_b)
        return false;
    if (a.v4.sin_family != AF_INET6) [[likely]]
        return true;
    return std::memcmp(&a.v6.sin6_addr, &b.v6.sin6_addr, 16) == 0 &&
           a.v6.sin6_scope_id == b.v6.sin6_scope_id;
}

inline engine_addr engine_addr_v4(uint32_t s_addr, uint16_t port_be) {
    engine_addr e{};
    e.v4.sin_family = AF_INET;
    e.v4.sin_port = port_be;
    e.v4.sin_addr.s_addr = s_addr;
    e.len = sizeof(struct sockaddr_in);
    return e;
}

// The 0.0.0.0:0 a session has before it knows its peer.
inline engine_addr engine_addr_unset() {
    return engine_addr_v4(0, 0);
}

// An IPv4 socket address; its family is not read (older callers and
// receive hooks leave it unset).
inline engine_addr engine_addr_of(const struct sockaddr_in &a) {
    return engine_addr_v4(a.sin_addr.s_addr, a.sin_port);
}

// An IPv6 socket address, made IPv4 when it is v4-mapped.
inline engine_addr engine_addr_of(const struct sockaddr_in6 &a) {
    if (in6_is_v4_mapped(a.sin6_addr)) {
        uint32_t s;
        std::memcpy(&s, a.sin6_addr.s6_addr + 12, 4);
        return engine_addr_v4(s, a.sin6_port);
    }
    engine_addr e{};
    e.v6.sin6_family = AF_INET6;
    e.v6.sin6_port = a.sin6_port;
    e.v6.sin6_addr = a.sin6_addr;
    e.v6.sin6_scope_id = a.sin6_scope_id;
    e.len = sizeof(struct sockaddr_in6);
    return e;
}

// Any socket address: AF_INET6 of its full length is IPv6; anything else at
// least as long as an IPv4 address is IPv4 (its family unread, as above).
// False for one too short for either.
inline bool engine_addr_from(const struct sockaddr *sa, socklen_t len, engine_addr *out) {
    if (!sa)
        return false;
    if (sa->sa_family == AF_INET6) {
        if (len < static_cast<socklen_t>(sizeof(struct sockaddr_in6)))
            return false;
        struct sockaddr_in6 a6;
        std::memcpy(&a6, sa, sizeof a6);
        *out = engine_addr_of(a6);
        return true;
    }
    if (len < static_cast<socklen_t>(sizeof(struct sockaddr_in)))
        return false;
    struct sockaddr_in a4;
    std::memcpy(&a4, sa, sizeof a4);
    *out = engine_addr_of(a4);
    return true;
}

// The IPv4 socket address of an IPv4 engine address (all zeros for IPv6).
inline struct sockaddr_in engine_addr_sockaddr_in(const engine_addr &a) {
    struct sockaddr_in s {};
    if (!a.is_v6()) {
        s.sin_family = AF_INET;
        s.sin_port = a.v4.sin_port;
        s.sin_addr = a.v4.sin_addr;
    }
    return s;
}

// The host part alone as text (dotted IPv4 or IPv6, no brackets, no port);
// empty for no address.
inline const char *engine_addr_host(const engine_addr &a, char (&out)[INET6_ADDRSTRLEN]) {
    out[0] = '\0';
    if (a.is_v6())
        inet_ntop(AF_INET6, &a.v6.sin6_addr, out, sizeof out);
    else if (a.len)
        inet_ntop(AF_INET, &a.v4.sin_addr, out, sizeof out);
    return out;
}

// A well-mixed 64-bit hash of an address and a call number.
inline uint64_t engine_addr_hash(const engine_addr &a, uint32_t callno) {
    uint64_t h = 0x9E3779B97F4A7C15ull ^ (static_cast<uint64_t>(a.port()) << 32) ^ callno;
    const uint8_t *bytes = a.is_v6() ? a.v6.sin6_addr.s6_addr
                                     : reinterpret_cast<const uint8_t *>(&a.v4.sin_addr.s_addr);
    const int n = a.is_v6() ? 16 : 4;
    for (int i = 0; i < n; i += 4) {
        uint32_t w;
        std::memcpy(&w, bytes + i, 4);
        h ^= w;
        h *= 0xBF58476D1CE4E5B9ull;
        h ^= h >> 31;
    }
    h *= 0x94D049BB133111EBull;
    return h ^ (h >> 29);
}

} // namespace iax
