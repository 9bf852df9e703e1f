/*
 * Turns each UDP payload it is given into a complete IP packet in memory, with IPv4 or IPv6 and
 * UDP headers filled in and checksummed, and appends it to a libpcap dump file. The two build
 * functions need no open capture; the write overloads choose one by address family, build into the
 * shared packet_ buffer and pass it on through dump_packet. Until open succeeds, and again after
 * close, writes do nothing.
 */
#include "pcap_writer.h"

#include <pcap/pcap.h>
#include <sys/time.h>

#include <cstring>

namespace iaxphone {
namespace {

constexpr size_t kIpHeader = 20;
constexpr size_t kUdpHeader = 8;
// The IPv4 total length is a 16-bit field that counts both headers, which leaves 65535 - 20 - 8 =
// 65507 bytes.
constexpr size_t kMaxPayload = 65535 - kIpHeader - kUdpHeader;

void put16(uint8_t *p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v & 0xff);
}

// One's-complement sum of big-endian 16-bit words, as IPv4 and UDP use it.
uint32_t sum16(const uint8_t *p, size_t len, uint32_t sum) {
    for (size_t i = 0; i + 1 < len; i += 2)
        sum += static_cast<uint32_t>((p[i] << 8) | p[i + 1]);
    // An odd last byte counts as the high half of a word padded with zero, so only the last block
    // of a chained sum may have odd length.
    if (len & 1)
        sum += static_cast<uint32_t>(p[len - 1] << 8);
    return sum;
}

// Adds the carries back into the low 16 bits until none remain, then complements: 0x2ddf0 becomes
// 0xddf0 + 2 = 0xddf2, and the result is 0x220d.
uint16_t fold(uint32_t sum) {
    while (sum >> 16)
        sum = (sum & 0xffff) + (sum >> 16);
    return static_cast<uint16_t>(~sum & 0xffff);
}

} // namespace

void build_udp_packet(const sockaddr_in &src, const sockaddr_in &dst, const uint8_t *data,
                      size_t len, uint16_t ip_id, std::vector<uint8_t> &packet) {
    if (len > kMaxPayload)
        len = kMaxPayload;
    // Zero-filling matters beyond the unset fields: both checksums are computed over headers whose
    // checksum bytes must still be zero.
    packet.assign(kIpHeader + kUdpHeader + len, 0);
    uint8_t *ip = packet.data();
    uint8_t *udp = ip + kIpHeader;
    ip[0] = 0x45; // version 4, 5 words of header
    put16(ip + 2, static_cast<uint16_t>(packet.size()));
    put16(ip + 4, ip_id);
    put16(ip + 6, 0x4000); // don't fragment
    ip[8] = 64;            // TTL
    ip[9] = IPPROTO_UDP;
    std::memcpy(ip + 12, &src.sin_addr.s_addr, 4); // already network order
    std::memcpy(ip + 16, &dst.sin_addr.s_addr, 4);
    // Comes after every other IPv4 header field is set, since the sum covers all 20 bytes.
    put16(ip + 10, fold(sum16(ip, kIpHeader, 0)));

    std::memcpy(udp, &src.sin_port, 2);
    std::memcpy(udp + 2, &dst.sin_port, 2);
    put16(udp + 4, static_cast<uint16_t>(kUdpHeader + len));
    if (len)
        std::memcpy(udp + kUdpHeader, data, len);
    // Pseudo-header: addresses, protocol and UDP length.
    uint32_t sum = sum16(ip + 12, 8, 0) + IPPROTO_UDP + static_cast<uint32_t>(kUdpHeader + len);
    uint16_t check = fold(sum16(udp, kUdpHeader + len, sum));
    // In UDP over IPv4 a zero checksum means none was computed, so a computed zero is sent as
    // 0xffff, its equal in one's complement.
    put16(udp + 6, check == 0 ? 0xffff : check);
}

void build_udp6_packet(const sockaddr_in6 &src, const sockaddr_in6 &dst, const uint8_t *data,
                       size_t len, std::vector<uint8_t> &packet) {
    constexpr size_t kIp6Header = 40;
    // The IPv6 length field leaves out the 40-byte IP header, so only the UDP header is subtracted
    // here.
    if (len > 65535 - kUdpHeader)
        len = 65535 - kUdpHeader;
    packet.assign(kIp6Header + kUdpHeader + len, 0);
    uint8_t *ip = packet.data();
    uint8_t *udp = ip + kIp6Header;
    ip[0] = 0x60; // version 6, no traffic class or flow label
    put16(ip + 4, static_cast<uint16_t>(kUdpHeader + len));
    ip[6] = IPPROTO_UDP;
    ip[7] = 64; // hop limit
    std::memcpy(ip + 8, src.sin6_addr.s6_addr, 16);
    std::memcpy(ip + 24, dst.sin6_addr.s6_addr, 16);

    std::memcpy(udp, &src.sin6_port, 2);
    std::memcpy(udp + 2, &dst.sin6_port, 2);
    put16(udp + 4, static_cast<uint16_t>(kUdpHeader + len));
    if (len)
        std::memcpy(udp + kUdpHeader, data, len);
    // Pseudo-header: both addresses, the UDP length and the next header.
    uint32_t sum = sum16(ip + 8, 32, 0) + static_cast<uint32_t>(kUdpHeader + len) + IPPROTO_UDP;
    uint16_t check = fold(sum16(udp, kUdpHeader + len, sum));
    put16(udp + 6, check == 0 ? 0xffff : check); // mandatory over IPv6
}

bool PcapWriter::open(const std::string &path, std::string &err) {
    close();
    // This handle captures nothing; it only gives the dump file its link type and snapshot length.
    // DLT_RAW means each record starts at the IP header.
    pcap_ = pcap_open_dead(DLT_RAW, 65535);
    if (!pcap_) {
        err = "cannot start the capture for " + path;
        return false;
    }
    dumper_ = pcap_dump_open(pcap_, path.c_str());
    if (!dumper_) {
        // libpcap's text starts with the path itself: say it once.
        std::string why = pcap_geterr(pcap_);
        if (why.rfind(path + ": ", 0) == 0)
            why.erase(0, path.size() + 2);
        err = "cannot write capture file " + path + ": " + why;
        // The error text lives inside the handle, so it is closed only after why holds a copy.
        pcap_close(pcap_);
        pcap_ = nullptr;
        return false;
    }
    return true;
}

void PcapWriter::write(const sockaddr *src, socklen_t srclen, const sockaddr *dst, socklen_t dstlen,
                       const uint8_t *data, size_t len) {
    if (!dumper_ || !src || !dst || src->sa_family != dst->sa_family)
        return;
    if (src->sa_family == AF_INET6) {
        if (srclen < sizeof(sockaddr_in6) || dstlen < sizeof(sockaddr_in6))
            return;
        sockaddr_in6 s, d;
        // Copying into a typed local avoids reading the caller's generic address through a pointer
        // of another type.
        std::memcpy(&s, src, sizeof s);
        std::memcpy(&d, dst, sizeof d);
        build_udp6_packet(s, d, data, len, packet_);
        dump_packet();
        return;
    }
    if (srclen < sizeof(sockaddr_in) || dstlen < sizeof(sockaddr_in))
        return;
    sockaddr_in s, d;
    std::memcpy(&s, src, sizeof s);
    std::memcpy(&d, dst, sizeof d);
    write(s, d, data, len);
}

void PcapWriter::write(const sockaddr_in &src, const sockaddr_in &dst, const uint8_t *data,
                       size_t len) {
    if (!dumper_)
        return;
    // The identification goes up by one per IPv4 packet and wraps from 65535 to 0.
    build_udp_packet(src, dst, data, len, ip_id_++, packet_);
    dump_packet();
}

void PcapWriter::dump_packet() {
    pcap_pkthdr hdr{};
    gettimeofday(&hdr.ts, nullptr);
    hdr.caplen = hdr.len = static_cast<bpf_u_int32>(packet_.size());
    // pcap_dump has the signature of a capture callback, hence the dumper passed as u_char.
    pcap_dump(reinterpret_cast<u_char *>(dumper_), &hdr, packet_.data());
    ++packets_;
}

// Clearing both pointers makes a repeated call harmless, as when the destructor follows an
// explicit close. The packet count is kept.
void PcapWriter::close() {
    if (dumper_) {
        pcap_dump_flush(dumper_);
        pcap_dump_close(dumper_);
    }
    if (pcap_)
        pcap_close(pcap_);
    dumper_ = nullptr;
    pcap_ = nullptr;
}

} // namespace iaxphone
