// Address comparisons for tests: an engine address or a socket address of
// either kind on each side, equal when the engine would take them for one
// peer (same host and port, the family of an IPv4 address unread).
#pragma once
#include <netinet/in.h>

#include "engine/address.h"

namespace iaxtest {

inline iax::engine_addr as_engine_addr(const iax::engine_addr &a) {
    return a;
}
inline iax::engine_addr as_engine_addr(const sockaddr_in &a) {
    return iax::engine_addr_of(a);
}
inline iax::engine_addr as_engine_addr(const sockaddr_in6 &a) {
    return iax::engine_addr_of(a);
}

template <typename A, typename B>
bool same_addr(const A &a, const B &b) {
    return as_engine_addr(a) == as_engine_addr(b);
}

} // namespace iaxtest
