// Placing calls: the dial string and the codec preference letters, exposed
// for the tests and for the other client operations.
#pragma once
#include <cstddef>
#include <cstdint>

#include "client/register.h"

namespace iax::client {

// [user[:secret]@]host[:port][/number[@context]], where host is a name, an
// IPv4 address or a bracketed IPv6 address ([2001:db8::1]), taken apart on a private
// copy of at most 255 characters. Every piece points into `buf`; a null
// pointer means the piece is absent (no piece is ever empty).
struct dial_parts {
    char buf[256];
    size_t used = 0; // the bytes of `buf` the dial string was copied into
    const char *username;
    const char *secret;
    const char *host;
    const char *number;
    const char *context;
    uint16_t port;
    host_error bad_host; // for dial_error::bad_host: how the host text was wrong
};

enum class dial_error {
    none,
    missing_host,
    missing_port,
    bad_port,
    bad_host, // the host text itself (brackets, a bare IPv6 address): `host_error` says how
};

// Splits `dial` into `out`. A missing or empty host, a host followed by ":"
// and no port text, or a port that is not a number in 1..65535 (leading
// white space and a '+' allowed, text after the digits ignored) is refused;
// so are a '[' without its ']', text after ']' other than ":port", and an
// IPv6 address without brackets.
dial_error parse_dial_string(const char *dial, dial_parts &out);

// The preference letter of a format: 'B' + bit number for a one-bit mask,
// 'A' for anything else.
char codec_pref_letter(uint32_t format);
// The format mask a letter stands for: 0 for 'A' and for any character that
// names no bit (a list received from a peer may hold anything).
uint32_t codec_pref_format(char letter);

// Room in the list: the text is 32 bytes, so 31 letters and the terminator.
inline constexpr int kMaxCodecPrefs = 31;

} // namespace iax::client
