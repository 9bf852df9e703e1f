// A capture of every datagram iaxphone sends and receives, written through
// libpcap as raw IP packets with synthesised IPv4 (or IPv6) and UDP
// headers, so that Wireshark and tshark decode the IAX2 inside directly.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

typedef struct pcap pcap_t;
typedef struct pcap_dumper pcap_dumper_t;

namespace iaxphone {

class PcapWriter {
  public:
    PcapWriter() = default;
    PcapWriter(const PcapWriter &) = delete;
    PcapWriter &operator=(const PcapWriter &) = delete;
    ~PcapWriter() { close(); }

    bool open(const std::string &path, std::string &err);
    bool is_open() const { return dumper_ != nullptr; }
    // Writes one UDP datagram from src to dst, stamped with the current time.
    void write(const sockaddr_in &src, const sockaddr_in &dst, const uint8_t *data, size_t len);
    // The same for addresses of either family (both the same family: an
    // IPv6 packet for IPv6, else IPv4); a pair of two families is skipped.
    void write(const sockaddr *src, socklen_t srclen, const sockaddr *dst, socklen_t dstlen,
               const uint8_t *data, size_t len);
    void close();
    uint64_t packets() const { return packets_; }

  private:
    void dump_packet(); // packet_, stamped with the current time
    pcap_t *pcap_ = nullptr;
    pcap_dumper_t *dumper_ = nullptr;
    std::vector<uint8_t> packet_;
    uint16_t ip_id_ = 0;
    uint64_t packets_ = 0;
};

// Builds the IPv4 + UDP packet around a payload (exposed for tests).
void build_udp_packet(const sockaddr_in &src, const sockaddr_in &dst, const uint8_t *data,
                      size_t len, uint16_t ip_id, std::vector<uint8_t> &packet);
// Builds the IPv6 + UDP packet around a payload.
void build_udp6_packet(const sockaddr_in6 &src, const sockaddr_in6 &dst, const uint8_t *data,
                       size_t len, std::vector<uint8_t> &packet);

} // namespace iaxphone
