// Library-wide state, start-up (iax_init), the switches and iax_errstr.
#include "engine/state.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include "engine/event.h"
#include "engine/frames.h"
#include "engine/log.h"
#include "engine/retained.h"
#include "engine/sched.h"
#include "engine/session.h"
#include "jitter/hooks.h"
#include "wire/state.h"

// The named section keeps the sanitizers from adding an instrumentation
// symbol for this one exported object, so that every build exports exactly
// the public names.
extern "C" {
IAXKIT_API __attribute__((section(".data.iax_errstr"))) char iax_errstr[256] = "";
}

namespace iax {

library_state detail::g_state;
using detail::g_state;

namespace {

int platform_get_flags(int fd) {
    return fcntl(fd, F_GETFL);
}
int platform_set_flags(int fd, int flags) {
    return fcntl(fd, F_SETFL, flags);
}

constexpr socket_calls kPlatformSocketCalls = {
    ::socket,           ::bind,       ::getsockname, platform_get_flags,
    platform_set_flags, ::setsockopt, ::close,       ::getrandom,
};
socket_calls g_socket_calls = kPlatformSocketCalls;

constexpr int kDefaultPort = 4569;
constexpr int kSocketBufferBytes = 131072;

// 31 random bits from the operating system. Should the source fail (it
// does not on any supported kernel), the clock, the process and the
// previous value are mixed so that two processes still differ.
int os_random() {
    uint32_t v = 0;
    if (g_socket_calls.random_bytes(&v, sizeof v, 0) == static_cast<ssize_t>(sizeof v))
        return static_cast<int>(v & 0x7fffffffu);
    static uint64_t fallback = 0;
    struct timespec ts {};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    fallback = (fallback ^ static_cast<uint64_t>(ts.tv_nsec) ^
                (static_cast<uint64_t>(getpid()) << 32) ^ static_cast<uint64_t>(ts.tv_sec)) *
                   0x9e3779b97f4a7c15ull +
               1;
    return static_cast<int>((fallback >> 33) & 0x7fffffffu);
}

// A random first call number, so that two runs of a program (even two
// started in the same second) do not reuse the same call numbers.
void randomise_first_callno() {
    double r = static_cast<double>(iax_random());
    g_state.next_callno = static_cast<int>(r / 2147483648.0 * kMaxCallno) + 1;
}

// Ends a failed start: the socket is closed and a later iax_init may retry.
int abandon_socket(const char *errtext) {
    g_socket_calls.close(g_state.socket_fd);
    g_state.socket_fd = -1;
    set_errstr("%s", errtext);
    return -1;
}

int bind_any(int fd, int port) {
    struct sockaddr_in sin {};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_ANY);
    sin.sin_port = htons(static_cast<uint16_t>(port));
    return g_socket_calls.bind(fd, reinterpret_cast<struct sockaddr *>(&sin), sizeof sin);
}

void set_buffer_size(int option, const char *errtext) {
    int size = kSocketBufferBytes;
    if (g_socket_calls.setsockopt(g_state.socket_fd, SOL_SOCKET, option, &size, sizeof size) < 0) {
        IAX_LOG("iax_init", "%s", errtext);
        set_errstr("%s", errtext);
    }
}

int start_socket(int port) {
    g_state.socket_fd = g_socket_calls.open(AF_INET, SOCK_DGRAM, 0);
    if (g_state.socket_fd < 0) {
        IAX_LOG("iax_init", "Unable to allocate UDP socket\n");
        set_errstr("Unable to allocate UDP socket\n");
        g_state.socket_fd = -1;
        return -1;
    }
    int wanted = port == 0 ? kDefaultPort : port < 0 ? 0 : (port & 0xffff);
    if (bind_any(g_state.socket_fd, wanted) < 0) {
        if (errno != EADDRINUSE)
            return abandon_socket("Unable to bind UDP socket\n");
        IAX_LOG("iax_init", "Unable to bind to preferred port - port is in use. Trying to bind "
                            "to a free one");
        if (bind_any(g_state.socket_fd, 0) < 0)
            return abandon_socket("Unable to bind UDP socket\n");
    }
    struct sockaddr_in bound {};
    socklen_t len = sizeof bound;
    if (g_socket_calls.getsockname(g_state.socket_fd, reinterpret_cast<struct sockaddr *>(&bound),
                                   &len) < 0) {
        IAX_LOG("iax_init", "Unable to figure out what I'm bound to.");
        return abandon_socket("Unable to determine bound port number.");
    }
    int flags = g_socket_calls.get_flags(g_state.socket_fd);
    if (flags < 0) {
        IAX_LOG("iax_init", "Unable to retrieve socket flags.");
        return abandon_socket("Unable to retrieve socket flags.");
    }
    if (g_socket_calls.set_flags(g_state.socket_fd, flags | O_NONBLOCK) < 0) {
        IAX_LOG("iax_init", "Unable to set non-blocking mode.");
        return abandon_socket("Unable to set non-blocking mode.");
    }
    set_buffer_size(SO_RCVBUF, "Unable to set receive buffer size.");
    set_buffer_size(SO_SNDBUF, "Unable to set send buffer size.");
    int bound_port = ntohs(bound.sin_port);
    IAX_LOG("iax_init", "Started on port %d\n", bound_port);
    randomise_first_callno();
    return bound_port;
}

} // namespace

socket_calls &socket_ops() {
    return g_socket_calls;
}

iax_sendto_t current_sendto() {
    return g_state.sendto_hook ? g_state.sendto_hook : ::sendto;
}

bool hook_mode() {
    return current_recvfrom() != static_cast<iax_recvfrom_t>(::recvfrom);
}

void set_errstr(const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(iax_errstr, sizeof iax_errstr, fmt, ap);
    va_end(ap);
}

void block_caches_clear() {
    event_pool_clear();
    retained_cache_clear();
    sched_cache_clear();
    frames_cache_clear();
}

void library_reset() {
    session_table_destroy_all();
    sched_clear();
    trunk_release_all();
    if (g_state.socket_fd >= 0)
        ::close(g_state.socket_fd);
    g_state = library_state{};
    g_socket_calls = kPlatformSocketCalls;
    iax_errstr[0] = '\0';
    frames_release_all();
    block_caches_clear();
    wire_reset_state();
    jb::reset_hooks();
}

} // namespace iax

using iax::g_state;

extern "C" {

IAXKIT_API int iax_init(int port) {
    // Drawn here so that the first call token costs no wait on the random
    // source; a failure is retried when a token is needed.
    iax::library_call_token_key();
    if (iax::hook_mode()) {
        iax::randomise_first_callno();
        return port;
    }
    if (g_state.socket_fd >= 0) {
        IAX_LOG("iax_init", "Already initialized.");
        return 0;
    }
    return iax::start_socket(port);
}

IAXKIT_API int iax_get_fd(void) {
    return g_state.socket_fd;
}

IAXKIT_API void iax_set_networking(iax_sendto_t sendto_hook, iax_recvfrom_t recvfrom_hook) {
    if (sendto_hook)
        g_state.sendto_hook = sendto_hook;
    if (recvfrom_hook)
        g_state.recvfrom_hook = recvfrom_hook;
}

IAXKIT_API void iax_enable_debug(void) {
    g_state.debug = 1;
}
IAXKIT_API void iax_disable_debug(void) {
    g_state.debug = 0;
}
IAXKIT_API void iax_enable_jitterbuffer(void) {
    g_state.jitterbuffer_enabled = 1;
}
IAXKIT_API void iax_disable_jitterbuffer(void) {
    g_state.jitterbuffer_enabled = 0;
}
IAXKIT_API void iax_set_jb_target_extra(int64_t value) {
    g_state.jb_target_extra = value;
}
IAXKIT_API void iax_set_jb_adaptive(double target_late_loss_pct) {
    g_state.jb_adaptive_loss_pct = target_late_loss_pct;
}

IAXKIT_API int iax_set_peer_session_limit(int n) {
    if (n < 0) {
        iax::set_errstr("The peer session limit must be 0 (no limit) or more, not %d\n", n);
        return -1;
    }
    g_state.peer_session_limit = n;
    return 0;
}

IAXKIT_API void iax_seed_random(void) {
    g_state.app_seeded_random = true;
    std::srand(static_cast<unsigned>(std::time(nullptr)));
}
IAXKIT_API int iax_random(void) {
    return g_state.app_seeded_random ? std::rand() : iax::os_random();
}

} // extern "C"
