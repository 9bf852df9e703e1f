// Receiver reports: the seven statistics of one direction of a call, as the
// local jitter buffer sees them and as they travel in a PONG.
#pragma once
#include <cstdint>

#include <iaxkit/iaxkit.h>

namespace iax::client {

// The local report from the session's jitter buffer (packets 0 reads as 1).
iax_netstat local_report(iax_session *session);
// RR_LOSS: the loss percentage in bits 31..24, the low 24 bits of the lost
// count below it.
uint32_t pack_rr_loss(int32_t loss_percent, int32_t loss_count);
// The peer's report from the RR_ elements of a PONG (absent ones read 0).
iax_netstat report_from_ies(const iax_ies &ies);

} // namespace iax::client
