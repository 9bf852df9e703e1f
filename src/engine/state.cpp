// Library-wide state, start-up (iax_init), the switches and iax_errstr.
#include "engine/state.h"
#include "engine/unreachable.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <cstring>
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

int bind_at(int fd, engine_addr at, int port) {
    at.v4.sin_port = htons(static_cast<uint16_t>(port)); // the same place in both families
    return g_socket_calls.bind(fd, &at.sa, at.len);
}

// The library's own IPv6 socket reaches IPv4 peers as v4-mapped addresses:
// the engine keeps them in their IPv4 form, and they are mapped here.
ssize_t dual_stack_sendto(int fd, const void *buf, size_t len, int flags, const struct sockaddr *to,
                          socklen_t tolen) {
    if (to && to->sa_family == AF_INET && tolen >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
        struct sockaddr_in v4;
        std::memcpy(&v4, to, sizeof v4);
        struct sockaddr_in6 mapped {};
        mapped.sin6_family = AF_INET6;
        mapped.sin6_port = v4.sin_port;
        mapped.sin6_addr.s6_addr[10] = 0xff;
        mapped.sin6_addr.s6_addr[11] = 0xff;
        std::memcpy(mapped.sin6_addr.s6_addr + 12, &v4.sin_addr, 4);
        return ::sendto(fd, buf, len, flags, reinterpret_cast<const struct sockaddr *>(&mapped),
                        sizeof mapped);
    }
    return ::sendto(fd, buf, len, flags, to, tolen);
}

// Where and how the socket is opened.
struct socket_plan {
    engine_addr at;         // the address bound, its port set at bind time
    int port;               // the port to bind first
    bool fall_back_to_free; // a port in use falls back to a free one
    bool v6only;            // IPV6_V6ONLY for an IPv6 socket
};

engine_addr any_v4() {
    return engine_addr_v4(htonl(INADDR_ANY), 0);
}
engine_addr any_v6() {
    struct sockaddr_in6 a {};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_any;
    return engine_addr_of(a);
}

// No IPv6 on this host: the socket call says so at once (or the bind, where
// the family exists but has no address to bind).
bool no_ipv6_here(int err) {
    return err == EAFNOSUPPORT || err == EPFNOSUPPORT || err == EADDRNOTAVAIL;
}

void set_buffer_size(int option, const char *errtext) {
    int size = kSocketBufferBytes;
    if (g_socket_calls.setsockopt(g_state.socket_fd, SOL_SOCKET, option, &size, sizeof size) < 0) {
        IAX_LOG("iax_init", "%s", errtext);
        set_errstr("%s", errtext);
    }
}

// Opens and binds the socket of `plan`; on failure errno tells why (and -1
// comes back with iax_errstr written).
int open_socket(const socket_plan &plan) {
    const bool v6 = plan.at.is_v6();
    g_state.socket_fd = g_socket_calls.open(v6 ? AF_INET6 : AF_INET, SOCK_DGRAM, 0);
    if (g_state.socket_fd < 0) {
        const int err = errno;
        IAX_LOG("iax_init", "Unable to allocate UDP socket\n");
        set_errstr("Unable to allocate UDP socket\n");
        g_state.socket_fd = -1;
        errno = err;
        return -1;
    }
    if (v6) {
        const int only = plan.v6only ? 1 : 0;
        if (g_socket_calls.setsockopt(g_state.socket_fd, IPPROTO_IPV6, IPV6_V6ONLY, &only,
                                      sizeof only) < 0) {
            const int err = errno;
            abandon_socket("Unable to set IPV6_V6ONLY on the UDP socket\n");
            errno = err;
            return -1;
        }
    }
    if (bind_at(g_state.socket_fd, plan.at, plan.port) < 0) {
        int err = errno;
        if (err == EADDRINUSE && plan.fall_back_to_free) {
            IAX_LOG("iax_init", "Unable to bind to preferred port - port is in use. Trying to "
                                "bind to a free one");
            if (bind_at(g_state.socket_fd, plan.at, 0) == 0)
                return 0;
            err = errno;
        }
        abandon_socket("Unable to bind UDP socket\n");
        errno = err;
        return -1;
    }
    return 0;
}

int start_socket(const socket_plan &plan) {
    if (open_socket(plan) < 0)
        return -1;
    const bool v6 = plan.at.is_v6();
    engine_addr bound{};
    socklen_t len = sizeof bound.v6;
    if (g_socket_calls.getsockname(g_state.socket_fd, &bound.sa, &len) < 0) {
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
    icmp_errors_enable(g_state.socket_fd);
    int bound_port = ntohs(bound.port());
    // An IPv6 socket bound to the any address with IPV6_V6ONLY off reaches
    // both families; bound to one IPv6 address, only IPv6.
    const bool any = v6 && IN6_IS_ADDR_UNSPECIFIED(&plan.at.v6.sin6_addr);
    set_families(!v6 ? kFamilyIpv4 : any && !plan.v6only ? kFamilyIpv4 | kFamilyIpv6 : kFamilyIpv6);
    g_state.socket_sendto = v6 ? dual_stack_sendto : ::sendto;
    IAX_LOG("iax_init", "Started on port %d\n", bound_port);
    randomise_first_callno();
    return bound_port;
}

// The families the flags of iax_init_ex ask for, 0 for flags it does not
// know.
uint8_t families_of(int flags) {
    switch (flags) {
    case IAX_INIT_IPV4:
        return kFamilyIpv4;
    case IAX_INIT_DUALSTACK:
        return kFamilyIpv4 | kFamilyIpv6;
    case IAX_INIT_IPV6ONLY:
        return kFamilyIpv6;
    default:
        return 0;
    }
}

int init_socket_mode(int port, uint8_t families) {
    const int wanted = port == 0 ? kDefaultPort : port < 0 ? 0 : (port & 0xffff);
    if (families == kFamilyIpv4)
        return start_socket({any_v4(), wanted, true, false});
    const bool v6only = families == kFamilyIpv6;
    const int res = start_socket({any_v6(), wanted, true, v6only});
    if (res >= 0 || v6only || !no_ipv6_here(errno))
        return res;
    // Dual stack on a host without IPv6 is IPv4 alone.
    IAX_LOG("iax_init", "No IPv6 on this host (%s): starting on IPv4 only\n", std::strerror(errno));
    return start_socket({any_v4(), wanted, true, false});
}

} // namespace

socket_calls &socket_ops() {
    return g_socket_calls;
}

iax_sendto_t current_sendto() {
    return g_state.sendto_hook ? g_state.sendto_hook : g_state.socket_sendto;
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
    return iax_init_ex(port, IAX_INIT_IPV4);
}

IAXKIT_API int iax_init_ex(int port, int flags) {
    const uint8_t families = iax::families_of(flags);
    if (families == 0) {
        iax::set_errstr("iax_init_ex: unknown flags 0x%x\n", static_cast<unsigned>(flags));
        return -1;
    }
    // Drawn here so that the first call token costs no wait on the random
    // source; a failure is retried when a token is needed.
    iax::library_call_token_key();
    if (iax::hook_mode()) {
        // The flags say which addresses the application's functions take.
        iax::set_families(families);
        iax::randomise_first_callno();
        return port;
    }
    if (g_state.socket_fd >= 0) {
        IAX_LOG("iax_init", "Already initialized.");
        return 0;
    }
    return iax::init_socket_mode(port, families);
}

IAXKIT_API int iax_init_bind(const struct sockaddr *addr, socklen_t addrlen, int flags) {
    iax::engine_addr at{};
    if (!iax::engine_addr_from(addr, addrlen, &at) ||
        (addr->sa_family != AF_INET && addr->sa_family != AF_INET6)) {
        iax::set_errstr("iax_init_bind: not an IPv4 or IPv6 socket address\n");
        return -1;
    }
    if (flags != 0 && flags != IAX_INIT_IPV6ONLY) {
        iax::set_errstr("iax_init_bind: unknown flags 0x%x\n", static_cast<unsigned>(flags));
        return -1;
    }
    if (iax::hook_mode()) {
        iax::set_errstr("iax_init_bind: the application's own send and receive functions are "
                        "installed: use iax_init_ex\n");
        return -1;
    }
    iax::library_call_token_key();
    if (g_state.socket_fd >= 0) {
        IAX_LOG("iax_init", "Already initialized.");
        return 0;
    }
    const int port = ntohs(at.port());
    at.v4.sin_port = 0;
    return iax::start_socket({at, port, false, flags == IAX_INIT_IPV6ONLY});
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
