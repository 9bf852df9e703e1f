// What a NEW from a stranger must pass, and the deadline of the sessions
// peers open.
#include "engine/admission.h"

#include <cstring>

#include "engine/event.h"
#include "engine/log.h"
#include "engine/sched.h"
#include "engine/send.h"
#include "engine/session.h"
#include "engine/state.h"
#include "engine/token_gate.h"
#include "wire/ie_table.h"

namespace iax {
namespace {

constexpr const char *kTooManyCause = "Too many calls";
constexpr const char *kUnansweredCause = "No answer";
// What a peer that has not proven its address may draw, per byte it sent.
constexpr uint32_t kAddressBudgetFactor = 3;

bool is_deadline(const iax_sched *entry, void *);

// The call ends unanswered: the peer hears one REJECT; the application, if
// it was told of the call, gets IAX_EV_REJECT (which ends the session as it
// is handed out); otherwise the session goes at once.
void end_unanswered(iax_session *s, const struct timeval &now) {
    session_unlist_unproven(s);
    iax_ie_data ied;
    std::memset(&ied, 0, sizeof ied);
    iax_ie_append_str(&ied, IAX_IE_CAUSE, kUnansweredCause);
    send_immediate(s, {IAX_FRAME_IAX, IAX_CMD_REJECT, 0, payload_of(ied)}, -1, now);
    // Nothing the peer sends may reach the application after this.
    s->peer_ended = true;
    if (s->announced) {
        event_ptr ended = event_new_bare(IAX_EV_REJECT, s);
        if (ended && sched_add_event(std::move(ended), 0, now))
            return;
    }
    session_destroy(s);
}

// The application neither accepted nor rejected the call in time.
void deadline_passed(void *arg, uint64_t serial, const struct timeval &now) {
    auto *s = static_cast<iax_session *>(arg);
    if (!session_is_live(s, serial) || s->hidden)
        return;
    IAX_LOG("answer_deadline", "Call %d not answered within %d ms: rejected\n", s->callno,
            state().unanswered_timeout_ms);
    end_unanswered(s, now);
}

// A NEW beyond the limit takes the place of the oldest session whose caller
// has not proven its address and whose call the application has not taken,
// as a SYN cache does: with call tokens off a storm of forged NEWs looks like
// callers until they acknowledge something, and without this it holds every
// place until its deadlines pass, shutting out real callers (who prove
// themselves within a round trip) all that time. False when there is none.
bool evict_oldest_unproven(const struct timeval &now) {
    iax_session *s = session_oldest_unproven();
    if (!s)
        return false;
    IAX_LOG("iax_net_process",
            "Call %d, whose caller never proved its address, gives its place "
            "to a new call\n",
            s->callno);
    session_unlist_unproven(s);
    session_release_peer_place(s);
    if (s->hidden) { // the application already ended it: its REJECT or HANGUP went
        session_destroy(s);
        return true;
    }
    sched_drop_owned(s, is_deadline, nullptr);
    end_unanswered(s, now);
    return true;
}

bool is_deadline(const iax_sched *entry, void *) {
    const sched_timer *timer = entry->job.timer();
    return timer && timer->fn == deadline_passed;
}

} // namespace

bool new_may_open(const full_header_fields &h, int command, const uint8_t *payload, int len,
                  const engine_addr &from, const struct timeval &now) {
    const int callno = h.scallno & IAX_CALLNO_MASK;
    // Only whether the elements hold together: what they say is read once,
    // when the frame is dispatched.
    if (check_ies(payload, len - IAX_FULL_HEADER_SIZE) == -1) {
        IAX_LOG("iax_net_process", "Malformed %s from callno %d dropped\n",
                command == IAX_CMD_NEW ? "NEW" : "registration", callno);
        return false;
    }
    const int limit = state().peer_session_limit;
    if (limit > 0 && peer_session_count() >= limit &&
        !(command == IAX_CMD_NEW && evict_oldest_unproven(now))) {
        IAX_LOG("iax_net_process", "NEW refused: peers hold %d sessions, the limit\n", limit);
        if (command != IAX_CMD_NEW)
            return false;
        iax_ie_data ied;
        std::memset(&ied, 0, sizeof ied);
        iax_ie_append_str(&ied, IAX_IE_CAUSE, kTooManyCause);
        send_stateless(h, from, IAX_CMD_REJECT, ied, len, now);
        return false;
    }
    return true;
}

bool arm_answer_deadline(iax_session *s, const struct timeval &now) {
    const int ms = state().unanswered_timeout_ms;
    if (ms != 0 && !sched_add_timer(s, {deadline_passed, s, s->serial}, ms, now))
        return false;
    if (s->unproven)
        session_list_unproven(s);
    return true;
}

void answer_deadline_met(iax_session *s) {
    session_unlist_unproven(s);
    if (s->opened_by_peer)
        sched_drop_owned(s, is_deadline, nullptr);
}

// True for a copy of the oldest frame the peer has not acknowledged: the one
// it must receive before it can acknowledge anything, and so prove itself.
bool is_oldest_unacknowledged(const iax_session *s, const uint8_t *bytes, size_t len) {
    return len >= IAX_FULL_HEADER_SIZE && has_full_flag(bytes) && s->oseqno != s->unacked_seqno &&
           bytes[kFullOseqnoAt] == s->unacked_seqno;
}

bool within_address_budget(iax_session *s, const uint8_t *bytes, size_t len) {
    // Everything but the oldest unacknowledged frame stays within two thirds
    // of the budget: the rest is kept for that frame's retransmissions, so
    // media and later signalling cannot use up what a caller whose copy was
    // lost needs to receive before it can acknowledge anything.
    const uint64_t rx = s->unproven_rx_bytes;
    const uint64_t allowed = is_oldest_unacknowledged(s, bytes, len)
                                 ? uint64_t{kAddressBudgetFactor} * rx
                                 : uint64_t{kAddressBudgetFactor - 1} * rx;
    if (uint64_t{s->unproven_tx_bytes} + len <= allowed) {
        s->unproven_tx_bytes += static_cast<uint32_t>(len);
        return true;
    }
    s->withheld_bytes += static_cast<uint32_t>(len);
    if (s->withheld_datagrams++ == 0)
        IAX_LOG("within_address_budget",
                "Call %d: the peer has not proven its address; datagrams beyond three times "
                "its %u bytes are withheld\n",
                s->callno, s->unproven_rx_bytes);
    return false;
}

} // namespace iax

extern "C" IAXKIT_API int iax_set_unanswered_timeout(int ms) {
    if (ms < 0) {
        iax::set_errstr("The unanswered timeout must be 0 (none) or more ms, not %d\n", ms);
        return -1;
    }
    iax::state().unanswered_timeout_ms = ms;
    return 0;
}

extern "C" IAXKIT_API int iax_get_amplification_stats(iax_session *session,
                                                      iax_amplification_stats *stats, size_t size) {
    if (!stats) {
        iax::set_errstr("No record for the address-proof figures\n");
        return -1;
    }
    if (!iax::session_is_live(session) || session->hidden) {
        iax::set_errstr("No such session: it ended, or was never made\n");
        return -1;
    }
    const iax_amplification_stats figures{session->unproven ? 1u : 0u, session->unproven_rx_bytes,
                                          session->unproven_tx_bytes, session->withheld_datagrams,
                                          session->withheld_bytes};
    std::memcpy(stats, &figures, size < sizeof figures ? size : sizeof figures);
    return 0;
}
