// iaxphone's own UDP socket, handed to the library through its network hooks.
//
// iaxphone runs the library in hook mode: it opens and binds the socket itself
// and installs send and receive functions that call the real sendto/recvfrom
// on it and copy every datagram into the --pcap capture. Owning the socket
// gives a clear error for a port in use (the library's own start-up would
// silently fall back to another port), lets iaxphone wait on the descriptor
// with poll, and puts both directions in the capture at one place.
#pragma once

#include "pcap_writer.h"

#include <netinet/in.h>

#include <array>
#include <string>

namespace iaxphone {

class UdpTransport {
  public:
    UdpTransport() = default;
    UdpTransport(const UdpTransport &) = delete;
    UdpTransport &operator=(const UdpTransport &) = delete;
    ~UdpTransport();

    // Binds to `port` (0: any free port) on `address`, a dotted IPv4
    // address (empty: every local address), or adopts an already bound
    // socket.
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
    // CALLTOKEN frames: a server's demands received, or ours sent as answerer.
    uint64_t call_tokens_sent = 0, call_tokens_received = 0;
    // True when a CALLTOKEN went to `peer` lately (the last kTokenPeers sent).
    bool sent_call_token_to(const sockaddr_in &peer) const;
    void note_call_token_sent(const sockaddr_in &peer);

    // The local address that sends to `peer` (the bound address when it is
    // specific, else the one routing picks), for the capture.
    sockaddr_in local_address_for(const sockaddr_in &peer);

    void record(const sockaddr_in &src, const sockaddr_in &dst, const void *data, size_t len);

  private:
    int fd_ = -1;
    int port_ = 0;
    in_addr_t bound_addr_ = 0;
    in_addr_t cached_peer_ = 0;
    sockaddr_in cached_local_{};
    bool have_cache_ = false;
    PcapWriter pcap_;
    static constexpr size_t kTokenPeers = 64;
    std::array<sockaddr_in, kTokenPeers> token_peers_{};
    size_t token_peer_next_ = 0;
};

// Binds a UDP socket on `addr`:`port` (host byte order; port 0: any free
// port), with socket buffers large enough for many calls. Returns the
// descriptor or -1 with err set.
int bind_udp(in_addr_t addr, int port, std::string &err);

} // namespace iaxphone
