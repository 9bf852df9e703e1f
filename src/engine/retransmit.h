// Reliable transmission of full frames: the retry budget and the first
// interval, the retained copy, the retransmission step with its backoff and
// the gap rule, expiry, and the answer to a VNAK.
#pragma once
#include <cstdint>
#include <sys/time.h>

#include <iaxkit/iaxkit.h>

#include "engine/event.h"
#include "engine/retained.h"

namespace iax {

constexpr int kMaxRetries = 10;
constexpr int kMinRetryMs = 10;
constexpr int kMaxRetryMs = 4000;

// How often a full frame of this type and subclass is sent again before it
// expires; -1 for one that is never retained (an ACK).
constexpr int retry_budget(int frametype, int subclass) {
    return frametype == IAX_FRAME_IAX && subclass == IAX_CMD_ACK ? -1 : kMaxRetries;
}

// The first retransmission interval for a session with round trip `rtt_ms`:
// twice the round trip, within 10 ms and 4 s.
constexpr int first_retry_interval(int rtt_ms) {
    // A peer's PONG can push rtt_ms near INT_MAX: double it in 64 bits.
    long long interval = 2LL * rtt_ms;
    if (interval < kMinRetryMs)
        interval = kMinRetryMs;
    if (interval > kMaxRetryMs)
        interval = kMaxRetryMs;
    return static_cast<int>(interval);
}

// Queues the retained copy of a full frame (its datagram written, its retry
// fields set) for retransmission and transmits it. Returns the send
// function's result, or -2 (nothing sent) for a frame of type 0.
int retain_and_transmit(retained_ptr copy, const struct timeval &now);

// What the retransmission and expiry step did with a due retained frame.
enum class due_frame_outcome {
    requeued,          // retransmitted and queued again
    freed,             // acknowledged, cancelled or final: freed (final: session destroyed)
    transfer_rejected, // expired on the transfer path: TXREJ sent, frame freed; ends the pass
    timed_out,         // expired: frame freed; *timeout holds IAX_EV_TIMEOUT (or null)
};

// The retransmission and expiry step for a retained frame that fell due.
due_frame_outcome process_due_frame(retained_ptr frame, const struct timeval &now,
                                    event_ptr *timeout);

// The answer to a VNAK: transmits again every retained frame of the session
// from sequence number `from` on, in ascending order of sequence number.
void retransmit_from(iax_session *session, uint8_t from);

} // namespace iax
