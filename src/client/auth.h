// Authentication replies, shared by the automatic answer to AUTHREQ and the
// exported iax_auth_reply.
#pragma once
#include <sys/time.h>

#include <iaxkit/iaxkit.h>

namespace iax::client {

// Sends AUTHREP: MD5 RESULT over `challenge` and `password` when `methods`
// has the MD5 bit and a challenge is given, else PASSWORD. -1 (with
// iax_errstr) when `password` is null or the digest cannot be computed.
int auth_reply(iax_session *session, const char *password, const char *challenge, int methods,
               const struct timeval &now);

} // namespace iax::client
