// The socket's error queue, and what an unreachable peer does to its session.
#include "engine/unreachable.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <linux/errqueue.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include "engine/client_layer.h"
#include "engine/event.h"
#include "engine/log.h"
#include "engine/retained.h"
#include "engine/sched.h"
#include "engine/session.h"
#include "engine/state.h"
#include "wire/frame.h"

namespace iax {
namespace {

// Errors in a row, with nothing from the peer between, that end a session:
// one alone may be a stray (or forged) message.
constexpr uint8_t kStrikesToEnd = 2;
// Error messages taken off the queue in one call at most: the rest wait.
constexpr int kMaxErrorsPerDrain = 64;
// A socket reports an error before the datagrams queued ahead of it: the
// peer's last words (a HANGUP) may still be waiting. The session ends only
// if nothing has come from the peer this long after the second error.
constexpr int kConfirmMs = 50;

const char *what_is_unreachable(int err) {
    switch (err) {
    case ECONNREFUSED:
        return "Port";
    case EHOSTUNREACH:
        return "Host";
    default:
        return "Network";
    }
}

// The session whose datagram this is: its first word names our call number
// (a full frame's source, a mini frame's call; a video mini frame's is in
// the second word).
iax_session *session_of_datagram(const uint8_t *d, size_t len) {
    if (len < 2)
        return nullptr;
    int callno = get_be16(d) & IAX_CALLNO_MASK;
    if (callno == 0 && len >= 4)
        callno = get_be16(d + 2) & IAX_CALLNO_MASK;
    return session_by_callno(callno);
}

// Ends `s` as the expiry of its retransmissions would: its frames stop, and
// the application gets IAX_EV_TIMEOUT whose cause names what happened.
void end_unreachable(iax_session *s, const engine_addr &dest, int err, const struct timeval &now) {
    char host[INET6_ADDRSTRLEN];
    engine_addr_host(dest, host);
    char text[128];
    std::snprintf(text, sizeof text,
                  dest.is_v6() ? "%s unreachable at [%s]:%u" : "%s unreachable at %s:%u",
                  what_is_unreachable(err), host, ntohs(dest.port()));
    IAX_LOG("icmp_unreachable", "%s: call %d ends\n", text, s->callno);
    if (s->hidden) {
        session_destroy(s);
        return;
    }
    s->unreachable_ended = true;
    retained_forget_session(s);
    kClientLayer.peer_ended(s);
    set_errstr("%s", text);
    const int len = static_cast<int>(std::strlen(text));
    event_ptr timeout = event_new_full(s, 0, len + 1, "icmp_unreachable");
    if (!timeout)
        return;
    timeout->kind = IAX_EV_TIMEOUT;
    std::memcpy(timeout->data, text, static_cast<size_t>(len) + 1);
    timeout->datalen = len;
    timeout->ies.cause = reinterpret_cast<char *>(timeout->data);
    (void)sched_add_event(std::move(timeout), 0, now);
}

// The second error's wait is over: nothing from the peer since, it is gone.
void confirm_unreachable(void *arg, uint64_t serial, const struct timeval &now) {
    auto *s = static_cast<iax_session *>(arg);
    if (!session_is_live(s, serial) || s->unreachable_ended || s->peer_ended ||
        s->unreachable_strikes < kStrikesToEnd)
        return;
    end_unreachable(s, s->peeraddr, s->unreachable_errno, now);
}

} // namespace

void icmp_errors_enable(int fd) {
    const int on = 1;
    (void)socket_ops().setsockopt(fd, IPPROTO_IP, IP_RECVERR, &on, sizeof on);
    (void)socket_ops().setsockopt(fd, IPPROTO_IPV6, IPV6_RECVERR, &on, sizeof on);
}

bool is_icmp_error(int err) {
    return err == ECONNREFUSED || err == EHOSTUNREACH || err == ENETUNREACH;
}

void icmp_unreachable(const engine_addr &dest, const uint8_t *quoted, size_t quoted_len, int err,
                      const struct timeval &now) {
    iax_session *s = session_of_datagram(quoted, quoted_len);
    // A message about some other datagram, or about a peer this session no
    // longer talks to, ends nothing.
    if (!s || s->unreachable_ended || !(s->peeraddr == dest))
        return;
    // The peer has ended the call (its HANGUP may still wait behind its
    // voice): it went away, as it said it would.
    if (s->peer_ended)
        return;
    s->unreachable_errno = err;
    if (++s->unreachable_strikes == kStrikesToEnd)
        (void)sched_add_timer(s, {confirm_unreachable, s, s->serial}, kConfirmMs, now);
}

void icmp_errors_drain(int fd, const struct timeval &now) {
    for (int i = 0; i < kMaxErrorsPerDrain; ++i) {
        uint8_t quoted[64];
        engine_addr dest{};
        alignas(struct cmsghdr) char control[512];
        struct iovec iov {
            quoted, sizeof quoted
        };
        struct msghdr msg {};
        msg.msg_name = &dest.sa;
        msg.msg_namelen = sizeof dest.v6;
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        const ssize_t n = recvmsg(fd, &msg, MSG_ERRQUEUE | MSG_DONTWAIT);
        if (n < 0)
            return;
        const struct sock_extended_err *ee = nullptr;
        for (struct cmsghdr *c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c))
            if ((c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_RECVERR) ||
                (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_RECVERR))
                ee = reinterpret_cast<const struct sock_extended_err *>(CMSG_DATA(c));
        if (!ee || (ee->ee_origin != SO_EE_ORIGIN_ICMP && ee->ee_origin != SO_EE_ORIGIN_ICMP6) ||
            !is_icmp_error(static_cast<int>(ee->ee_errno)))
            continue;
        engine_addr to{};
        if (!engine_addr_from(&dest.sa, msg.msg_namelen, &to))
            continue;
        icmp_unreachable(to, quoted, static_cast<size_t>(n), static_cast<int>(ee->ee_errno), now);
    }
}

void icmp_errors_drain_hook(int err, const struct timeval &now) {
    const iax_recvfrom_t receive = current_recvfrom();
    for (int i = 0; i < kMaxErrorsPerDrain; ++i) {
        uint8_t quoted[64];
        engine_addr dest{};
        socklen_t len = sizeof dest.v6;
        const ssize_t n = receive(state().socket_fd, quoted, sizeof quoted,
                                  MSG_ERRQUEUE | MSG_DONTWAIT, &dest.sa, &len);
        if (n < 0)
            return;
        engine_addr to{};
        if (engine_addr_from(&dest.sa, len, &to))
            icmp_unreachable(to, quoted, static_cast<size_t>(n), err, now);
    }
}

} // namespace iax
