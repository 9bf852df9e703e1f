// Call tokens as a pure function of key, address, port and time.
#include <gtest/gtest.h>

#include <cstring>
#include <openssl/evp.h>
#include <random>
#include <string>

#include "engine/call_token.h"
#include "support/fake_network.h"

namespace {

using iax::call_token_key;
using iax::check_call_token;
using iax::make_call_token;

// Ten digits long, and the slicing in the malformed cases counts on that: in a token for this
// time, index 9 is the last digit, 10 the question mark and 11 the first MAC digit. The literal
// MAC below also holds for this value only.
constexpr int64_t kT = 1735000000;

call_token_key counting_key() {
    call_token_key k;
    for (int i = 0; i < 32; ++i)
        k.bytes[i] = static_cast<unsigned char>(i);
    return k;
}

// make_call_token returns the length written, or 0 when it refuses, so a refusal shows up here as
// an empty string.
std::string token_for(const call_token_key &key, const iax::engine_addr &peer, int64_t t) {
    unsigned char buf[iax::kCallTokenMaxLength];
    std::size_t n = make_call_token(key, peer, t, buf, sizeof buf);
    return std::string(buf, buf + n);
}

// The length goes along explicitly, so a token full of NUL bytes reaches the check at its full
// size.
bool valid(const call_token_key &key, const iax::engine_addr &peer, int64_t now,
           const std::string &t) {
    return check_call_token(key, peer, now, reinterpret_cast<const unsigned char *>(t.data()),
                            t.size());
}

class CallToken : public ::testing::Test {
  protected:
    call_token_key key = counting_key();
    iax::engine_addr peer = iax::engine_addr_of(iaxtest::make_addr("192.0.2.7", 4569));
};

// HMAC-SHA1 over the 4 address bytes, the 2 port bytes (both as on the wire)
// and the decimal seconds, computed independently of the library.
TEST_F(CallToken, IsTheSecondsAQuestionMarkAndTheHexMac) {
    EXPECT_EQ(token_for(key, peer, kT), "1735000000?5505400edd42c7bdc709cc032a5e8015ac72085d");
}

// The same MAC as OpenSSL's own HMAC for any key, address, port and time,
// the keys changing between tokens and coming back.
TEST_F(CallToken, MacIsOpenSslsHmacSha1UnderEveryKey) {
    // A fixed seed repeats the same sequence each run, so the round number printed on failure
    // identifies the failing input.
    std::mt19937 rng(5);
    call_token_key keys[3];
    for (call_token_key &k : keys)
        for (unsigned char &b : k.bytes)
            b = static_cast<unsigned char>(rng());
    for (int i = 0; i < 300; ++i) {
        const call_token_key &k = keys[rng() % 3];
        // IPv4 and IPv6 peers in turn: 4 or 16 address octets, then the port.
        unsigned char message[16 + 2 + 20];
        std::size_t n = i % 2 ? 16 : 4;
        for (std::size_t j = 0; j < n + 2; ++j)
            message[j] = static_cast<unsigned char>(rng());
        iax::engine_addr p;
        if (n == 4) {
            sockaddr_in a{};
            a.sin_family = AF_INET;
            std::memcpy(&a.sin_addr.s_addr, message, 4);
            // Copied without htons: the random bytes already stand in wire order, the order the
            // MAC takes them in.
            std::memcpy(&a.sin_port, message + 4, 2);
            p = iax::engine_addr_of(a);
        } else {
            // Has to come before the address is copied out, or the MAC input and the peer would
            // differ in their first octet.
            message[0] = 0x20; // never a v4-mapped address
            sockaddr_in6 a{};
            a.sin6_family = AF_INET6;
            std::memcpy(a.sin6_addr.s6_addr, message, 16);
            std::memcpy(&a.sin6_port, message + 16, 2);
            p = iax::engine_addr_of(a);
        }
        // At most ten digits, within the 20 bytes kept for them, and often past the 32-bit signed
        // range.
        const int64_t t = static_cast<int64_t>(rng() % 4000000000u);
        const std::string digits = std::to_string(t);
        std::memcpy(message + n + 2, digits.data(), digits.size());
        unsigned char mac[20];
        size_t got = 0;
        ASSERT_NE(EVP_Q_mac(nullptr, "HMAC", nullptr, "SHA1", nullptr, k.bytes, sizeof k.bytes,
                            message, n + 2 + digits.size(), mac, sizeof mac, &got),
                  nullptr);
        std::string expected = digits + "?";
        for (unsigned char b : mac) {
            static constexpr char kHex[] = "0123456789abcdef";
            // High nibble first, in lowercase: 0xa7 becomes "a7".
            expected += kHex[b >> 4];
            expected += kHex[b & 15];
        }
        ASSERT_EQ(token_for(k, p, t), expected) << i;
    }
}

TEST_F(CallToken, IsAcceptedForTenSecondsFromItsAddressAndPortOnly) {
    const std::string t = token_for(key, peer, kT);
    EXPECT_TRUE(valid(key, peer, kT, t));
    // The limit is inclusive: a token exactly as old as the lifetime passes, one second more and
    // it is stale.
    EXPECT_TRUE(valid(key, peer, kT + iax::kCallTokenLifetimeSec, t));
    EXPECT_FALSE(valid(key, peer, kT + iax::kCallTokenLifetimeSec + 1, t)) << "stale";
    EXPECT_FALSE(valid(key, peer, kT - 1, t)) << "issued in the future";
    EXPECT_FALSE(valid(key, iax::engine_addr_of(iaxtest::make_addr("192.0.2.7", 4570)), kT, t))
        << "other port";
    EXPECT_FALSE(valid(key, iax::engine_addr_of(iaxtest::make_addr("192.0.2.8", 4569)), kT, t))
        << "other address";
    call_token_key other = key;
    // Turns 31 into 30 in the last byte, so a MAC that ignored the end of the key would be
    // noticed.
    other.bytes[31] ^= 1;
    EXPECT_FALSE(valid(other, peer, kT, t)) << "other key";
}

TEST_F(CallToken, ForgedAndMalformedTokensAreRefused) {
    const std::string good = token_for(key, peer, kT);
    std::string later_time = good;
    later_time[9] = '1'; // claims to be one second younger, under the old MAC
    std::string bad_mac = good;
    // Picks a digit sure to differ from the one there, here 'd' to '0'.
    bad_mac.back() = bad_mac.back() == '0' ? '1' : '0';
    std::string upper = good;
    for (char &c : upper)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // The runs of 20 and 21 nines both exceed INT64_MAX, which has 19 digits, so neither may wrap
    // into an acceptable time. The cuts at 10 and 11 leave the seconds alone and the MAC alone.
    const std::string cases[] = {
        "",
        "?",
        good.substr(0, good.size() - 1),
        good + "0",
        later_time,
        bad_mac,
        upper,
        "0" + good, // same time, not as we write it
        "+" + good,
        good.substr(0, 10),
        good.substr(11),
        std::string(good.size(), '\0'),
        "99999999999999999999?" + good.substr(11),
        "999999999999999999999?" + good.substr(11),
    };
    for (const std::string &c : cases)
        EXPECT_FALSE(valid(key, peer, kT, c)) << c;
    EXPECT_FALSE(check_call_token(key, peer, kT, nullptr, 5));
}

TEST_F(CallToken, FitsItsBoundForAnyTime) {
    unsigned char buf[iax::kCallTokenMaxLength];
    // This token needs only 51 bytes (10 + 1 + 40) and would fit, yet it is refused: the caller
    // must offer the full bound whatever the time.
    EXPECT_EQ(make_call_token(key, peer, kT, buf, sizeof buf - 1), 0u) << "room checked";
    EXPECT_EQ(make_call_token(key, peer, -1, buf, sizeof buf), 0u);
    const std::string widest = token_for(key, peer, INT64_MAX);
    EXPECT_EQ(widest.size(), 19 + 1 + 40u);
    // Adding the lifetime to this issue time would overflow, so the age has to be worked out
    // without that sum.
    EXPECT_TRUE(valid(key, peer, INT64_MAX, widest));
    // Zero is a real time, written as the single digit "0", though a leading zero is refused
    // elsewhere.
    EXPECT_TRUE(valid(key, peer, 5, token_for(key, peer, 0)));
}

} // namespace
