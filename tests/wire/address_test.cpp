// Socket addresses on the wire (the APPARENT ADDR element in both forms)
// and in text.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cstring>
#include <string>
#include <vector>

#include "support/fake_network.h"
#include "wire/address.h"
#include "wire/ie_table.h"

namespace {

using Bytes = std::vector<uint8_t>;
using iaxtest::make_addr;

// The struct starts zeroed, so the flow field stays 0 unless a test sets it. The port is taken in
// host order and stored in network order. ip must be a valid IPv6 literal, because the result of
// inet_pton is not looked at here.
sockaddr_in6 v6(const char *ip, uint16_t port, uint32_t scope = 0) {
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(port);
    a.sin6_scope_id = scope;
    inet_pton(AF_INET6, ip, &a.sin6_addr);
    return a;
}

// Passes the exact size of the socket address, so family and length agree, and returns just the
// octets the encoder reports. A refusal (0) comes back as an empty vector.
template <typename A>
Bytes encode(const A &a) {
    // Sized for the longer IPv6 form, which also holds the 16 octets of the IPv4 form.
    uint8_t out[iax::kApparentAddrV6];
    // A non-zero fill makes a padding octet the encoder forgot to write show up as 0xaa where the
    // tests expect 0.
    std::memset(out, 0xaa, sizeof out);
    const std::size_t n =
        iax::encode_apparent_addr(reinterpret_cast<const sockaddr *>(&a), sizeof a, out);
    return Bytes(out, out + n);
}

// The IPv4 form carries the family as it lies in host memory, so the expected octets are read from
// memory too instead of being fixed. On a little-endian host the pair is 2, 0.
uint8_t host_family_lo() {
    const uint16_t f = AF_INET;
    uint8_t b[2];
    std::memcpy(b, &f, 2);
    return b[0];
}
uint8_t host_family_hi() {
    const uint16_t f = AF_INET;
    uint8_t b[2];
    std::memcpy(b, &f, 2);
    return b[1];
}

TEST(ApparentAddr, EncodesBothFormsByteForByte) {
    EXPECT_EQ(encode(make_addr("192.0.2.10", 4569)),
              (Bytes{host_family_lo(), host_family_hi(), 0x11, 0xd9, 192, 0, 2, 10, 0, 0, 0, 0, 0,
                     0, 0, 0}));
    // Family 10 little-endian, port big-endian, flow 0, address, scope 0
    // (a scope means nothing on the peer's host).
    EXPECT_EQ(encode(v6("2001:db8::1", 4570, 7)),
              (Bytes{10, 0, 0x11, 0xda, 0, 0, 0, 0, 0x20, 0x01, 0x0d, 0xb8, 0, 0,
                     0,  0, 0,    0,    0, 0, 0, 0, 0,    1,    0,    0,    0, 0}));
    // The mapped address goes in as a 28-byte sockaddr_in6 but must come out as 16 octets, with
    // the last four address octets in the IPv4 place.
    EXPECT_EQ(encode(v6("::ffff:192.0.2.10", 4569)), encode(make_addr("192.0.2.10", 4569)))
        << "a v4-mapped address takes the IPv4 form";
    // The family says IPv6 but the length given is only 16, too short for a sockaddr_in6, so the
    // encoder must refuse instead of reading on.
    sockaddr_in6 short_v6 = v6("::1", 1);
    uint8_t out[28];
    EXPECT_EQ(iax::encode_apparent_addr(reinterpret_cast<const sockaddr *>(&short_v6), 16, out),
              0u);
    EXPECT_EQ(iax::encode_apparent_addr(nullptr, 16, out), 0u);
}

// Length alone picks the form: 16 octets for IPv4, 28 for IPv6. Family octets of either byte order
// are accepted, and the lengths next to the two valid ones are refused.
TEST(ApparentAddr, DecodesByLengthWhateverTheFamilyOctetsSay) {
    struct Case {
        Bytes data;
        std::string text; // empty: refused
    } cases[] = {
        {{2, 0, 0x11, 0xd9, 10, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0}, "10.0.0.1:4569"},
        {{0, 2, 0x11, 0xd9, 10, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0}, "10.0.0.1:4569"},
        {{10, 0, 0x11, 0xda, 0, 0, 0, 0, 0x20, 0x01, 0x0d, 0xb8, 0, 0,
          0,  0, 0,    0,    0, 0, 0, 0, 0,    1,    0,    0,    0, 0},
         "[2001:db8::1]:4570"},
        {{0, 10, 0x11, 0xda, 1, 2, 3, 4, 0, 0, 0, 0, 0, 0,
          0, 0,  0,    0,    0, 0, 0, 0, 0, 1, 9, 9, 9, 9},
         "[::1]:4570"},
        {{10, 0, 0x11, 0xd9, 0,    0,    0,   0, 0, 0, 0, 0, 0, 0,
          0,  0, 0,    0,    0xff, 0xff, 127, 0, 0, 1, 0, 0, 0, 0},
         "127.0.0.1:4569"},
        {Bytes(0), ""},
        {Bytes(15), ""},
        {Bytes(17), ""},
        {Bytes(27), ""},
        {Bytes(29), ""},
    };
    for (const Case &c : cases) {
        // The largest output form is used for both families. Its 0x55 fill exposes a field the
        // decoder leaves unset, for instance a scope, which would then print as a suffix in the
        // text.
        sockaddr_in6 out;
        std::memset(&out, 0x55, sizeof out);
        const socklen_t n = iax::decode_apparent_addr(
            c.data.data(), c.data.size(), reinterpret_cast<sockaddr *>(&out), sizeof out);
        // A refused element has no address to print, so the loop goes on before the text check.
        if (c.text.empty()) {
            EXPECT_EQ(n, 0u) << c.data.size() << " octets";
            continue;
        }
        char text[iax::kAddrTextSize];
        iax::format_addr(reinterpret_cast<sockaddr *>(&out), n, text, sizeof text);
        EXPECT_EQ(text, c.text) << c.data.size() << " octets";
        EXPECT_EQ(n, c.text[0] == '[' ? sizeof(sockaddr_in6) : sizeof(sockaddr_in));
    }
    // No room for the address: refused, not cut.
    Bytes v6data(28, 0);
    // The address begins at octet 8, so octet 23 is its last one and the element holds ::1. It is
    // not a mapped address, so it needs a full sockaddr_in6 and cannot fit in small.
    v6data[23] = 1;
    sockaddr_in small;
    EXPECT_EQ(iax::decode_apparent_addr(v6data.data(), v6data.size(),
                                        reinterpret_cast<sockaddr *>(&small), sizeof small),
              0u);
}

TEST(ApparentAddr, TheParserKeepsThePublicFieldToTheIpv4Form) {
    Bytes v6el = {IAX_IE_APPARENT_ADDR, 28};
    Bytes body = encode(v6("::1", 4569));
    v6el.insert(v6el.end(), body.begin(), body.end());
    iax_ies ies;
    iax::ie_extras extras;
    // The parser works inside the buffer and hands out pointers into it, so buf has to stay alive
    // and unchanged until the checks are done.
    Bytes buf = v6el;
    ASSERT_EQ(iax::parse_ies(&ies, buf.data(), static_cast<int>(buf.size()), &extras), 0);
    // The public field stays null for 28 octets, so a reader that copies 16 bytes from it never
    // meets an IPv6 address. The extras carry the address with its length.
    EXPECT_EQ(ies.apparent_address, nullptr);
    ASSERT_NE(extras.address, nullptr);
    EXPECT_EQ(extras.address_len, 28);

    Bytes v4el = {IAX_IE_APPARENT_ADDR, 16};
    body = encode(make_addr("10.0.0.1", 4569));
    v4el.insert(v4el.end(), body.begin(), body.end());
    buf = v4el;
    ASSERT_EQ(iax::parse_ies(&ies, buf.data(), static_cast<int>(buf.size()), &extras), 0);
    // Both pointers name the same data, two bytes in, just after the element number and the
    // length.
    EXPECT_EQ(ies.apparent_address, buf.data() + 2);
    EXPECT_EQ(extras.address, buf.data() + 2);
    EXPECT_EQ(extras.address_len, 16);
}

TEST(AddressText, PrintsBothFamiliesAndCutsSafely) {
    char out[iax::kAddrTextSize];
    sockaddr_in a4 = make_addr("1.2.3.4", 4569);
    sockaddr_in6 a6 = v6("::1", 4569);
    sockaddr_in6 scoped = v6("fe80::1", 4569, 3);
    // The result counts characters without the terminator: 7 for the address, 1 for the colon and
    // 4 for the port make 12.
    EXPECT_EQ(iax::format_addr(reinterpret_cast<sockaddr *>(&a4), sizeof a4, out, sizeof out), 12);
    EXPECT_STREQ(out, "1.2.3.4:4569");
    iax::format_addr(reinterpret_cast<sockaddr *>(&a6), sizeof a6, out, sizeof out);
    EXPECT_STREQ(out, "[::1]:4569");
    // A non-zero scope is printed as a numeric suffix inside the brackets; a zero one, as in a6,
    // is left out.
    iax::format_addr(reinterpret_cast<sockaddr *>(&scoped), sizeof scoped, out, sizeof out);
    EXPECT_STREQ(out, "[fe80::1%3]:4569");
    // Even on refusal the buffer gets a printable text, so a caller that logs it without looking
    // at the result does not print stale data.
    EXPECT_EQ(iax::format_addr(reinterpret_cast<sockaddr *>(&a6), 16, out, sizeof out), -1)
        << "an IPv6 family with an IPv4 length";
    EXPECT_STREQ(out, "?");
    // Six bytes hold five characters and the terminator. The result is the 5 characters stored,
    // not the 12 the full text would need.
    char small[6];
    EXPECT_EQ(iax::format_addr(reinterpret_cast<sockaddr *>(&a4), sizeof a4, small, sizeof small),
              5);
    EXPECT_STREQ(small, "1.2.3");
}

} // namespace
