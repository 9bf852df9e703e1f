// Call tokens: made and checked with HMAC-SHA1 under a key from OpenSSL's
// random generator. A server answers every NEW of a flood with one, so the
// MAC is the cost of that answer: the key's inner and outer pads are hashed
// once, and each token hashes only its own two blocks from copies of them
// (OpenSSL's one-shot MAC fetches, keys and frees a context each time, some
// seven times the work). The plain SHA-1 interface is the one that lets a
// hash state be copied as a value; OpenSSL 3 marks it deprecated, not gone.
#define OPENSSL_API_COMPAT 0x10100000L
#include "engine/call_token.h"

#include <algorithm>
#include <cstring>
#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include "engine/state.h"

namespace iax {
namespace {

constexpr std::size_t kSha1Bytes = 20;
// INT64_MAX has 19 digits, so every non-negative time fits; 20 digits, "?" and 40 hex digits give
// the 61 of kCallTokenMaxLength.
constexpr std::size_t kMaxDigits = 20;

// The hash states after the key's inner and outer pads, for the key they
// were made from (the library's key, or a test's).
struct hmac_pads {
    call_token_key key;
    SHA_CTX inner, outer;
    bool ready = false;
};

hmac_pads g_pads;

// The pads of `key`, made again only when the key changed.
const hmac_pads *pads_for(const call_token_key &key) {
    if (g_pads.ready && std::memcmp(g_pads.key.bytes, key.bytes, sizeof key.bytes) == 0)
        return &g_pads;
    static_assert(sizeof key.bytes <= SHA_CBLOCK, "a longer key would be hashed first");
    unsigned char inner[SHA_CBLOCK] = {}, outer[SHA_CBLOCK] = {};
    for (std::size_t i = 0; i < SHA_CBLOCK; ++i) {
        const unsigned char k = i < sizeof key.bytes ? key.bytes[i] : 0;
        inner[i] = static_cast<unsigned char>(k ^ 0x36);
        outer[i] = static_cast<unsigned char>(k ^ 0x5c);
    }
    g_pads.ready =
        SHA1_Init(&g_pads.inner) == 1 && SHA1_Update(&g_pads.inner, inner, sizeof inner) == 1 &&
        SHA1_Init(&g_pads.outer) == 1 && SHA1_Update(&g_pads.outer, outer, sizeof outer) == 1;
    OPENSSL_cleanse(inner, sizeof inner);
    OPENSSL_cleanse(outer, sizeof outer);
    g_pads.key = key;
    return g_pads.ready ? &g_pads : nullptr;
}

// HMAC-SHA1 over address (4 or 16 octets), port and the decimal seconds;
// false when OpenSSL could not compute it.
bool token_mac(const call_token_key &key, const engine_addr &peer, const char *digits,
               std::size_t ndigits, unsigned char (&mac)[kSha1Bytes]) {
    const hmac_pads *pads = pads_for(key);
    if (!pads)
        return false;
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
    unsigned char inner_digest[kSha1Bytes];
    SHA_CTX h = pads->inner;
    bool ok = SHA1_Update(&h, message, n + 2 + ndigits) == 1 && SHA1_Final(inner_digest, &h) == 1;
    h = pads->outer;
    // What the copy holds after its final step is the MAC itself.
    return ok && SHA1_Update(&h, inner_digest, sizeof inner_digest) == 1 &&
           SHA1_Final(mac, &h) == 1;
}

} // namespace

std::size_t make_call_token(const call_token_key &key, const engine_addr &peer, int64_t now_sec,
                            unsigned char *out, std::size_t cap) {
    if (cap < kCallTokenMaxLength || now_sec < 0)
        return 0;
    // Written by hand: snprintf's format machinery cost a third of the MAC
    // (and std::to_chars would export its digit table from the library).
    char digits[kMaxDigits];
    std::size_t n = 0;
    for (int64_t v = now_sec; n == 0 || v > 0; v /= 10)
        digits[n++] = static_cast<char>('0' + v % 10);
    std::reverse(digits, digits + n);
    unsigned char mac[kSha1Bytes];
    if (!token_mac(key, peer, digits, n, mac))
        return 0;
    static constexpr char kHex[] = "0123456789abcdef";
    std::size_t len = n;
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
    // A failed draw leaves the flag false, so the next call tries again.
    if (!st.calltoken_key_ready)
        st.calltoken_key_ready = RAND_bytes(st.calltoken_key.bytes,
                                            static_cast<int>(sizeof st.calltoken_key.bytes)) == 1;
    return st.calltoken_key_ready ? &st.calltoken_key : nullptr;
}

void set_library_call_token_key(const call_token_key &key) {
    // Tokens made under the previous key stop matching from here on.
    state().calltoken_key = key;
    state().calltoken_key_ready = true;
}

} // namespace iax
