// The serving side of authentication and registration, for an application
// that answers calls and registrations itself: challenging a caller
// (AUTHREQ) and checking its AUTHREP, and a registrar's REGAUTH, REGACK and
// REGREJ. Nothing here runs unless the application asks for it: without
// iax_set_registrar a REGREQ opens no session, and without
// iax_auth_request an AUTHREP raises no event.
#include <cstring>
#include <ctime>
#include <openssl/crypto.h>

#include "client/auth.h"
#include "client/inbound.h"
#include "client/md5.h"
#include "client/session_part.h"
#include "engine/clock.h"
#include "engine/log.h"
#include "engine/send.h"
#include "engine/session.h"
#include "engine/state.h"
#include "wire/address.h"

namespace iax::client {
namespace {

constexpr int kAuthMethodPlaintext = 1;
constexpr int kAuthMethodMd5 = 2;
constexpr size_t kMd5TextLen = 32;

// DATE TIME packs, from bit 0 up: seconds / 2 (5 bits), minutes (6), hours
// (5), day (5), month (4), years since 2000 (7).
uint32_t packed_datetime(time_t t) {
    struct tm tm {};
    if (!localtime_r(&t, &tm) || tm.tm_year < 100)
        return 0;
    return static_cast<uint32_t>(tm.tm_year - 100) << 25 |
           static_cast<uint32_t>(tm.tm_mon + 1) << 21 | static_cast<uint32_t>(tm.tm_mday) << 16 |
           static_cast<uint32_t>(tm.tm_hour) << 11 | static_cast<uint32_t>(tm.tm_min) << 5 |
           static_cast<uint32_t>(tm.tm_sec / 2);
}

// AUTHREQ or REGAUTH: USERNAME (when given), AUTHMETHODS and CHALLENGE.
int send_challenge(iax_session *session, int command, const char *username, int methods,
                   const char *challenge) {
    if ((methods & kAuthMethodMd5) && !challenge) {
        set_errstr("%s", "An MD5 challenge needs a challenge text\n");
        return -1;
    }
    iax_ie_data ied{};
    if (username)
        iax_ie_append_str(&ied, IAX_IE_USERNAME, username);
    iax_ie_append_short(&ied, IAX_IE_AUTHMETHODS, static_cast<unsigned>(methods));
    if (challenge)
        iax_ie_append_str(&ied, IAX_IE_CHALLENGE, challenge);
    return send_reliable(session, {IAX_FRAME_IAX, command, 0, payload_of(ied)}, clock_now());
}

// A registration's last word: sent reliably, after which the session is the
// application's no more.
int send_verdict(iax_session *session, int command, const iax_ie_data &ied) {
    int res = send_final(session, {IAX_FRAME_IAX, command, 0, payload_of(ied)}, clock_now());
    if (res >= 0)
        session_hide(session);
    return res;
}

bool same_secret(const char *given, const char *secret) {
    const size_t n = std::strlen(secret);
    return std::strlen(given) == n && CRYPTO_memcmp(given, secret, n) == 0;
}

} // namespace

bool serving_side_takes(iax_session *session, int command) {
    switch (command) {
    case IAX_CMD_AUTHREP:
        return part(session).auth_requested != 0;
    case IAX_CMD_REGREQ:
    case IAX_CMD_REGREL:
        return state().registrar;
    default:
        return false;
    }
}

} // namespace iax::client

extern "C" {

IAXKIT_API void iax_set_registrar(int on) {
    iax::state().registrar = on != 0;
}

IAXKIT_API int iax_auth_request(iax_session *session, const char *username, int methods,
                                const char *challenge) {
    using namespace iax::client;
    int res = send_challenge(session, IAX_CMD_AUTHREQ, username, methods, challenge);
    if (res >= 0)
        part(session).auth_requested = 1;
    return res;
}

IAXKIT_API int iax_auth_verify(const iax_event *event, const char *secret, const char *challenge,
                               int methods) {
    using namespace iax::client;
    if (!event || !secret)
        return 0;
    const iax_ies &ies = event->ies;
    if ((methods & kAuthMethodMd5) && challenge && ies.md5_result) {
        md5_text want;
        if (!md5_result_text(challenge, secret, want))
            return 0;
        // Either case of hexadecimal digit is the same digest.
        char got[kMd5TextLen + 1] = {};
        if (std::strlen(ies.md5_result) != kMd5TextLen)
            return 0;
        for (size_t i = 0; i < kMd5TextLen; ++i) {
            char c = ies.md5_result[i];
            got[i] = (c >= 'A' && c <= 'F') ? static_cast<char>(c - 'A' + 'a') : c;
        }
        const int same = CRYPTO_memcmp(got, want.data(), kMd5TextLen) == 0;
        OPENSSL_cleanse(want.data(), want.size());
        return same;
    }
    if ((methods & kAuthMethodPlaintext) && ies.password)
        return same_secret(ies.password, secret) ? 1 : 0;
    return 0;
}

IAXKIT_API int iax_reg_challenge(iax_session *session, const char *username, int methods,
                                 const char *challenge) {
    return iax::client::send_challenge(session, IAX_CMD_REGAUTH, username, methods, challenge);
}

IAXKIT_API int iax_reg_ack(iax_session *session, const char *username, int refresh) {
    using namespace iax;
    using namespace iax::client;
    iax_ie_data ied{};
    if (username)
        iax_ie_append_str(&ied, IAX_IE_USERNAME, username);
    if (uint32_t when = packed_datetime(clock_now().tv_sec))
        iax_ie_append_int(&ied, IAX_IE_DATETIME, when);
    iax_ie_append_short(&ied, IAX_IE_REFRESH, static_cast<unsigned>(refresh) & 0xffff);
    // Where the registration came from, as this side sees it: a peer behind
    // NAT learns its outside address.
    append_sockaddr_ie(&ied, IAX_IE_APPARENT_ADDR, &session->peeraddr.sa, session->peeraddr.len);
    return send_verdict(session, IAX_CMD_REGACK, ied);
}

IAXKIT_API int iax_reg_reject(iax_session *session, const char *cause) {
    iax_ie_data ied{};
    iax_ie_append_str(&ied, IAX_IE_CAUSE, cause ? cause : "Registration refused");
    return iax::client::send_verdict(session, IAX_CMD_REGREJ, ied);
}

} // extern "C"
