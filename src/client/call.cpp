// Placing calls: the dial string, the NEW that opens a call, and the
// session's codec preference list.
#include "client/call.h"
#include "client/register.h"
#include "client/stats.h"
#include "client/token_exchange.h"

#include <bit>
#include <cstdio>
#include <cstring>
#include <openssl/crypto.h>

#include "engine/clock.h"
#include "client/inbound.h"
#include "client/session_part.h"
#include "engine/log.h"
#include "engine/send.h"
#include "engine/session.h"
#include "engine/state.h"

namespace iax::client {

namespace {

constexpr int kProtocolVersion = 2;

// The next field of `text` as strtok_r finds it for the one separator
// `sep`: leading separators skipped, the field ended at the next one
// (written over with a NUL), `*rest` left after it; null when nothing but
// separators remains. One character needs no set of them to be built.
char *next_field(char *text, char sep, char **rest) {
    while (*text == sep)
        ++text;
    if (*text == '\0') {
        *rest = text;
        return nullptr;
    }
    if (char *end = std::strchr(text, sep)) {
        *end = '\0';
        *rest = end + 1;
    } else {
        *rest = text + std::strlen(text);
    }
    return text;
}

// Splits `text` at runs of `sep` into at most two non-empty fields,
// skipping leading separators and ignoring a third field.
void split2(char *text, char sep, char *&first, char *&second) {
    char *rest = nullptr;
    first = next_field(text, sep, &rest);
    second = first ? next_field(rest, sep, &rest) : nullptr;
}

void append_if(iax_ie_data &ied, int ie, const char *text) {
    if (text)
        iax_ie_append_str(&ied, ie, text);
}

} // namespace

dial_error parse_dial_string(const char *dial, dial_parts &out) {
    out = dial_parts{};
    out.port = kDefaultServerPort;
    // The rest of the copy stays zero: it ends the text, and only what was
    // copied needs wiping.
    out.used = strnlen(dial, sizeof out.buf - 1);
    std::memcpy(out.buf, dial, out.used);

    char *hostpart = nullptr;
    char *numberpart = nullptr;
    split2(out.buf, '/', hostpart, numberpart);
    if (!hostpart)
        return dial_error::missing_host;

    char *host = hostpart;
    if (std::strchr(hostpart, '@')) {
        char *userpart = nullptr;
        split2(hostpart, '@', userpart, host);
        char *name = userpart;
        char *secret = nullptr;
        if (userpart && std::strchr(userpart, ':'))
            split2(userpart, ':', name, secret);
        out.username = name;
        out.secret = secret;
    }
    if (!host)
        return dial_error::missing_host;

    char *port_text = nullptr;
    out.bad_host = split_host_port(host, &host, &port_text);
    if (out.bad_host != host_error::none)
        return dial_error::bad_host;
    if (port_text) {
        if (port_text[0] == '\0')
            return dial_error::missing_port;
        int port = parse_port_text(port_text);
        if (port < 0)
            return dial_error::bad_port;
        out.port = static_cast<uint16_t>(port);
    }
    if (*host == '\0')
        return dial_error::missing_host;
    out.host = host;

    if (numberpart) {
        char *number = nullptr;
        char *context = nullptr;
        split2(numberpart, '@', number, context);
        out.number = number;
        out.context = context;
    }
    return dial_error::none;
}

char codec_pref_letter(uint32_t format) {
    if (!std::has_single_bit(format))
        return 'A';
    return static_cast<char>('B' + std::countr_zero(format));
}

uint32_t codec_pref_format(char letter) {
    int bit = static_cast<unsigned char>(letter) - 'B';
    if (bit < 0 || bit > 31)
        return 0;
    return 1u << bit;
}

void take_codec_prefs(iax_session *session, const iax_ies *ies) {
    if (!ies->codec_prefs)
        return;
    // A peer may send any length: keep what fits with the terminator.
    size_t len = strnlen(ies->codec_prefs, kMaxCodecPrefs);
    std::memcpy(part(session).codec_prefs, ies->codec_prefs, len);
    part(session).codec_prefs[len] = '\0';
    part(session).codec_prefs_len = static_cast<int>(len);
}

} // namespace iax::client

using namespace iax;
using namespace iax::client;

extern "C" {

IAXKIT_API int iax_call(iax_session *session, const char *caller_number, const char *caller_name,
                        const char *dial_string, const char *lang, int wait, int format,
                        int capability) {
    if (!dial_string) {
        set_errstr("%s", "Invalid IAX Call Handle\n");
        IAX_LOG("iax_call", "Invalid IAX Call Handle\n");
        return -1;
    }
    // Waiting is not supported: refused before anything is sent, since a
    // call that went out while -1 came back would carry on unseen.
    if (wait) {
        set_errstr("%s", "iax_call: waiting for the call to complete is not supported; pass "
                         "wait 0 and follow the call through its events\n");
        return -1;
    }
    // The dial string is checked before anything changes, so a refused one
    // leaves the session as it was and sends nothing. Its copy holds the
    // secret, so it is wiped however the call ends.
    dial_parts parts;
    struct wipe_on_exit {
        dial_parts &p;
        ~wipe_on_exit() { OPENSSL_cleanse(p.buf, p.used); }
    } wipe{parts};
    switch (parse_dial_string(dial_string, parts)) {
    case dial_error::missing_host:
        set_errstr("%s", "Invalid dial string: no host\n");
        return -1;
    case dial_error::missing_port:
        set_errstr("%s", "Invalid dial string: no port after ':'\n");
        return -1;
    case dial_error::bad_port:
        set_errstr("%s", "Invalid dial string: the port must be a number from 1 to 65535\n");
        return -1;
    case dial_error::bad_host:
        set_host_errstr(parts.bad_host, "dial string");
        return -1;
    case dial_error::none:
        break;
    }
    // Where the user and secret will be kept, had before anything changes:
    // a shortage leaves the session as it was.
    client_credentials *mine = nullptr;
    if (parts.username && !(mine = credentials_to_store(session)))
        return -1;
    const struct timeval now = clock_now();

    iax_ie_data ied{};
    iax_ie_append_short(&ied, IAX_IE_VERSION, kProtocolVersion);
    append_if(ied, IAX_IE_CALLING_NUMBER, caller_number);
    append_if(ied, IAX_IE_CALLING_NAME, caller_name);
    if (part(session).codec_prefs_len != 0)
        iax_ie_append_str(&ied, IAX_IE_CODEC_PREFS, part(session).codec_prefs);

    session->capability = static_cast<uint32_t>(capability);
    part(session).keepalive_scheduled = schedule_keepalive(session, kFirstKeepaliveMs, now);

    iax_ie_append_int(&ied, IAX_IE_FORMAT, format);
    iax_ie_append_int(&ied, IAX_IE_CAPABILITY, capability);
    append_if(ied, IAX_IE_LANGUAGE, lang);

    if (mine) {
        std::snprintf(mine->username, sizeof mine->username, "%s", parts.username);
        if (parts.secret)
            std::snprintf(mine->secret, sizeof mine->secret, "%s", parts.secret);
        iax_ie_append_str(&ied, IAX_IE_USERNAME, parts.username);
    }
    if (parts.number) {
        iax_ie_append_str(&ied, IAX_IE_CALLED_NUMBER, parts.number);
        iax_ie_append_str(&ied, IAX_IE_DNID, parts.number);
    }
    append_if(ied, IAX_IE_CALLED_CONTEXT, parts.context);

    if (!set_peer_address(session, parts.host, parts.port))
        return -1;

    return send_first_request(session, IAX_CMD_NEW, ied, now);
}

IAXKIT_API char iax_pref_codec_add(iax_session *session, unsigned int format) {
    int len = part(session).codec_prefs_len;
    if (len < 0 || len >= kMaxCodecPrefs) {
        set_errstr("%s", "Codec preference list is full\n");
        return '\0';
    }
    char letter = codec_pref_letter(format);
    part(session).codec_prefs[len] = letter;
    part(session).codec_prefs[len + 1] = '\0';
    part(session).codec_prefs_len = len + 1;
    return letter;
}

IAXKIT_API void iax_pref_codec_del(iax_session *session, unsigned int format) {
    char letter = codec_pref_letter(format);
    char old[sizeof part(session).codec_prefs];
    std::memcpy(old, part(session).codec_prefs, sizeof old);
    old[sizeof old - 1] = '\0';
    int len = 0;
    for (const char *p = old; *p; ++p)
        if (*p != letter)
            part(session).codec_prefs[len++] = *p;
    part(session).codec_prefs[len] = '\0';
    part(session).codec_prefs_len = len;
}

IAXKIT_API int iax_pref_codec_get(iax_session *session, unsigned int *formats, int max_count) {
    int len = part(session).codec_prefs_len;
    if (len > kMaxCodecPrefs)
        len = kMaxCodecPrefs;
    int n = 0;
    for (; n < max_count && n < len; ++n)
        formats[n] = codec_pref_format(part(session).codec_prefs[n]);
    return n;
}

} // extern "C"
