// What the fuzz targets and the engine benchmarks set up around the library
// in one process: a stepped clock that starts at the same time of day every
// run, hooks that swallow output and datagrams, and a clean library state
// before and after each run. Header-only, so bench/ can include it too.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cerrno>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/types.h>

#include <iaxkit/iaxkit.h>
#include <iaxkit/jitter.h>

#include "engine/address.h"
#include "engine/clock.h"
#include "engine/log.h"
#include "engine/retained.h"
#include "engine/session.h"
#include "engine/state.h"

namespace harness {

inline constexpr timeval kStart = {1'700'000'000, 0};

// The time of day the library sees; only advance_ms moves it.
inline timeval g_now = kStart;

inline void read_clock(timeval *out) {
    *out = g_now;
}

// Moves the clock by `ms` milliseconds (a negative step moves it back).
inline void advance_ms(long long ms) {
    long long us = static_cast<long long>(g_now.tv_sec) * 1000000LL + g_now.tv_usec + ms * 1000LL;
    g_now.tv_sec = static_cast<time_t>(us / 1000000);
    g_now.tv_usec = static_cast<suseconds_t>(us % 1000000);
}

// A send hook under which every datagram leaves successfully and vanishes.
inline ssize_t discard_send(int, const void *, size_t len, int, const sockaddr *, socklen_t) {
    return static_cast<ssize_t>(len);
}

// A receive hook with nothing ever to read.
inline ssize_t nothing_to_read(int, void *, size_t, int, sockaddr *, socklen_t *) {
    errno = EAGAIN;
    return -1;
}

// ---- What reliable delivery promises --------------------------------------
//
// A session's numbered frames that the peer has not acknowledged yet lie in
// its window, from unacked_seqno up to (not including) oseqno. Every
// numbered frame it sends its peer, first copy or again, has its number in
// that window: a number the peer acknowledged is never sent again. The
// checks below abort the run when that breaks.

// True for a frame of ours whose oseqno is a number of our sequence: not an
// ACK or VNAK (which carry the peer's numbers), nor the unnumbered INVAL,
// TXCNT, TXACC and CALLTOKEN, nor a TXREJ, which only the transfer path
// carries (numbered apart, and its address may be the peer's own).
inline bool carries_our_number(const uint8_t *b) {
    if (b[10] != IAX_FRAME_IAX)
        return true;
    switch (b[11]) {
    case IAX_CMD_ACK:
    case IAX_CMD_INVAL:
    case IAX_CMD_VNAK:
    case IAX_CMD_TXCNT:
    case IAX_CMD_TXACC:
    case IAX_CMD_TXREJ:
    case IAX_CMD_CALLTOKEN:
        return false;
    default:
        return true;
    }
}

inline bool in_window(const iax_session *s, int seqno) {
    const auto ahead = static_cast<uint8_t>(seqno - s->unacked_seqno);
    return ahead < static_cast<uint8_t>(s->oseqno - s->unacked_seqno);
}

// Datagrams sent since the last reset of the count (checked_send counts).
inline int g_sent = 0;

// A send hook that checks every numbered full frame a live session sends to
// its peer (the transfer path has its own numbering) against the session's
// window, counts it and lets it vanish.
inline ssize_t checked_send(int, const void *buf, size_t len, int, const sockaddr *to,
                            socklen_t tolen) {
    ++g_sent;
    const auto *b = static_cast<const uint8_t *>(buf);
    if (len < IAX_FULL_HEADER_SIZE || !(b[0] & 0x80) || !carries_our_number(b))
        return static_cast<ssize_t>(len);
    // A frame of the session's call: from its number to its peer's, at its
    // peer's address. (A stateless answer to a stranger's NEW goes out under
    // a fixed call number that a session may hold too, to another call.)
    iax_session *s = iax::session_by_callno(((b[0] & 0x7f) << 8) | b[1]);
    iax::engine_addr dest;
    if (!s || !iax::engine_addr_from(to, tolen, &dest) || !(dest == s->peeraddr) ||
        (((b[2] & 0x7f) << 8) | b[3]) != s->peercallno)
        return static_cast<ssize_t>(len);
    if (!in_window(s, b[8]))
        std::abort();
    return static_cast<ssize_t>(len);
}

// Every frame of a live session that is still to be sent again to its peer
// lies in the session's window.
inline void check_retained(const iax_session *s) {
    if (!iax::session_is_live(s))
        return;
    iax::retained_for_each(s, [s](iax_frame *f) {
        if (f->retries_left > 0 && !f->via_transfer && !in_window(s, f->oseqno))
            std::abort();
    });
}

inline void quiet(const char *) {}

// A jitter-buffer hook that formats its text (so the arguments are still
// read under the sanitizers) and drops it.
inline void quiet_format(const char *fmt, ...) {
    char text[512];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
}

// An IPv4 socket address from dotted text and a port.
inline sockaddr_in addr_of(const char *ip, uint16_t port = 4569) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, ip, &a.sin_addr);
    return a;
}

// Frees what an earlier run left, puts the clock back to kStart and
// installs it.
inline void begin() {
    iax::library_reset();
    g_now = kStart;
    iax::clock_install(read_clock);
}

// Silences every text the library writes: the wire code's output and error
// hooks, the jitter buffer's hooks and the debug log. The text is still
// formatted, so a wrong argument is still caught; it just goes nowhere.
inline void quiet_output() {
    iax_set_output(quiet);
    iax_set_error(quiet);
    jb_setoutput(quiet_format, quiet_format, quiet_format);
    iax::log_install(quiet);
}

// Frees everything the run left and restores the real clock and the debug
// log's stderr.
inline void end() {
    iax::library_reset();
    iax::clock_install(nullptr);
    iax::log_install(nullptr);
}

} // namespace harness
