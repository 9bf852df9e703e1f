// Fuzz target: the call-token check on arbitrary bytes, under a fixed key.
// A check must never read past the token, must refuse whatever is not
// exactly a token the same key gave to the same address and port within its
// lifetime, and must accept such a token.
//
// Input: [seconds offset] [address byte] then the token's bytes.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include <arpa/inet.h>

#include "engine/call_token.h"

namespace {

constexpr int64_t kNow = 1'700'000'000;

const iax::call_token_key &fixed_key() {
    static const iax::call_token_key key = [] {
        iax::call_token_key k{};
        for (std::size_t i = 0; i < sizeof k.bytes; ++i)
            k.bytes[i] = static_cast<unsigned char>(i * 7 + 1);
        return k;
    }();
    return key;
}

// IPv4 for even bytes, IPv6 for odd ones.
iax::engine_addr peer_of(uint8_t b) {
    const uint16_t port = htons(static_cast<uint16_t>(4569 + ((b >> 1) & 3)));
    if (b & 1) {
        sockaddr_in6 a{};
        a.sin6_family = AF_INET6;
        a.sin6_port = port;
        a.sin6_addr.s6_addr[0] = 0x20;
        a.sin6_addr.s6_addr[1] = 0x01;
        a.sin6_addr.s6_addr[2] = 0x0d;
        a.sin6_addr.s6_addr[3] = 0xb8;
        a.sin6_addr.s6_addr[15] = static_cast<uint8_t>(b >> 3);
        return iax::engine_addr_of(a);
    }
    return iax::engine_addr_v4(htonl(0xc0000200u | (b >> 3)), port);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 2)
        return 0;
    const int64_t now = kNow + (data[0] % 16);
    const iax::engine_addr peer = peer_of(data[1]);
    const size_t len = size - 2;
    // Exactly the token's bytes, so a sanitizer sees any overrun.
    auto *token = static_cast<unsigned char *>(std::malloc(len ? len : 1));
    if (len)
        std::memcpy(token, data + 2, len);
    const bool ok = iax::check_call_token(fixed_key(), peer, now, token, len);

    // The only tokens that pass are the ones made here for this peer within
    // the lifetime.
    bool made = false;
    for (int64_t age = 0; age <= iax::kCallTokenLifetimeSec && !made; ++age) {
        unsigned char expected[iax::kCallTokenMaxLength];
        const size_t n =
            iax::make_call_token(fixed_key(), peer, now - age, expected, sizeof expected);
        if (n == 0)
            std::abort();
        made = n == len && std::memcmp(expected, token, len) == 0;
        // A fresh token always passes, and no other peer may use it.
        if (!iax::check_call_token(fixed_key(), peer, now, expected, n))
            std::abort();
        if (iax::check_call_token(fixed_key(), peer_of(static_cast<uint8_t>(data[1] ^ 1)), now,
                                  expected, n))
            std::abort();
    }
    if (ok != made)
        std::abort();
    std::free(token);
    return 0;
}
