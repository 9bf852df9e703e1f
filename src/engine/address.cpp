// The exported address functions: the peer's address and an event's
// APPARENT ADDR in any family, and the text form of an address.
#include "engine/address.h"

#include <cstdio>
#include <cstring>

#include <iaxkit/iaxkit.h>

#include "engine/event.h"
#include "engine/session.h"
#include "engine/state.h"
#include "wire/address.h"

namespace iax {
namespace {

// getpeername's contract: the room on the way in, the length on the way
// out; a room too small fails (nothing written) and says what is needed.
int copy_out(const engine_addr &a, struct sockaddr *out, socklen_t *outlen, const char *fn) {
    if (!out || !outlen) {
        set_errstr("%s: no room given for the address\n", fn);
        return -1;
    }
    if (*outlen < a.len) {
        set_errstr("%s: the address needs %u octets, %u given\n", fn, static_cast<unsigned>(a.len),
                   static_cast<unsigned>(*outlen));
        *outlen = a.len;
        return -1;
    }
    std::memcpy(out, &a.sa, a.len);
    *outlen = a.len;
    return 0;
}

} // namespace
} // namespace iax

extern "C" {

IAXKIT_API int iax_get_peer_sockaddr(iax_session *session, struct sockaddr *addr,
                                     socklen_t *addrlen) {
    return iax::copy_out(session->peeraddr, addr, addrlen, "iax_get_peer_sockaddr");
}

IAXKIT_API int iax_event_get_apparent_addr(const iax_event *event, struct sockaddr *addr,
                                           socklen_t *addrlen) {
    const uint8_t *data = nullptr;
    const std::size_t n = event ? iax::event_apparent_addr(event, &data) : 0;
    iax::engine_addr a{};
    if (n)
        a.len = iax::decode_apparent_addr(data, n, &a.sa, sizeof a.v6);
    if (a.len == 0) {
        iax::set_errstr("iax_event_get_apparent_addr: the event has no APPARENT ADDR\n");
        return -1;
    }
    return iax::copy_out(a, addr, addrlen, "iax_event_get_apparent_addr");
}

IAXKIT_API int iax_addr_to_string(const struct sockaddr *addr, socklen_t addrlen, char *out,
                                  size_t cap) {
    // A v4-mapped address is an IPv4 peer: written as one.
    iax::engine_addr a{};
    if (!iax::engine_addr_from(addr, addrlen, &a) ||
        (addr->sa_family != AF_INET && addr->sa_family != AF_INET6)) {
        if (out && cap)
            std::snprintf(out, cap, "?");
        return -1;
    }
    return iax::format_addr(&a.sa, a.len, out, cap);
}

} // extern "C"
