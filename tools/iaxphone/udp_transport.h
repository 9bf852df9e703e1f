// iaxphone's own UDP socket, handed to the library through its network hooks.
//
// iaxphone runs the library in hook mode: it opens and binds the socket itself
// and installs send and receive functions that move the library's datagrams
// on it (in trains, see datagram_batch.h) and copy every datagram into the
// --pcap capture. Owning the socket
// gives a clear error for a port in use (the library's own start-up would
// silently fall back to another port), lets iaxphone wait on the descriptor
// with poll, and puts both directions in the capture at one place.
#pragma once

#include "datagram_batch.h"
#include "pcap_writer.h"

#include <iaxkit/iaxkit.h>

#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <string>

namespace iaxphone {

// An address of either family. An IPv4 peer that reaches a dual-stack
// socket (as ::ffff:a.b.c.d) is kept in its IPv4 form, as the library
// keeps it.
struct NetAddr {
    sockaddr_storage ss{};
    socklen_t len = 0;
    const sockaddr *sa() const { return reinterpret_cast<const sockaddr *>(&ss); }
    bool is_v6() const { return ss.ss_family == AF_INET6; }
    // Same host and port.
    bool same(const NetAddr &o) const;
    // 1.2.3.4:4569 or [::1]:4569.
    std::string text() const;
};
NetAddr net_addr(const sockaddr *sa, socklen_t len);
// The peer of a session, in either family.
NetAddr peer_of(iax_session *s);

class UdpTransport {
  public:
    UdpTransport() = default;
    UdpTransport(const UdpTransport &) = delete;
    UdpTransport &operator=(const UdpTransport &) = delete;
    ~UdpTransport();

    // Binds to `port` (0: any free port) on `address`, an IPv4 or IPv6
    // address (empty: every local IPv4 address; "::": every address of
    // both families, dual stack), or adopts an already bound socket.
    bool open(const std::string &address, int port, std::string &err);
    bool adopt(int fd, std::string &err);
    bool capture_to(const std::string &path, std::string &err);
    // Installs this transport's hooks and starts the library in hook mode.
    // Only one transport per process can be installed.
    bool install(std::string &err);

    int fd() const { return fd_; }
    int port() const { return port_; }
    void close();

    // Datagrams and bytes moved (both include every frame, not only voice).
    uint64_t datagrams_sent = 0, datagrams_received = 0;
    // Of those sent, the media ones (mini and trunk frames), not signalling.
    uint64_t media_datagrams_sent = 0;
    // CALLTOKEN frames: a server's demands received, or ours sent as answerer.
    uint64_t call_tokens_sent = 0, call_tokens_received = 0;
    // True when a CALLTOKEN went to `peer` lately (the last kTokenPeers sent).
    bool sent_call_token_to(const NetAddr &peer) const;
    void note_call_token_sent(const NetAddr &peer);

    // The local address that sends to `peer` (the bound address when it is
    // specific, else the one routing picks), for the capture.
    NetAddr local_address_for(const NetAddr &peer);

    void record(const NetAddr &src, const NetAddr &dst, const void *data, size_t len);
    bool capturing() const { return pcap_.is_open(); }

    // What the library sends waits in a queue until flush(), which sends it
    // in as few system calls (and trains) as it can: call it before every
    // wait on the socket. A full queue is sent at once.
    void queue(const void *data, size_t len, const sockaddr *to, socklen_t tolen);
    void flush();
    // The next datagram for the library (non-blocking, as recvfrom).
    ssize_t receive(void *buf, size_t len, sockaddr_storage &from, socklen_t &fromlen);
    // Datagrams were read from the socket but not yet handed to the
    // library: a wait must not block.
    bool pending() const { return received_.pending() || deferred_error_ != 0; }
    // sendmmsg calls made, for the figures of a benchmark.
    uint64_t send_calls() const { return send_.send_calls(); }

    // The socket is an IPv6 one (a peer of either family on "::").
    bool ipv6() const { return bound_.is_v6(); }

  private:
    int fd_ = -1;
    int port_ = 0;
    NetAddr bound_;
    NetAddr cached_peer_;
    NetAddr cached_local_;
    bool have_cache_ = false;
    PcapWriter pcap_;
    SendQueue send_;
    ReceiveTrain received_;
    int deferred_error_ = 0; // an ICMP error a send was told of, for the next read
    static constexpr size_t kTokenPeers = 64;
    std::array<NetAddr, kTokenPeers> token_peers_{};
    size_t token_peer_next_ = 0;
};

// Binds a UDP socket on `addr`:`port` (host byte order; port 0: any free
// port), with socket buffers large enough for many calls. Returns the
// descriptor or -1 with err set.
int bind_udp(in_addr_t addr, int port, std::string &err);
// The same for an address of either family; an IPv6 socket on "::" takes
// IPv4 peers too (dual stack).
int bind_udp(const NetAddr &addr, int port, std::string &err);

} // namespace iaxphone
