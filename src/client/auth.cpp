// Answering, rejecting and clearing calls, and proving who we are when the
// peer asks (AUTHREQ).
#include <cstdio>
#include <cstring>
#include <memory>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include "client/auth.h"
#include "client/md5.h"
#include "client/stats.h"
#include "engine/admission.h"
#include "engine/clock.h"
#include "client/inbound.h"
#include "client/session_part.h"
#include "engine/send.h"
#include "engine/session.h"
#include "engine/state.h"

namespace iax::client {

namespace {

// AUTHMETHODS bits. RSA (4) is never answered by the library.
constexpr int kAuthMethodPlaintext = 1;
constexpr int kAuthMethodMd5 = 2;

struct md_ctx_free {
    void operator()(EVP_MD_CTX *ctx) const { EVP_MD_CTX_free(ctx); }
};

// Sends a final frame with a CAUSE. It is retransmitted like any reliable
// frame, so the session lingers hidden until it is acknowledged or expires;
// for the application it ends here. When the peer has already ended the
// call there is nothing to send: the session just ends.
int send_final_with_cause(iax_session *session, int command, const char *reason,
                          const char *default_reason, const struct timeval &now) {
    if (session->peer_ended) {
        session_destroy(session);
        return 0;
    }
    iax_ie_data ied{};
    iax_ie_append_str(&ied, IAX_IE_CAUSE, reason ? reason : default_reason);
    int res = send_final(session, {IAX_FRAME_IAX, command, 0, payload_of(ied)}, now);
    if (res >= 0)
        session_hide(session);
    return res;
}

} // namespace

bool md5_result_text(std::string_view challenge, std::string_view password, md5_text &out) {
    out.fill('\0');
    std::unique_ptr<EVP_MD_CTX, md_ctx_free> ctx(EVP_MD_CTX_new());
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digest_len = 0;
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_md5(), nullptr) != 1 ||
        EVP_DigestUpdate(ctx.get(), challenge.data(), challenge.size()) != 1 ||
        EVP_DigestUpdate(ctx.get(), password.data(), password.size()) != 1 ||
        EVP_DigestFinal_ex(ctx.get(), digest, &digest_len) != 1 || digest_len != 16)
        return false;
    static constexpr char kHex[] = "0123456789abcdef";
    for (unsigned int i = 0; i < digest_len; ++i) {
        out[2 * i] = kHex[digest[i] >> 4];
        out[2 * i + 1] = kHex[digest[i] & 0x0f];
    }
    return true;
}

auth_proof choose_auth_proof(const char *challenge, int methods) {
    if ((methods & kAuthMethodMd5) && challenge)
        return auth_proof::md5;
    // The secret goes in clear only to a peer that asked for exactly that,
    // and only while the application allows it.
    if ((methods & kAuthMethodPlaintext) && state().auth_policy == IAX_AUTH_ALLOW_PLAINTEXT)
        return auth_proof::password;
    return auth_proof::none;
}

bool append_auth_proof(iax_ie_data &ied, const char *password, const char *challenge, int methods) {
    switch (choose_auth_proof(challenge, methods)) {
    case auth_proof::md5: {
        md5_text text;
        if (!md5_result_text(challenge, password, text))
            return false;
        iax_ie_append_str(&ied, IAX_IE_MD5_RESULT, text.data());
        return true;
    }
    case auth_proof::password:
        iax_ie_append_str(&ied, IAX_IE_PASSWORD, password);
        return true;
    case auth_proof::none:
        break;
    }
    return false;
}

void set_no_method_errstr(int methods) {
    set_errstr("No authentication method the library may answer: the peer offers methods %d, "
               "%s\n",
               methods,
               state().auth_policy == IAX_AUTH_MD5_ONLY ? "only an MD5 challenge is answered"
                                                        : "only MD5 or plaintext is answered");
}

int auth_reply(iax_session *session, const char *password, const char *challenge, int methods,
               const struct timeval &now) {
    if (!password) {
        set_errstr("%s", "No password given for the authentication reply\n");
        return -1;
    }
    if (choose_auth_proof(challenge, methods) == auth_proof::none) {
        set_no_method_errstr(methods);
        return -1;
    }
    iax_ie_data ied{};
    bool built = append_auth_proof(ied, password, challenge, methods);
    int res = -1;
    if (!built)
        set_errstr("%s", "Unable to compute the MD5 digest\n");
    else
        res = send_reliable(session, {IAX_FRAME_IAX, IAX_CMD_AUTHREP, 0, payload_of(ied)}, now);
    // The frame keeps its own copy; this one may hold the secret in clear.
    OPENSSL_cleanse(&ied, sizeof ied);
    return res;
}

bool answer_authreq(iax_session *session, const iax_event *event, const struct timeval &now) {
    const iax_ies &ies = event->ies;
    // Only the user we dialled as, named exactly, is answered without the
    // application; anything else is its decision.
    const client_credentials &mine = credentials(session);
    if (mine.username[0] == '\0' || mine.secret[0] == '\0' || !ies.username ||
        std::strcmp(ies.username, mine.username) != 0)
        return false;
    // A challenge the library may not answer (RSA only, or plaintext under
    // the MD5-only policy) is the application's decision too.
    if (choose_auth_proof(ies.challenge, ies.authmethods) == auth_proof::none)
        return false;
    auth_reply(session, mine.secret, ies.challenge, ies.authmethods, now);
    return true;
}

void refuse_encryption(iax_session *session, iax_event *event, const struct timeval &now) {
    static char cause[] = "The server requires encryption, which this library does not support";
    iax_ie_data ied{};
    iax_ie_append_str(&ied, IAX_IE_CAUSE, cause);
    send_immediate(session, {IAX_FRAME_IAX, IAX_CMD_HANGUP, 0, payload_of(ied)}, -1, now);
    set_errstr("%s\n", cause);
    event->kind = IAX_EV_REJECT;
    event->ies.cause = cause;
}

} // namespace iax::client

using namespace iax;
using namespace iax::client;

extern "C" {

IAXKIT_API int iax_accept(iax_session *session, int format) {
    const struct timeval now = clock_now();
    iax_ie_data ied{};
    iax_ie_append_int(&ied, IAX_IE_FORMAT, format);
    int res = send_reliable(session, {IAX_FRAME_IAX, IAX_CMD_ACCEPT, 0, payload_of(ied)}, now);
    // An incoming call is kept alive from the moment it is accepted, and no
    // longer waits for the application.
    if (res >= 0) {
        answer_deadline_met(session);
        if (!part(session).keepalive_scheduled)
            part(session).keepalive_scheduled = schedule_keepalive(session, kFirstKeepaliveMs, now);
    }
    return res;
}

IAXKIT_API int iax_answer(iax_session *session) {
    const int res = send_reliable(session, {IAX_FRAME_CONTROL, IAX_CONTROL_ANSWER}, clock_now());
    if (res >= 0)
        answer_deadline_met(session);
    return res;
}

IAXKIT_API int iax_reject(iax_session *session, const char *reason) {
    return send_final_with_cause(session, IAX_CMD_REJECT, reason, "Unspecified", clock_now());
}

IAXKIT_API int iax_hangup(iax_session *session, const char *reason) {
    cancel_keepalive(session);
    return send_final_with_cause(session, IAX_CMD_HANGUP, reason, "Normal clearing", clock_now());
}

IAXKIT_API int iax_auth_reply(iax_session *session, const char *password, const char *challenge,
                              int methods) {
    return auth_reply(session, password, challenge, methods, clock_now());
}

IAXKIT_API void iax_set_auth_policy(int policy) {
    if (policy == IAX_AUTH_ALLOW_PLAINTEXT || policy == IAX_AUTH_MD5_ONLY)
        state().auth_policy = policy;
}

} // extern "C"
