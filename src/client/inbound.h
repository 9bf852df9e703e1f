// The client's work on received commands, called from its dispatch rows
// (src/client/layer.cpp): authentication, registration, call tokens,
// transfer and statistics.
#pragma once
#include <cstdint>
#include <netinet/in.h>
#include <sys/time.h>

#include <iaxkit/iaxkit.h>

#include "engine/address.h"
#include "engine/event.h"
#include "wire/ie_table.h"

namespace iax::client {

// NEW received: replaces the session's codec preference list by CODEC_PREFS
// when present.
void take_codec_prefs(iax_session *session, const iax_ies *ies);

// AUTHREQ received: answers it when the session holds the matching user
// name and a secret. True when answered (the event is then released);
// false to hand IAX_EV_AUTHREQ to the application.
bool answer_authreq(iax_session *session, const iax_event *event, const struct timeval &now);
// A server's AUTHREQ demands encryption, which the library cannot speak:
// the server hears a HANGUP, and `event` becomes the IAX_EV_REJECT that
// tells the application why (its cause and iax_errstr).
void refuse_encryption(iax_session *session, iax_event *event, const struct timeval &now);

// REGAUTH received: answers with REGREQ or REGREL carrying the credentials.
// False, with nothing sent and iax_errstr written, when the challenge offers
// no method the library may answer: the registration then ends.
bool answer_regauth(iax_session *session, const iax_event *event, const struct timeval &now);

// AUTHREP, REGREQ or REGREL received: whether the application asked to
// serve it (iax_auth_request on the session, iax_set_registrar) and gets it
// as an event; otherwise it is released as before.
bool serving_side_takes(iax_session *session, int command);

// CALLTOKEN received, carrying `token` (null: no CALLTOKEN element): sends
// the session's first request again with the token, once. Takes ownership
// of `event`; returns IAX_EV_REJECT to hand out at once when the server
// demanded a second token, else null.
event_ptr on_calltoken(iax_session *session, event_ptr event, const unsigned char *token,
                       int token_len, const struct timeval &now);
// True while the session's first request is kept for a token exchange.
bool token_request_open(const iax_session *session);
// The server answered the first request with something other than a
// CALLTOKEN, or the session ends: the kept request is freed.
void forget_token_request(iax_session *session);

// PONG received: updates rtt_ms and the peer's report.
void on_pong(iax_session *session, const iax_event *event, const struct timeval &now);

// Transfer commands received. The event handlers take ownership of `event`
// and return the event to hand to the application at once, or null (having
// released it). TXREQ, TXCNT and TXACC raise no event.
// TXREQ names its target in an address element of either length: `extras`
// holds it.
void on_txreq(iax_session *session, const iax_ies *ies, const ie_extras &extras, uint32_t ts,
              const engine_addr *addr, const struct timeval &now);
void on_txcnt(iax_session *session, const iax_ies *ies, uint32_t ts, const engine_addr *addr,
              const struct timeval &now);
void on_txacc(iax_session *session, const iax_ies *ies, uint32_t ts, const engine_addr *addr,
              const struct timeval &now);
event_ptr on_txready(iax_session *session, event_ptr event, const engine_addr *addr,
                     const struct timeval &now);
// Called after the ACK of the TXREL went out.
event_ptr on_txrel(iax_session *session, event_ptr event, const struct timeval &now);
event_ptr on_txrej(iax_session *session, event_ptr event, const struct timeval &now);

} // namespace iax::client
