// The caller's side of call tokens. Every NEW, REGREQ and REGREL that opens
// an exchange announces support with an empty CALLTOKEN element and is kept,
// so that a server that answers with a CALLTOKEN gets the same request again
// as a new one, carrying the token. One token per request: a server that
// demands a second one ends the request with IAX_EV_REJECT.
#pragma once
#include <sys/time.h>

#include <iaxkit/iaxkit.h>

namespace iax::client {

// Sends a first request (`command` with the elements of `ied`, which must
// leave room for the CALLTOKEN element) reliably and keeps it for a token
// exchange. Returns the send result, or -1 with iax_errstr when memory is
// short (nothing is sent then).
int send_first_request(iax_session *session, int command, const iax_ie_data &ied,
                       const struct timeval &now);

// Appends the CALLTOKEN element a follow-up of the session's first request
// carries (a REGREQ answering REGAUTH): the token received, or empty.
void append_session_call_token(iax_session *session, iax_ie_data &ied);

} // namespace iax::client
