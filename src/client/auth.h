// Authentication replies, shared by the automatic answer to AUTHREQ, the
// exported iax_auth_reply and the answer to a registrar's REGAUTH.
#pragma once
#include <sys/time.h>

#include <iaxkit/iaxkit.h>

namespace iax::client {

// Appends the proof of `password` that `methods` asks for: the MD5 RESULT
// over `challenge` when `methods` has the MD5 bit and a challenge is given,
// else the plain PASSWORD. False, with nothing appended, when the digest
// cannot be computed: the password is never sent in its place.
bool append_auth_proof(iax_ie_data &ied, const char *password, const char *challenge, int methods);

// Sends AUTHREP: MD5 RESULT over `challenge` and `password` when `methods`
// has the MD5 bit and a challenge is given, else PASSWORD. -1 (with
// iax_errstr) when `password` is null or the digest cannot be computed.
int auth_reply(iax_session *session, const char *password, const char *challenge, int methods,
               const struct timeval &now);

} // namespace iax::client
