// Answering, rejecting and clearing calls, and proving who we are when the
// peer asks (AUTHREQ).
#include <cstdio>
#include <cstring>
#include <memory>
#include <openssl/evp.h>

#include "client/auth.h"
#include "client/md5.h"
#include "engine/clock.h"
#include "engine/handlers.h"
#include "engine/send.h"
#include "engine/session.h"
#include "engine/state.h"

namespace iax::client {

namespace {

// The one method bit the library tests: MD5 challenge-response. Any other
// value, the plaintext bit included, means the password goes as it is.
constexpr int kAuthMethodMd5 = 2;

struct md_ctx_free {
    void operator()(EVP_MD_CTX *ctx) const { EVP_MD_CTX_free(ctx); }
};

// Sends a final frame with a CAUSE and, once it is out, destroys the session.
int send_final_with_cause(iax_session *session, int command, const char *reason,
                          const char *default_reason, const struct timeval &now) {
    iax_ie_data ied{};
    iax_ie_append_str(&ied, IAX_IE_CAUSE, reason ? reason : default_reason);
    int res = send_final(session, IAX_FRAME_IAX, command, 0, ied.bytes, ied.used, now);
    if (res >= 0)
        iax_destroy(session);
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

bool append_auth_proof(iax_ie_data &ied, const char *password, const char *challenge, int methods) {
    if ((methods & kAuthMethodMd5) && challenge) {
        md5_text text;
        if (!md5_result_text(challenge, password, text))
            return false;
        iax_ie_append_str(&ied, IAX_IE_MD5_RESULT, text.data());
    } else {
        iax_ie_append_str(&ied, IAX_IE_PASSWORD, password);
    }
    return true;
}

int auth_reply(iax_session *session, const char *password, const char *challenge, int methods,
               const struct timeval &now) {
    if (!password) {
        set_errstr("%s", "No password given for the authentication reply\n");
        return -1;
    }
    iax_ie_data ied{};
    if (!append_auth_proof(ied, password, challenge, methods)) {
        set_errstr("%s", "Unable to compute the MD5 digest\n");
        return -1;
    }
    return send_reliable(session, IAX_FRAME_IAX, IAX_CMD_AUTHREP, 0, ied.bytes, ied.used, now);
}

bool answer_authreq(iax_session *session, const iax_event *event, const struct timeval &now) {
    const iax_ies &ies = event->ies;
    // Only the user we dialled as, named exactly, is answered without the
    // application; anything else is its decision.
    if (session->username[0] == '\0' || session->secret[0] == '\0' || !ies.username ||
        std::strcmp(ies.username, session->username) != 0)
        return false;
    auth_reply(session, session->secret, ies.challenge, ies.authmethods, now);
    return true;
}

} // namespace iax::client

using namespace iax;
using namespace iax::client;

extern "C" {

IAXKIT_API int iax_accept(iax_session *session, int format) {
    iax_ie_data ied{};
    iax_ie_append_int(&ied, IAX_IE_FORMAT, format);
    return send_reliable(session, IAX_FRAME_IAX, IAX_CMD_ACCEPT, 0, ied.bytes, ied.used,
                         clock_now());
}

IAXKIT_API int iax_answer(iax_session *session) {
    return send_reliable(session, IAX_FRAME_CONTROL, IAX_CONTROL_ANSWER, 0, nullptr, 0,
                         clock_now());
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

} // extern "C"
