// Authentication replies, shared by the automatic answer to AUTHREQ, the
// exported iax_auth_reply and the answer to a registrar's REGAUTH.
#pragma once
#include <sys/time.h>

#include <iaxkit/iaxkit.h>

namespace iax::client {

enum class auth_proof { md5, password, none };

// The proof a challenge gets: MD5 RESULT when `methods` has the MD5 bit and
// a challenge is given; else PASSWORD when `methods` has the plaintext bit
// and the policy allows plaintext; else none (RSA only, no method at all, or
// plaintext under IAX_AUTH_MD5_ONLY).
auth_proof choose_auth_proof(const char *challenge, int methods);

// Appends the proof of `password` that choose_auth_proof picks. False, with
// nothing appended, when there is none or the digest cannot be computed: the
// password is never sent in place of a digest.
bool append_auth_proof(iax_ie_data &ied, const char *password, const char *challenge, int methods);

// Writes iax_errstr for a challenge that gets no proof.
void set_no_method_errstr(int methods);

// Sends AUTHREP with the proof choose_auth_proof picks. -1 (with iax_errstr)
// when `password` is null, there is no proof to give, or the digest cannot
// be computed; nothing is sent then.
int auth_reply(iax_session *session, const char *password, const char *challenge, int methods,
               const struct timeval &now);

} // namespace iax::client
