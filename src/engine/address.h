// The engine's own peer address: what the session indexes are keyed by.
// It has room for an IPv6 address, so that adding IPv6 changes how an
// address is made, not the tables; for now only IPv4 addresses are made.
#pragma once
#include <cstdint>
#include <cstring>
#include <netinet/in.h>

namespace iax {

struct engine_addr {
    uint8_t family = 0; // 4 or 6; 0 for no address
    uint16_t port = 0;  // network byte order, as on the wire
    uint8_t bytes[16] = {};

    friend bool operator==(const engine_addr &a, const engine_addr &b) {
        return a.family == b.family && a.port == b.port &&
               std::memcmp(a.bytes, b.bytes, a.family == 6 ? 16 : 4) == 0;
    }
};

// The family field of a socket address is never compared (peers are told
// apart by address and port alone), so it is not part of the key.
inline engine_addr engine_addr_of(const struct sockaddr_in &a) {
    engine_addr e;
    e.family = 4;
    e.port = a.sin_port;
    std::memcpy(e.bytes, &a.sin_addr.s_addr, 4);
    return e;
}

// A well-mixed 64-bit hash of an address and a call number.
inline uint64_t engine_addr_hash(const engine_addr &a, uint32_t callno) {
    uint64_t h = 0x9E3779B97F4A7C15ull ^ (static_cast<uint64_t>(a.port) << 32) ^ callno;
    const int n = a.family == 6 ? 16 : 4;
    for (int i = 0; i < n; i += 4) {
        uint32_t w;
        std::memcpy(&w, a.bytes + i, 4);
        h ^= w;
        h *= 0xBF58476D1CE4E5B9ull;
        h ^= h >> 31;
    }
    h *= 0x94D049BB133111EBull;
    return h ^ (h >> 29);
}

} // namespace iax
