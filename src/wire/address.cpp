// Socket addresses on the wire and in text.
#include "wire/address.h"

#include <arpa/inet.h>
#include <cstdio>
#include <cstring>

#include "wire/frame.h"

namespace iax {
namespace {

constexpr uint16_t kWireFamilyV6 = 10; // Linux's AF_INET6, sent little-endian

void put_v4(const uint8_t port_be[2], const uint8_t addr[4], uint8_t *out) {
    const uint16_t family = AF_INET; // the sender's host order, as peers expect
    std::memcpy(out, &family, 2);
    std::memcpy(out + 2, port_be, 2);
    std::memcpy(out + 4, addr, 4);
    std::memset(out + 8, 0, 8);
}

} // namespace

std::size_t encode_apparent_addr(const struct sockaddr *addr, socklen_t len, uint8_t *out) {
    if (!addr)
        return 0;
    if (addr->sa_family == AF_INET6 && len >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
        struct sockaddr_in6 a6;
        std::memcpy(&a6, addr, sizeof a6);
        const auto *port = reinterpret_cast<const uint8_t *>(&a6.sin6_port);
        if (in6_is_v4_mapped(a6.sin6_addr)) {
            put_v4(port, a6.sin6_addr.s6_addr + 12, out);
            return kApparentAddrV4;
        }
        out[0] = kWireFamilyV6 & 0xff;
        out[1] = kWireFamilyV6 >> 8;
        std::memcpy(out + 2, port, 2);
        std::memset(out + 4, 0, 4); // flow information
        std::memcpy(out + 8, a6.sin6_addr.s6_addr, 16);
        std::memset(out + 24, 0, 4); // scope: meaningless on the peer's host
        return kApparentAddrV6;
    }
    if (addr->sa_family == AF_INET6 || len < static_cast<socklen_t>(sizeof(sockaddr_in)))
        return 0;
    // Any other family of IPv4 length is IPv4: the family of an IPv4
    // address was never checked, and older callers leave it unset.
    struct sockaddr_in a4;
    std::memcpy(&a4, addr, sizeof a4);
    put_v4(reinterpret_cast<const uint8_t *>(&a4.sin_port),
           reinterpret_cast<const uint8_t *>(&a4.sin_addr.s_addr), out);
    return kApparentAddrV4;
}

socklen_t decode_apparent_addr(const uint8_t *data, std::size_t len, struct sockaddr *out,
                               socklen_t cap) {
    if (!data || !out)
        return 0;
    struct sockaddr_in a4 {};
    a4.sin_family = AF_INET;
    if (len == kApparentAddrV6) {
        struct sockaddr_in6 a6 {};
        a6.sin6_family = AF_INET6;
        std::memcpy(&a6.sin6_port, data + 2, 2);
        std::memcpy(a6.sin6_addr.s6_addr, data + 8, 16);
        if (!in6_is_v4_mapped(a6.sin6_addr)) {
            if (cap < static_cast<socklen_t>(sizeof a6))
                return 0;
            std::memcpy(out, &a6, sizeof a6);
            return sizeof a6;
        }
        a4.sin_port = a6.sin6_port;
        std::memcpy(&a4.sin_addr.s_addr, a6.sin6_addr.s6_addr + 12, 4);
    } else if (len == kApparentAddrV4) {
        std::memcpy(&a4.sin_port, data + 2, 2);
        std::memcpy(&a4.sin_addr.s_addr, data + 4, 4);
    } else {
        return 0;
    }
    if (cap < static_cast<socklen_t>(sizeof a4))
        return 0;
    std::memcpy(out, &a4, sizeof a4);
    return sizeof a4;
}

int format_addr(const struct sockaddr *addr, socklen_t len, char *out, std::size_t cap) {
    if (!out || cap == 0)
        return -1;
    char ip[INET6_ADDRSTRLEN] = "";
    int n = -1;
    if (addr && addr->sa_family == AF_INET6 &&
        len >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
        struct sockaddr_in6 a6;
        std::memcpy(&a6, addr, sizeof a6);
        inet_ntop(AF_INET6, &a6.sin6_addr, ip, sizeof ip);
        if (a6.sin6_scope_id)
            n = std::snprintf(out, cap, "[%s%%%u]:%u", ip, static_cast<unsigned>(a6.sin6_scope_id),
                              static_cast<unsigned>(ntohs(a6.sin6_port)));
        else
            n = std::snprintf(out, cap, "[%s]:%u", ip, static_cast<unsigned>(ntohs(a6.sin6_port)));
    } else if (addr && addr->sa_family != AF_INET6 &&
               len >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
        struct sockaddr_in a4;
        std::memcpy(&a4, addr, sizeof a4);
        inet_ntop(AF_INET, &a4.sin_addr, ip, sizeof ip);
        n = std::snprintf(out, cap, "%s:%u", ip, static_cast<unsigned>(ntohs(a4.sin_port)));
    } else {
        std::snprintf(out, cap, "?");
        return -1;
    }
    if (n < 0)
        return -1;
    return static_cast<std::size_t>(n) < cap ? n : static_cast<int>(cap - 1);
}

} // namespace iax
