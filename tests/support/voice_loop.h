// An in-memory link for the voice-path test and benchmark: one fixed ring of
// datagrams between a caller session with its own send hook and the rest of
// the library, allocating nothing, so that what an allocation counter or
// callgrind sees is the library's alone. A full ring drops, like a link.
// The hook names are the ones bench/voice_instructions.sh counts as the
// test network's own cost.
#pragma once
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/types.h>

#include "../../fuzz/harness.h"

namespace voice_loop {

// Each datagram keeps the address of the side that sent it.
struct Slot {
    unsigned char bytes[512];
    size_t len;
    sockaddr_in from;
};
inline Slot g_ring[64];
inline size_t g_head = 0, g_tail = 0;
inline sockaddr_in g_caller_addr, g_library_addr;

// Empties the ring; the caller sends from 127.0.0.2, the library from
// 127.0.0.1.
inline void reset() {
    g_head = g_tail = 0;
    g_caller_addr = harness::addr_of("127.0.0.2");
    g_library_addr = harness::addr_of("127.0.0.1");
}

inline ssize_t put(const sockaddr_in &from, const void *buf, size_t len) {
    if (g_tail - g_head == 64 || len > sizeof g_ring[0].bytes)
        return static_cast<ssize_t>(len);
    Slot &s = g_ring[g_tail++ % 64];
    std::memcpy(s.bytes, buf, len);
    s.len = len;
    s.from = from;
    return static_cast<ssize_t>(len);
}
inline ssize_t caller_send(int, const void *buf, size_t len, int, const sockaddr *, socklen_t) {
    return put(g_caller_addr, buf, len);
}
inline ssize_t library_send(int, const void *buf, size_t len, int, const sockaddr *, socklen_t) {
    return put(g_library_addr, buf, len);
}
inline ssize_t loop_recv(int, void *buf, size_t cap, int, sockaddr *from, socklen_t *fromlen) {
    if (g_head == g_tail) {
        errno = EAGAIN;
        return -1;
    }
    Slot &s = g_ring[g_head++ % 64];
    size_t n = s.len < cap ? s.len : cap;
    std::memcpy(buf, s.bytes, n);
    std::memcpy(from, &s.from, sizeof s.from);
    *fromlen = sizeof s.from;
    return static_cast<ssize_t>(n);
}

} // namespace voice_loop
