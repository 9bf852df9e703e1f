// Library-wide state: the switches, hooks, counters and socket of the one
// library in the process, in one record reached through state().
//
// The C interface has no context handle: a process holds one library, used
// from one thread at a time, so what it keeps is process-global. The
// settings and counters are here; each module that owns a structure keeps
// it beside the code that works on it, at file scope: the session table
// and its lookup memos (session.cpp), the scheduler queue (sched.cpp), the
// playout index (playout_index.cpp), the event pool (event.cpp), the frame
// counters (frames.cpp) and the socket functions in use (state.cpp). library_reset empties them
// all. The seams tests install (clock.cpp, memory.cpp, log.cpp) and the visit counts that
// complexity tests read outlive a reset. Two buffers are global only
// because the library is single-threaded: the receive area (net.cpp) and
// the area frames sent once are built in (send.cpp), with the read's
// one-event slot (delivery.cpp), which lives no longer than a read. What
// belongs to one call lives in its session record (or the client's part of
// it), never here. iax_errstr is the one exported object.
#pragma once
#include <cstdint>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <iaxkit/iaxkit.h>

#include "engine/address.h"
#include "engine/call_token.h"
#include "engine/trunk.h"

struct iax_sched;

namespace iax {

// Sessions peers may open with a NEW before further NEWs are refused: far
// beyond what one endpoint answers, far below what would exhaust it.
inline constexpr int kDefaultPeerSessionLimit = 4096;
inline constexpr int kDefaultUnansweredTimeoutMs = 30000;

// Call numbers are 15 bits and 0 means none: ours run from 1 to kMaxCallno.
inline constexpr int kMaxCallno = IAX_CALLNO_MASK;

// The address families a socket or a pair of hooks can reach.
inline constexpr uint8_t kFamilyIpv4 = 1;
inline constexpr uint8_t kFamilyIpv6 = 2;

// A rate limit of one kind of log line (log.cpp).
struct warning_limit {
    long long window_start_ms = 0;
    int lines = 0;     // written in the current one-second window
    int held_back = 0; // not written since the last line
};

struct library_state {
    int socket_fd = -1;
    int next_callno = 1; // always 1..kMaxCallno
    int debug = 0;
    int jitterbuffer_enabled = 1;
    int64_t jb_target_extra = -1;
    double jb_adaptive_loss_pct = 0;            // iax_set_jb_adaptive
    iax_sendto_t sendto_hook = nullptr;         // platform sendto when null: socket mode
    iax_sendto_t socket_sendto = ::sendto;      // how the library's own socket sends
    iax_recvfrom_t recvfrom_hook = nullptr;     // platform recvfrom when null: socket mode
    int video_bypass = 0;                       // received video bypasses the jitter buffer
    uint64_t next_serial = 1;                   // unique identity of every session ever made
    int auth_policy = IAX_AUTH_ALLOW_PLAINTEXT; // what automatic answers may send
    bool app_seeded_random = false;             // iax_seed_random called: rand, not the OS
    warning_limit mismatch_warnings;            // "peercallno does not match"
    call_token_key calltoken_key{};             // drawn at start, or on first use
    bool calltoken_key_ready = false;
    int calltoken_policy = IAX_CALLTOKEN_OFF;          // what a NEW from a new caller must show
    int peer_session_limit = kDefaultPeerSessionLimit; // 0: no limit
    trunk_figures trunk{};                             // totals over every peer
    trunk_senders trunk_tx;                            // the per-peer aggregators
    // The address families the socket (or the application's send and
    // receive functions) can reach: kFamilyIpv4 and/or kFamilyIpv6.
    uint8_t families = kFamilyIpv4;
    // IPv6 addresses may pass the send and receive functions: the socket is
    // an IPv6 one, or the application's hooks said they take them. Off, a
    // hook never sees more than an IPv4 address's 16 octets.
    bool wide_addresses = false;
    // The room a receive function is given for the source address: an IPv6
    // address's while wide_addresses is set, an IPv4 address's otherwise.
    socklen_t receive_addr_room = sizeof(struct sockaddr_in);
    bool registrar = false; // iax_set_registrar: REGREQ and REGREL open sessions
    int unanswered_timeout_ms = kDefaultUnansweredTimeoutMs; // 0: no deadline
};

namespace detail {
extern library_state g_state; // reach it through state() only
}

// Inline: every frame reads it several times.
inline library_state &state() {
    return detail::g_state;
}

// True when some peer has trunking enabled: the one test the mini path
// makes when none has. Inline: every voice frame sent makes it.
inline bool trunk_sending() {
    return detail::g_state.trunk_tx.count > 0;
}

// The send and receive functions in force (the platform's when none is set).
iax_sendto_t current_sendto();
inline iax_recvfrom_t current_recvfrom() {
    return detail::g_state.recvfrom_hook ? detail::g_state.recvfrom_hook : ::recvfrom;
}
// True while a receive hook other than the platform's recvfrom is installed.
bool hook_mode();

// Sets the families the socket or the hooks reach; IPv6 addresses pass the
// send and receive functions only while kFamilyIpv6 is among them.
inline void set_families(uint8_t families) {
    library_state &st = detail::g_state;
    st.families = families;
    st.wide_addresses = (families & kFamilyIpv6) != 0;
    st.receive_addr_room =
        st.wide_addresses ? sizeof(struct sockaddr_in6) : sizeof(struct sockaddr_in);
}
inline void set_wide_addresses(bool on) {
    set_families(on ? kFamilyIpv4 | kFamilyIpv6 : kFamilyIpv4);
}

// True when a datagram to `addr` can leave through the socket or hooks.
inline bool can_reach(const engine_addr &addr) {
    return (detail::g_state.families & (addr.is_v6() ? kFamilyIpv6 : kFamilyIpv4)) != 0;
}

// Frees everything the state owns (sessions, scheduler entries with their
// events and frames, the socket), restores every initial value, and resets
// the wire and jitter-buffer hooks and counters. For tests and fuzz targets.
void library_reset();
// Returns every block kept for reuse (events, frame records, retained
// copies, scheduler entries) to the heap: library reset, and tests that
// count or refuse allocations from a cold start.
void block_caches_clear();

// Writes iax_errstr (printf format, cut safely to 256 bytes).
void set_errstr(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

// The system calls iax_init and iax_random make. Tests replace single entries to reach
// failures the system cannot be made to produce on demand; library_reset
// restores the platform's.
struct socket_calls {
    int (*open)(int domain, int type, int protocol);
    int (*bind)(int fd, const struct sockaddr *addr, socklen_t len);
    int (*getsockname)(int fd, struct sockaddr *addr, socklen_t *len);
    int (*get_flags)(int fd);            // fcntl(F_GETFL)
    int (*set_flags)(int fd, int flags); // fcntl(F_SETFL)
    int (*setsockopt)(int fd, int level, int name, const void *value, socklen_t len);
    int (*close)(int fd);
    // The operating system's random source (getrandom); fills `len` bytes,
    // returns how many it wrote or -1.
    ssize_t (*random_bytes)(void *buf, size_t len, unsigned flags);
};
socket_calls &socket_ops();

} // namespace iax
