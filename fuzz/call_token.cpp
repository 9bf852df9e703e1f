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

sockaddr_in peer_of(uint8_t b) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(4569 + (b & 3)));
    a.sin_addr.s_addr = htonl(0xc0000200u | (b >> 2));
    return a;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 2)
        return 0;
    const int64_t now = kNow + (data[0] % 16);
    const sockaddr_in peer = peer_of(data[1]);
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
