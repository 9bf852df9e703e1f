// Receiver reports: the seven statistics of one direction of a call, as the
// local jitter buffer sees them and as they travel in a PONG.
#pragma once
#include <cstdint>
#include <sys/time.h>

#include <iaxkit/iaxkit.h>

namespace iax::client {

// The local report from the session's jitter buffer (packets 0 reads as 1).
iax_netstat local_report(iax_session *session);
// RR_LOSS: the loss percentage in bits 31..24, the low 24 bits of the lost
// count below it.
uint32_t pack_rr_loss(int32_t loss_percent, int32_t loss_count);
// The peer's report from the RR_ elements of a PONG (absent ones read 0).
iax_netstat report_from_ies(const iax_ies &ies);

// A call's keep-alive PINGs, placed or accepted: the first this long after
// it starts, then one every kKeepaliveIntervalMs.
inline constexpr int kFirstKeepaliveMs = 2000;
inline constexpr int kKeepaliveIntervalMs = 10000;

// Ceiling of the round-trip estimate: an hour, far above any real path.
inline constexpr int kMaxRttMs = 3600 * 1000;
// The round-trip estimate after a PONG that echoes `echoed_ts` when the
// session clock reads `now_ts`: (2 x rtt + now - echo) / 3, rounded down. A
// sample that would make the sum negative leaves the estimate unchanged.
int smoothed_rtt(int rtt_ms, uint32_t now_ts, uint32_t echoed_ts);

// Sends a PONG carrying the local receiver report, stamped `ts`.
int send_pong_report(iax_session *session, uint32_t ts, const struct timeval &now);

// Schedules the keep-alive callback of `session` `ms` ahead; false when it
// could not be queued.
bool schedule_keepalive(iax_session *session, int ms, const struct timeval &now);
// Removes the pending keep-alive entries of `session` (hang-up).
void cancel_keepalive(iax_session *session);

} // namespace iax::client
