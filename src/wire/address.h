// Socket addresses of either family on the wire and in text: the APPARENT
// ADDR element (16 octets for IPv4, 28 for IPv6) and the `1.2.3.4:4569` /
// `[::1]:4569` form every message and trace line prints.
#pragma once
#include <cstddef>
#include <cstdint>
#include <netinet/in.h>
#include <sys/socket.h>

#include <iaxkit/wire.h>

namespace iax {

// True for ::ffff:a.b.c.d, the form an IPv4 peer has on an IPv6 socket.
inline bool in6_is_v4_mapped(const struct in6_addr &a) {
    for (int i = 0; i < 10; ++i)
        if (a.s6_addr[i] != 0)
            return false;
    return a.s6_addr[10] == 0xff && a.s6_addr[11] == 0xff;
}

// The element's two lengths.
inline constexpr std::size_t kApparentAddrV4 = 16;
inline constexpr std::size_t kApparentAddrV6 = 28;

// Room for the longest address text: "[" IPv6 "%" scope "]:" port.
inline constexpr std::size_t kAddrTextSize = INET6_ADDRSTRLEN + 2 + 11 + 7;

// Writes `addr` as the element's data into `out` (room for 28 octets):
// IPv4 as the 16-octet socket address (family in this host's order, port
// and address big-endian, eight zeros), IPv6 as family 10 little-endian,
// port big-endian, flow 0, the 16 address octets and scope 0; a v4-mapped
// IPv6 address takes the 16-octet form. Returns the length, 0 for an
// address of neither family (or too short for its family).
std::size_t encode_apparent_addr(const struct sockaddr *addr, socklen_t len, uint8_t *out);

// Appends element `ie` holding `addr` in the form above; -1 (with a wire
// error) for an address of neither family or a full buffer.
int append_sockaddr_ie(iax_ie_data *ied, int ie, const struct sockaddr *addr, socklen_t len);

// Reads the element's data by its length alone (16: IPv4, 28: IPv6,
// whatever the family octets say) into `out`, a v4-mapped IPv6 address as
// IPv4. Returns the socket address length; 0 for any other element length
// or when `cap` has no room for it.
socklen_t decode_apparent_addr(const uint8_t *data, std::size_t len, struct sockaddr *out,
                               socklen_t cap);

// `1.2.3.4:4569` or `[2001:db8::1]:4569` (with `%scope` for a scoped
// address) into `out`, cut safely. Returns the text length, or -1 (and
// "?" as the text, when there is room) for an address of neither family.
int format_addr(const struct sockaddr *addr, socklen_t len, char *out, std::size_t cap);

} // namespace iax
