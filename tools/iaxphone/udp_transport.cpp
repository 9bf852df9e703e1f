/*
 * Carries the IAX library's traffic over a socket this program owns, counting and capturing
 * datagrams as they pass. A socket is bound, adopted by a transport, and then install points the
 * library at two hooks, which find the transport through a file-wide pointer. The hooks make the
 * real system call first and do their bookkeeping only if it succeeds. Order matters: adopting a
 * socket begins with close, which also ends a capture, so the capture is opened after the socket
 * and install comes once the socket is in place.
 */
#include "udp_transport.h"

#include <iaxkit/iaxkit.h>

#include <arpa/inet.h>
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

ssize_t hook_sendto(int, const void *buf, size_t len, int flags, const sockaddr *addr,
                    socklen_t addrlen) {
    // The descriptor the library passes is ignored; the transport's own socket is used. After
    // close this fails with EBADF, like a call on a closed descriptor.
    UdpTransport *t = g_transport;
    if (!t || t->fd() < 0) {
        errno = EBADF;
        return -1;
    }
    ssize_t n = ::sendto(t->fd(), buf, len, flags, addr, addrlen);
    // A failed send is neither counted nor captured, and its errno is left as it was for the
    // library to read.
    if (n >= 0 && addr && addrlen >= sizeof(sockaddr_in) && addr->sa_family == AF_INET) {
        sockaddr_in dst;
        std::memcpy(&dst, addr, sizeof dst);
        t->datagrams_sent++;
        if (is_call_token(buf, static_cast<size_t>(n)))
            t->note_call_token_sent(dst);
        t->record(t->local_address_for(dst), dst, buf, static_cast<size_t>(n));
    }
    return n;
}

ssize_t hook_recvfrom(int, void *buf, size_t len, int flags, sockaddr *addr, socklen_t *addrlen) {
    UdpTransport *t = g_transport;
    if (!t || t->fd() < 0) {
        errno = EBADF;
        return -1;
    }
    sockaddr_in src{};
    socklen_t srclen = sizeof src;
    // MSG_DONTWAIT keeps the library from blocking here: with nothing waiting the call returns -1
    // at once.
    ssize_t n = ::recvfrom(t->fd(), buf, len, flags | MSG_DONTWAIT,
                           reinterpret_cast<sockaddr *>(&src), &srclen);
    if (n < 0)
        return n;
    // Copies no more than the caller has room for, then reports the full length, as recvfrom
    // itself does.
    if (addr && addrlen) {
        socklen_t copy = *addrlen < srclen ? *addrlen : srclen;
        std::memcpy(addr, &src, copy);
        *addrlen = srclen;
    }
    t->datagrams_received++;
    t->call_tokens_received += is_call_token(buf, static_cast<size_t>(n));
    t->record(src, t->local_address_for(src), buf, static_cast<size_t>(n));
    return n;
}

} // namespace

int bind_udp(in_addr_t addr, int port, std::string &err) {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        err = std::string("cannot open a UDP socket: ") + std::strerror(errno);
        return -1;
    }
    // A load run moves tens of thousands of datagrams a second; the
    // defaults would drop bursts. The kernel caps what it grants.
    for (int opt : {SO_RCVBUF, SO_SNDBUF}) {
        int size = kSocketBufferBytes;
        ::setsockopt(fd, SOL_SOCKET, opt, &size, sizeof size);
    }
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    sa.sin_addr.s_addr = htonl(addr);
    if (::bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0) {
        // Saved at once, because the close that follows may change errno.
        int e = errno;
        ::close(fd);
        char ip[INET_ADDRSTRLEN] = "?";
        inet_ntop(AF_INET, &sa.sin_addr, ip, sizeof ip);
        std::string where = addr == INADDR_ANY ? "" : std::string(" on ") + ip;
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
    in_addr a{};
    a.s_addr = htonl(INADDR_ANY);
    if (!address.empty() && inet_pton(AF_INET, address.c_str(), &a) != 1) {
        err = "'" + address + "' is not an IPv4 address";
        return false;
    }
    // inet_pton gives network byte order while bind_udp takes host order and converts back, hence
    // the ntohl.
    int fd = bind_udp(ntohl(a.s_addr), port, err);
    return fd >= 0 && adopt(fd, err);
}

// Takes ownership of fd even on failure, when it is closed here, so the caller must not close it
// again. It must not be the descriptor already held, which the first step closes.
bool UdpTransport::adopt(int fd, std::string &err) {
    close();
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    if (::getsockname(fd, reinterpret_cast<sockaddr *>(&sa), &len) != 0) {
        err = std::string("cannot read the bound address: ") + std::strerror(errno);
        ::close(fd);
        return false;
    }
    fd_ = fd;
    // Read back from the kernel, so a socket bound to port 0 yields the port really assigned,
    // which install and the capture addresses need.
    port_ = ntohs(sa.sin_port);
    bound_addr_ = sa.sin_addr.s_addr;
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
    // Set before iax_init, so that a hook called during start-up finds the socket. If the start
    // fails, the pointer stays until close.
    g_transport = this;
    iax_set_networking(hook_sendto, hook_recvfrom);
    if (iax_init(port_) < 0) {
        err = std::string("cannot start the IAX library: ") + iax_errstr;
        return false;
    }
    return true;
}

sockaddr_in UdpTransport::local_address_for(const sockaddr_in &peer) {
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(static_cast<uint16_t>(port_));
    local.sin_addr.s_addr = bound_addr_;
    if (bound_addr_ != htonl(INADDR_ANY))
        return local;
    // One entry, keyed by address without the port, as routing goes by address. It spares a run of
    // datagrams with one peer two sockets' worth of system calls each time.
    if (have_cache_ && cached_peer_ == peer.sin_addr.s_addr)
        return cached_local_;
    // Ask routing which source address it would use, with a scratch socket
    // that is connected but never sends.
    int probe = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (probe >= 0) {
        sockaddr_in dst = peer;
        if (dst.sin_port == 0)
            dst.sin_port = htons(4569);
        sockaddr_in got{};
        socklen_t len = sizeof got;
        if (::connect(probe, reinterpret_cast<sockaddr *>(&dst), sizeof dst) == 0 &&
            ::getsockname(probe, reinterpret_cast<sockaddr *>(&got), &len) == 0)
            local.sin_addr = got.sin_addr;
        ::close(probe);
    }
    cached_peer_ = peer.sin_addr.s_addr;
    cached_local_ = local;
    have_cache_ = true;
    return local;
}

void UdpTransport::record(const sockaddr_in &src, const sockaddr_in &dst, const void *data,
                          size_t len) {
    pcap_.write(src, dst, static_cast<const uint8_t *>(data), len);
}

bool UdpTransport::sent_call_token_to(const sockaddr_in &peer) const {
    // Limits the search to slots that were filled: 3 after three sends, 64 after seventy.
    // Otherwise the zeroed slots would be compared too.
    const size_t known = call_tokens_sent < kTokenPeers ? call_tokens_sent : kTokenPeers;
    for (size_t i = 0; i < known; ++i)
        if (token_peers_[i].sin_addr.s_addr == peer.sin_addr.s_addr &&
            token_peers_[i].sin_port == peer.sin_port)
            return true;
    return false;
}

// A ring: after slot 63 the index returns to 0, so the 65th entry overwrites the oldest. A peer
// sent two tokens takes two slots.
void UdpTransport::note_call_token_sent(const sockaddr_in &peer) {
    token_peers_[token_peer_next_] = peer;
    token_peer_next_ = (token_peer_next_ + 1) % kTokenPeers;
    ++call_tokens_sent;
}

// Can be called repeatedly, and the destructor relies on that. The pointer is cleared only if it
// refers to this transport, so closing another one leaves the installed hooks working.
void UdpTransport::close() {
    if (g_transport == this)
        g_transport = nullptr;
    pcap_.close();
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = -1;
}

} // namespace iaxphone
