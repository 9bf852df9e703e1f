// Call tokens: made and checked with HMAC-SHA1 through OpenSSL's EVP MAC
// interface, under a key from OpenSSL's random generator.
#include "engine/call_token.h"

#include <cstdio>
#include <cstring>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include "engine/state.h"

namespace iax {
namespace {

constexpr std::size_t kSha1Bytes = 20;
constexpr std::size_t kMaxDigits = 20;

// HMAC-SHA1 over address (4 or 16 octets), port and the decimal seconds;
// false when OpenSSL could not compute it.
bool token_mac(const call_token_key &key, const engine_addr &peer, const char *digits,
               std::size_t ndigits, unsigned char (&mac)[kSha1Bytes]) {
    unsigned char message[16 + 2 + kMaxDigits];
    std::size_t n = 0;
    if (peer.is_v6()) {
        std::memcpy(message, peer.v6.sin6_addr.s6_addr, 16);
        n = 16;
    } else {
        std::memcpy(message, &peer.v4.sin_addr.s_addr, 4);
        n = 4;
    }
    const uint16_t port = peer.port();
    std::memcpy(message + n, &port, 2);
    std::memcpy(message + n + 2, digits, ndigits);
    size_t got = 0;
    const unsigned char *res =
        EVP_Q_mac(nullptr, "HMAC", nullptr, "SHA1", nullptr, key.bytes, sizeof key.bytes, message,
                  n + 2 + ndigits, mac, sizeof mac, &got);
    return res && got == kSha1Bytes;
}

} // namespace

std::size_t make_call_token(const call_token_key &key, const engine_addr &peer, int64_t now_sec,
                            unsigned char *out, std::size_t cap) {
    if (cap < kCallTokenMaxLength || now_sec < 0)
        return 0;
    char digits[kMaxDigits + 1];
    int n = std::snprintf(digits, sizeof digits, "%lld", static_cast<long long>(now_sec));
    if (n <= 0 || static_cast<std::size_t>(n) > kMaxDigits)
        return 0;
    unsigned char mac[kSha1Bytes];
    if (!token_mac(key, peer, digits, static_cast<std::size_t>(n), mac))
        return 0;
    static constexpr char kHex[] = "0123456789abcdef";
    std::size_t len = static_cast<std::size_t>(n);
    std::memcpy(out, digits, len);
    out[len++] = '?';
    for (unsigned char b : mac) {
        out[len++] = static_cast<unsigned char>(kHex[b >> 4]);
        out[len++] = static_cast<unsigned char>(kHex[b & 15]);
    }
    return len;
}

bool check_call_token(const call_token_key &key, const engine_addr &peer, int64_t now_sec,
                      const unsigned char *token, std::size_t len) {
    if (!token || len == 0 || len > kCallTokenMaxLength)
        return false;
    // The issue time, read strictly: digits only, no overflow. Anything the
    // digits cannot be regenerated from fails the comparison below.
    int64_t issued = 0;
    std::size_t i = 0;
    for (; i < len && i < kMaxDigits && token[i] >= '0' && token[i] <= '9'; ++i) {
        const int digit = token[i] - '0';
        if (issued > (INT64_MAX - digit) / 10)
            return false;
        issued = issued * 10 + digit;
    }
    if (i == 0 || i >= len || token[i] != '?')
        return false;
    if (issued > now_sec || now_sec - issued > kCallTokenLifetimeSec)
        return false;
    unsigned char expected[kCallTokenMaxLength];
    std::size_t n = make_call_token(key, peer, issued, expected, sizeof expected);
    return n == len && CRYPTO_memcmp(expected, token, len) == 0;
}

const call_token_key *library_call_token_key() {
    library_state &st = state();
    if (!st.calltoken_key_ready)
        st.calltoken_key_ready = RAND_bytes(st.calltoken_key.bytes,
                                            static_cast<int>(sizeof st.calltoken_key.bytes)) == 1;
    return st.calltoken_key_ready ? &st.calltoken_key : nullptr;
}

void set_library_call_token_key(const call_token_key &key) {
    state().calltoken_key = key;
    state().calltoken_key_ready = true;
}

} // namespace iax
