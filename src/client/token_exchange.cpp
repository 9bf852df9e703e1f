// The caller's side of call tokens: the kept first request, the answer to a
// server's CALLTOKEN, and the end of the exchange.
#include "client/token_exchange.h"

#include <cstring>

#include "engine/event.h"
#include "client/inbound.h"
#include "client/session_part.h"
#include "engine/log.h"
#include "engine/memory.h"
#include "engine/retained.h"
#include "engine/send.h"
#include "engine/session.h"
#include "engine/state.h"

// A first request as it was sent, less its CALLTOKEN element.
struct iax_token_request {
    int command;
    bool token_sent; // sent again with `token`
    uint8_t token_len;
    unsigned char token[IAX_IE_MAX_DATALEN];
    int len;
    unsigned char elements[IAX_IEDATA_SIZE];
};

namespace iax::client {
namespace {

constexpr const char *kFn = "on_calltoken";

const char *command_text(int command) {
    switch (command) {
    case IAX_CMD_NEW:
        return "NEW";
    case IAX_CMD_REGREQ:
        return "REGREQ";
    case IAX_CMD_REGREL:
        return "REGREL";
    default:
        return "request";
    }
}

iax_token_request *new_request(int command, const iax_ie_data &ied) {
    // Only as many element bytes as the request has.
    const size_t head = offsetof(iax_token_request, elements);
    auto *r = static_cast<iax_token_request *>(mem_malloc(head + static_cast<size_t>(ied.used)));
    if (!r)
        return nullptr;
    std::memset(r, 0, head);
    r->command = command;
    r->len = ied.used;
    std::memcpy(r->elements, ied.bytes, static_cast<size_t>(ied.used));
    return r;
}

// The request with its CALLTOKEN element: empty, or the token received.
void build_request(const iax_token_request &r, iax_ie_data &ied) {
    std::memset(&ied, 0, sizeof ied);
    std::memcpy(ied.bytes, r.elements, static_cast<size_t>(r.len));
    ied.used = r.len;
    iax_ie_append_raw(&ied, IAX_IE_CALLTOKEN, r.token, r.token_sent ? r.token_len : 0);
}

// The session starts over as if it had never sent anything: the server
// keeps no state of the first request, so the next one is a new call.
void restart_session(iax_session *s) {
    session_restart_numbering(s);
    session_set_peer(s, s->peeraddr, 0);
}

// The request ends as if the server had refused it.
event_ptr refuse(iax_session *s, uint32_t ts, const char *cause) {
    retained_cancel_all(s);
    iax_ie_data ied;
    std::memset(&ied, 0, sizeof ied);
    iax_ie_append_str(&ied, IAX_IE_CAUSE, cause);
    event_ptr e = event_new_full(s, ts, ied.used, kFn);
    if (!e)
        return nullptr;
    e->kind = IAX_EV_REJECT;
    e->datalen = ied.used;
    std::memcpy(e->data, ied.bytes, static_cast<size_t>(ied.used));
    iax_parse_ies(&e->ies, e->data, e->datalen);
    return e;
}

} // namespace

int send_first_request(iax_session *session, int command, const iax_ie_data &ied,
                       const struct timeval &now) {
    iax_token_request *r = new_request(command, ied);
    if (!r) {
        set_errstr("Out of memory\n");
        return -1;
    }
    forget_token_request(session);
    part(session).token_request = r;
    iax_ie_data out;
    build_request(*r, out);
    return send_reliable(session, {IAX_FRAME_IAX, command, 0, payload_of(out)}, now);
}

void append_session_call_token(iax_session *session, iax_ie_data &ied) {
    const iax_token_request *r = part(session).token_request;
    const bool with_token = r && r->token_sent;
    iax_ie_append_raw(&ied, IAX_IE_CALLTOKEN, with_token ? r->token : nullptr,
                      with_token ? r->token_len : 0);
}

event_ptr on_calltoken(iax_session *session, event_ptr event, const unsigned char *token,
                       int token_len, const struct timeval &now) {
    iax_token_request *r = part(session).token_request;
    if (!r) {
        IAX_LOG(kFn, "CALLTOKEN on session %d, which asked for none: ignored\n", session->callno);
        return nullptr;
    }
    // Its source number is no call of the server's (a server keeps no state
    // for the exchange): the session must not take it as the peer's.
    session_set_peer(session, session->peeraddr, 0);
    if (!token || token_len <= 0) {
        IAX_LOG(kFn, "CALLTOKEN without a token on session %d: ignored\n", session->callno);
        return nullptr;
    }
    if (r->token_sent) {
        // A copy of the answer already taken (a duplicate, or the answer to
        // a retransmission of the first request) changes nothing.
        if (token_len == r->token_len && std::memcmp(token, r->token, r->token_len) == 0) {
            return nullptr;
        }
        IAX_LOG(kFn, "Second CALLTOKEN on session %d: the server refused the token\n",
                session->callno);
        const uint32_t ts = event->ts;
        event.reset();
        forget_token_request(session);
        return refuse(session, ts, "Call token refused: the server asked for a second one");
    }
    r->token_len = static_cast<uint8_t>(token_len);
    std::memcpy(r->token, token, r->token_len);
    r->token_sent = true;
    event.reset();
    IAX_LOG(kFn, "Call token of %d bytes on session %d: sending %s again with it\n", r->token_len,
            session->callno, command_text(r->command));
    restart_session(session);
    iax_ie_data out;
    build_request(*r, out);
    send_reliable(session, {IAX_FRAME_IAX, r->command, 0, payload_of(out)}, now);
    return nullptr;
}

bool token_request_open(const iax_session *session) {
    return part(session).token_request != nullptr;
}

void forget_token_request(iax_session *session) {
    mem_free(part(session).token_request);
    part(session).token_request = nullptr;
}

} // namespace iax::client
