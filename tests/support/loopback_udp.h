// UDP sockets on 127.0.0.1 and ::1 for tests and benchmark programs that talk over
// real loopback: a port the system hands out cannot clash with a parallel run.
#pragma once

#include <arpa/inet.h>
#include <cstdint>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace iaxtest {

inline sockaddr_in loopback(uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

inline sockaddr_in6 loopback6(uint16_t port) {
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(port);
    a.sin6_addr = in6addr_loopback;
    return a;
}

// A non-blocking UDP socket bound to `at` (a sockaddr_in or sockaddr_in6 of
// port 0: the system chooses), the port it got written to *port; -1 on
// failure (for ::1, on a host without IPv6).
template <class Addr>
inline int bound_udp_at(Addr at, uint16_t *port) {
    const sockaddr *sa = reinterpret_cast<const sockaddr *>(&at);
    int fd = socket(sa->sa_family, SOCK_DGRAM | SOCK_NONBLOCK, 0);
    if (fd < 0)
        return -1;
    socklen_t len = sizeof at;
    if (bind(fd, sa, sizeof at) < 0 ||
        getsockname(fd, reinterpret_cast<sockaddr *>(&at), &len) < 0) {
        close(fd);
        return -1;
    }
    // The port has the same place in both families.
    *port = ntohs(reinterpret_cast<const sockaddr_in *>(&at)->sin_port);
    return fd;
}

// On 127.0.0.1 and on ::1.
inline int bound_udp(uint16_t *port) {
    return bound_udp_at(loopback(0), port);
}
inline int bound_udp6(uint16_t *port) {
    return bound_udp_at(loopback6(0), port);
}

// True when a UDP socket can be bound to ::1 here (tests that need IPv6
// skip, saying so, where it cannot).
inline bool host_has_ipv6() {
    uint16_t port = 0;
    int fd = bound_udp6(&port);
    if (fd < 0)
        return false;
    close(fd);
    return true;
}

} // namespace iaxtest
