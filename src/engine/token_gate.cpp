// The callee's side of call tokens: the policy, the check of a NEW from a
// caller no session knows, and the stateless answers.
#include "engine/token_gate.h"

#include <cstring>

#include "engine/call_token.h"
#include "engine/log.h"
#include "engine/send.h"
#include "engine/session.h"
#include "engine/state.h"
#include "wire/ie_table.h"

namespace iax {
namespace {

// Decides from the policy and the NEW's own elements whether a caller may open a session, keeping
// no record of those it turns away. A caller that shows no valid token gets a fresh one to repeat
// its NEW with, and one that sends no token element is admitted or rejected by policy. Both
// answers leave through one sender that builds a throwaway session and limits the answer's size.
constexpr const char *kFn = "call_token_admits";
constexpr const char *kRequiredCause = "Call token required";
// A stateless answer comes from no call of ours; peers never look it up.
constexpr int kStatelessCallno = 1;
// How much more a stateless answer may be than what it answers.
constexpr int kStatelessFactor = 3;

void send_fresh_token(const full_header_fields &h, const engine_addr &from, int len,
                      const struct timeval &now) {
    const call_token_key *key = library_call_token_key();
    unsigned char token[kCallTokenMaxLength];
    // Without a key n stays 0, so the NEW is dropped unanswered, just as when making the token
    // fails.
    const std::size_t n = key ? make_call_token(*key, from, now.tv_sec, token, sizeof token) : 0;
    if (n == 0) {
        IAX_LOG(kFn, "No call token could be made: NEW from callno %d dropped\n",
                h.scallno & IAX_CALLNO_MASK);
        return;
    }
    iax_ie_data ied;
    std::memset(&ied, 0, sizeof ied);
    iax_ie_append_raw(&ied, IAX_IE_CALLTOKEN, token, static_cast<int>(n));
    send_stateless(h, from, IAX_CMD_CALLTOKEN, ied, len, now);
}

void send_token_reject(const full_header_fields &h, const engine_addr &from, int len,
                       const struct timeval &now) {
    iax_ie_data ied;
    std::memset(&ied, 0, sizeof ied);
    iax_ie_append_str(&ied, IAX_IE_CAUSE, kRequiredCause);
    send_stateless(h, from, IAX_CMD_REJECT, ied, len, now);
}

// The type is tested too, since a subclass number means something else in other frame types.
bool is_new(const full_header_fields &h) {
    return h.type == IAX_FRAME_IAX && uncompress_subclass(h.subclass_byte, h.type) == IAX_CMD_NEW;
}

} // namespace

bool send_stateless(const full_header_fields &h, const engine_addr &to, int command,
                    const iax_ie_data &ied, int answered_len, const struct timeval &now) {
    // The limit counts IAX bytes with the full header: a 40-byte datagram may draw 120 bytes, but
    // not 121.
    const int size = IAX_FULL_HEADER_SIZE + ied.used;
    if (size > kStatelessFactor * answered_len) {
        IAX_LOG("send_stateless", "No answer of %d bytes to a datagram of %d from callno %d\n",
                size, answered_len, h.scallno & IAX_CALLNO_MASK);
        return false;
    }
    // A session record that lives only for this send, in no table.
    iax_session reply;
    std::memset(&reply, 0, sizeof reply);
    reply.callno = kStatelessCallno;
    reply.peercallno = h.scallno & IAX_CALLNO_MASK;
    // Names the next frame expected from the caller, which acknowledges its NEW; the cast wraps
    // 255 to 0.
    reply.iseqno = static_cast<uint8_t>(h.oseqno + 1);
    reply.peeraddr = to;
    reply.send_hook = current_sendto();
    reply.tx_origin = now;
    return send_immediate(&reply, {IAX_FRAME_IAX, command, h.ts, payload_of(ied)}, 0, now) >= 0;
}

bool call_token_admits(const full_header_fields &h, const uint8_t *payload, int datalen,
                       const engine_addr &from, const struct timeval &now, bool *shown_token) {
    // Cleared before any return, so a NEW admitted by policy alone is not reported as having
    // proven its address.
    if (shown_token)
        *shown_token = false;
    const int policy = state().calltoken_policy;
    if (policy == IAX_CALLTOKEN_OFF || !is_new(h))
        return true;
    iax_ies ies;
    ie_extras extras;
    // Malformed elements are dropped without an answer, even where tokens are only offered.
    if (parse_ies_without_texts(&ies, payload, datalen, &extras) == -1) {
        IAX_LOG(kFn, "Malformed NEW from callno %d dropped\n", h.scallno & IAX_CALLNO_MASK);
        return false;
    }
    if (!extras.calltoken) {
        if (policy == IAX_CALLTOKEN_OFFERED)
            return true;
        IAX_LOG(kFn, "NEW without call token support from callno %d refused\n",
                h.scallno & IAX_CALLNO_MASK);
        send_token_reject(h, from, IAX_FULL_HEADER_SIZE + datalen, now);
        return false;
    }
    const call_token_key *key = library_call_token_key();
    // The token is checked against the source address and the current time, so one given to
    // another address does not pass.
    if (key && check_call_token(*key, from, now.tv_sec, extras.calltoken, extras.calltoken_len)) {
        if (shown_token)
            *shown_token = true;
        return true;
    }
    IAX_LOG(kFn, "NEW from callno %d without a valid call token: sending one\n",
            h.scallno & IAX_CALLNO_MASK);
    send_fresh_token(h, from, IAX_FULL_HEADER_SIZE + datalen, now);
    return false;
}

} // namespace iax

// A value outside the three policies is ignored without an error, and the policy in force stays.
extern "C" IAXKIT_API void iax_set_calltoken_policy(int policy) {
    if (policy == IAX_CALLTOKEN_OFF || policy == IAX_CALLTOKEN_OFFERED ||
        policy == IAX_CALLTOKEN_REQUIRED)
        iax::state().calltoken_policy = policy;
}
