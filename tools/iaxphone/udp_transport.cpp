#include "udp_transport.h"

#include <iaxkit/iaxkit.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace iaxphone {
namespace {

// The hooks have the plain POSIX signatures, so they reach their transport
// through this one pointer.
UdpTransport *g_transport = nullptr;

constexpr int kSocketBufferBytes = 4 << 20;

// A full IAX frame whose command is CALLTOKEN.
bool is_call_token(const void *buf, size_t len) {
    // The length is tested first, so bytes 10 and 11 are read only when a full header is there.
    const auto *b = static_cast<const uint8_t *>(buf);
    return len >= IAX_FULL_HEADER_SIZE && (b[0] & 0x80) && b[10] == IAX_FRAME_IAX &&
           b[11] == IAX_CMD_CALLTOKEN;
}

// An IPv4 address in the form an IPv6 socket sends to (::ffff:a.b.c.d).
sockaddr_in6 v4_mapped(const sockaddr_in &v4) {
    sockaddr_in6 m{};
    m.sin6_family = AF_INET6;
    m.sin6_port = v4.sin_port;
    m.sin6_addr.s6_addr[10] = m.sin6_addr.s6_addr[11] = 0xff;
    std::memcpy(m.sin6_addr.s6_addr + 12, &v4.sin_addr, 4);
    return m;
}

// Media, not signalling: a datagram that is not a full frame (a mini frame,
// a video mini frame or a trunk frame).
bool is_media(const void *buf, size_t len) {
    return len >= 2 && (static_cast<const uint8_t *>(buf)[0] & 0x80) == 0;
}

ssize_t hook_sendto(int, const void *buf, size_t len, int flags, const sockaddr *addr,
                    socklen_t addrlen) {
    UdpTransport *t = g_transport;
    if (!t || t->fd() < 0) {
        errno = EBADF;
        return -1;
    }
    const NetAddr dst = net_addr(addr, addrlen);
    if (!dst.len) // not an address the socket sends to: the kernel says why
        return ::sendto(t->fd(), buf, len, flags, addr, addrlen);
    if (t->ipv6() && !dst.is_v6()) {
        // The library keeps IPv4 peers in their IPv4 form.
        sockaddr_in v4;
        std::memcpy(&v4, &dst.ss, sizeof v4);
        const sockaddr_in6 m = v4_mapped(v4);
        t->queue(buf, len, reinterpret_cast<const sockaddr *>(&m), sizeof m);
    } else {
        t->queue(buf, len, dst.sa(), dst.len);
    }
    return static_cast<ssize_t>(len);
}

ssize_t hook_recvfrom(int, void *buf, size_t len, int flags, sockaddr *addr, socklen_t *addrlen) {
    UdpTransport *t = g_transport;
    if (!t || t->fd() < 0) {
        errno = EBADF;
        return -1;
    }
    sockaddr_storage got{};
    socklen_t gotlen = sizeof got;
    // The library asking what an ICMP error was about: no datagram came in.
    const bool error_queue = flags & MSG_ERRQUEUE;
    ssize_t n = error_queue ? ::recvfrom(t->fd(), buf, len, flags | MSG_DONTWAIT,
                                         reinterpret_cast<sockaddr *>(&got), &gotlen)
                            : t->receive(buf, len, got, gotlen);
    if (n < 0)
        return n;
    const NetAddr src = net_addr(reinterpret_cast<sockaddr *>(&got), gotlen);
    if (addr && addrlen) {
        socklen_t copy = *addrlen < src.len ? *addrlen : src.len;
        std::memcpy(addr, &src.ss, copy);
        *addrlen = src.len;
    }
    if (error_queue)
        return n;
    t->datagrams_received++;
    t->call_tokens_received += is_call_token(buf, static_cast<size_t>(n));
    if (t->capturing())
        t->record(src, t->local_address_for(src), buf, static_cast<size_t>(n));
    return n;
}

void set_port(NetAddr &a, int port) {
    const uint16_t p = htons(static_cast<uint16_t>(port));
    if (a.is_v6())
        reinterpret_cast<sockaddr_in6 *>(&a.ss)->sin6_port = p;
    else
        reinterpret_cast<sockaddr_in *>(&a.ss)->sin_port = p;
}

bool is_any(const NetAddr &a) {
    if (a.is_v6())
        return IN6_IS_ADDR_UNSPECIFIED(&reinterpret_cast<const sockaddr_in6 *>(&a.ss)->sin6_addr);
    return reinterpret_cast<const sockaddr_in *>(&a.ss)->sin_addr.s_addr == htonl(INADDR_ANY);
}

} // namespace

NetAddr net_addr(const sockaddr *sa, socklen_t len) {
    NetAddr a;
    if (!sa)
        return a;
    if (sa->sa_family == AF_INET6 && len >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
        sockaddr_in6 v6;
        std::memcpy(&v6, sa, sizeof v6);
        if (IN6_IS_ADDR_V4MAPPED(&v6.sin6_addr)) {
            sockaddr_in v4{};
            v4.sin_family = AF_INET;
            v4.sin_port = v6.sin6_port;
            std::memcpy(&v4.sin_addr, v6.sin6_addr.s6_addr + 12, 4);
            std::memcpy(&a.ss, &v4, sizeof v4);
            a.len = sizeof v4;
        } else {
            std::memcpy(&a.ss, &v6, sizeof v6);
            a.len = sizeof v6;
        }
    } else if (sa->sa_family != AF_INET6 && len >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
        std::memcpy(&a.ss, sa, sizeof(sockaddr_in));
        a.ss.ss_family = AF_INET;
        a.len = sizeof(sockaddr_in);
    }
    return a;
}

NetAddr peer_of(iax_session *s) {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (iax_get_peer_sockaddr(s, reinterpret_cast<sockaddr *>(&ss), &len) != 0)
        return {};
    return net_addr(reinterpret_cast<sockaddr *>(&ss), len);
}

bool NetAddr::same(const NetAddr &o) const {
    if (len != o.len || ss.ss_family != o.ss.ss_family)
        return false;
    if (is_v6()) {
        const auto *a = reinterpret_cast<const sockaddr_in6 *>(&ss);
        const auto *b = reinterpret_cast<const sockaddr_in6 *>(&o.ss);
        return a->sin6_port == b->sin6_port &&
               std::memcmp(&a->sin6_addr, &b->sin6_addr, sizeof a->sin6_addr) == 0;
    }
    const auto *a = reinterpret_cast<const sockaddr_in *>(&ss);
    const auto *b = reinterpret_cast<const sockaddr_in *>(&o.ss);
    return len && a->sin_port == b->sin_port && a->sin_addr.s_addr == b->sin_addr.s_addr;
}

std::string NetAddr::text() const {
    char out[64];
    iax_addr_to_string(sa(), len, out, sizeof out);
    return out;
}

int bind_udp(in_addr_t addr, int port, std::string &err) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(addr);
    return bind_udp(net_addr(reinterpret_cast<sockaddr *>(&sa), sizeof sa), port, err);
}

int bind_udp(const NetAddr &addr, int port, std::string &err) {
    int fd = ::socket(addr.is_v6() ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        err = std::string("cannot open a UDP socket: ") + std::strerror(errno);
        return -1;
    }
    if (addr.is_v6()) {
        // On "::" both families (dual stack); IPv4 peers come as ::ffff:a.b.c.d.
        int only = 0;
        ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &only, sizeof only);
    }
    // A load run moves tens of thousands of datagrams a second; the
    // defaults would drop bursts. The kernel caps what it grants.
    for (int opt : {SO_RCVBUF, SO_SNDBUF}) {
        int size = kSocketBufferBytes;
        ::setsockopt(fd, SOL_SOCKET, opt, &size, sizeof size);
    }
    // The kernel's "port unreachable" reaches the library, which ends a call
    // to a closed port at once.
    const int on = 1;
    ::setsockopt(fd, IPPROTO_IP, IP_RECVERR, &on, sizeof on);
    if (addr.is_v6())
        ::setsockopt(fd, IPPROTO_IPV6, IPV6_RECVERR, &on, sizeof on);
    NetAddr at = addr;
    set_port(at, port);
    if (::bind(fd, at.sa(), at.len) != 0) {
        int e = errno;
        ::close(fd);
        std::string host = at.text();
        host = host.substr(0, host.rfind(':'));
        std::string where = !at.is_v6() && is_any(at) ? "" : " on " + host;
        err = e == EADDRINUSE ? "UDP port " + std::to_string(port) + where + " is already in use"
                              : "cannot bind UDP port " + std::to_string(port) + where + ": " +
                                    std::strerror(e);
        return -1;
    }
    return fd;
}

UdpTransport::~UdpTransport() {
    close();
}

bool UdpTransport::open(const std::string &address, int port, std::string &err) {
    NetAddr at;
    sockaddr_in v4{};
    sockaddr_in6 v6{};
    v4.sin_family = AF_INET;
    v6.sin6_family = AF_INET6;
    if (address.empty() || inet_pton(AF_INET, address.c_str(), &v4.sin_addr) == 1) {
        at = net_addr(reinterpret_cast<sockaddr *>(&v4), sizeof v4);
    } else if (inet_pton(AF_INET6, address.c_str(), &v6.sin6_addr) == 1) {
        at.len = sizeof v6; // kept as IPv6 even when v4-mapped: the socket's family
        std::memcpy(&at.ss, &v6, sizeof v6);
    } else {
        err = "'" + address + "' is not an IPv4 or IPv6 address";
        return false;
    }
    int fd = bind_udp(at, port, err);
    return fd >= 0 && adopt(fd, err);
}

bool UdpTransport::adopt(int fd, std::string &err) {
    close();
    sockaddr_storage sa{};
    socklen_t len = sizeof sa;
    if (::getsockname(fd, reinterpret_cast<sockaddr *>(&sa), &len) != 0) {
        err = std::string("cannot read the bound address: ") + std::strerror(errno);
        ::close(fd);
        return false;
    }
    fd_ = fd;
    ReceiveTrain::enable(fd_);
    bound_.len = len;
    std::memcpy(&bound_.ss, &sa, sizeof sa);
    port_ = ntohs(bound_.is_v6() ? reinterpret_cast<sockaddr_in6 *>(&sa)->sin6_port
                                 : reinterpret_cast<sockaddr_in *>(&sa)->sin_port);
    return true;
}

bool UdpTransport::capture_to(const std::string &path, std::string &err) {
    return pcap_.open(path, err);
}

bool UdpTransport::install(std::string &err) {
    if (fd_ < 0) {
        err = "no socket";
        return false;
    }
    g_transport = this;
    iax_set_networking(hook_sendto, hook_recvfrom);
    // The hooks take IPv6 addresses on an IPv6 socket: both families on
    // "::", IPv6 alone on one IPv6 address.
    const int families = !ipv6()          ? IAX_INIT_IPV4
                         : is_any(bound_) ? IAX_INIT_DUALSTACK
                                          : IAX_INIT_IPV6ONLY;
    if (iax_init_ex(port_, families) < 0) {
        err = std::string("cannot start the IAX library: ") + iax_errstr;
        return false;
    }
    return true;
}

NetAddr UdpTransport::local_address_for(const NetAddr &peer) {
    // The bound address when it is one address of the peer's family.
    if (!is_any(bound_) && bound_.is_v6() == peer.is_v6())
        return bound_;
    if (have_cache_ && cached_peer_.same(peer))
        return cached_local_;
    // Ask routing which source address it would use, with a scratch socket
    // that is connected but never sends.
    NetAddr local;
    int probe = ::socket(peer.is_v6() ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (probe >= 0) {
        NetAddr dst = peer;
        sockaddr_storage got{};
        socklen_t len = sizeof got;
        if (::connect(probe, dst.sa(), dst.len) == 0 &&
            ::getsockname(probe, reinterpret_cast<sockaddr *>(&got), &len) == 0)
            local = net_addr(reinterpret_cast<sockaddr *>(&got), len);
        ::close(probe);
    }
    if (!local.len) { // no route: the any address of the peer's family
        local.ss.ss_family = peer.is_v6() ? AF_INET6 : AF_INET;
        local.len = peer.len;
    }
    set_port(local, port_);
    cached_peer_ = peer;
    cached_local_ = local;
    have_cache_ = true;
    return local;
}

void UdpTransport::record(const NetAddr &src, const NetAddr &dst, const void *data, size_t len) {
    pcap_.write(src.sa(), src.len, dst.sa(), dst.len, static_cast<const uint8_t *>(data), len);
}

bool UdpTransport::sent_call_token_to(const NetAddr &peer) const {
    const size_t known = call_tokens_sent < kTokenPeers ? call_tokens_sent : kTokenPeers;
    for (size_t i = 0; i < known; ++i)
        if (token_peers_[i].same(peer))
            return true;
    return false;
}

void UdpTransport::note_call_token_sent(const NetAddr &peer) {
    token_peers_[token_peer_next_] = peer;
    token_peer_next_ = (token_peer_next_ + 1) % kTokenPeers;
    ++call_tokens_sent;
}

void UdpTransport::queue(const void *data, size_t len, const sockaddr *to, socklen_t tolen) {
    if (!send_.room(len))
        flush();
    send_.add(data, len, to, tolen);
}

void UdpTransport::flush() {
    if (fd_ < 0 || send_.empty())
        return;
    const int err = send_.flush(fd_, [this](const SentDatagram &d) {
        const NetAddr dst = net_addr(d.to, d.tolen);
        datagrams_sent++;
        media_datagrams_sent += is_media(d.data, d.len);
        if (is_call_token(d.data, d.len))
            note_call_token_sent(dst);
        if (capturing())
            record(local_address_for(dst), dst, d.data, d.len);
    });
    if (err)
        deferred_error_ = err;
}

ssize_t UdpTransport::receive(void *buf, size_t len, sockaddr_storage &from, socklen_t &fromlen) {
    if (deferred_error_ && !received_.pending()) {
        // An ICMP error the socket reported to a send: the library learns
        // of it, as it would have from a read, and drains the error queue.
        errno = deferred_error_;
        deferred_error_ = 0;
        return -1;
    }
    return received_.next(fd_, buf, len, from, fromlen);
}

void UdpTransport::close() {
    if (g_transport == this)
        g_transport = nullptr;
    flush();
    pcap_.close();
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = -1;
}

} // namespace iaxphone
