// The MD5 RESULT text of IAX2 challenge-response authentication, shared by
// call authentication and registration.
#pragma once
#include <array>
#include <string_view>

namespace iax::client {

// 32 lowercase hexadecimal digits and a terminator.
using md5_text = std::array<char, 33>;

// The MD5 digest of `challenge` immediately followed by `password` (no
// separator, no terminator), written as two lowercase hexadecimal digits per
// byte in digest order. False (and `out` emptied) when the digest could not
// be computed, for example because memory is short.
bool md5_result_text(std::string_view challenge, std::string_view password, md5_text &out);

} // namespace iax::client
