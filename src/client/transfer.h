// Native transfer internals, shared by the transfer handlers and their tests.
#pragma once
#include <cstdint>
#include <sys/time.h>

#include <iaxkit/iaxkit.h>

namespace iax::client {

// The transfer id derived from one iax_random() value: 1..32767.
uint32_t transfer_id_from_random(int r);

// Fresh clocks for a new media path: the send and receive clocks start
// again, the jitter buffer is emptied and reset, and the round-trip estimate
// starts over.
void restart_timeline(iax_session *session);

// The endpoint's move when the bridge releases it: the transfer target
// becomes the peer, with the call number `peercallno`; the numbering starts
// over, nothing numbered for the old peer is sent again, the formats in use
// are forgotten and the timeline restarts.
void move_to_new_peer(iax_session *session, int peercallno);

// Releases one side of a bridge: TXREL naming `callno_value`, then the leg
// restarts its timeline on the same peer (its peer never changes). Returns
// the send result.
int send_transfer_release(iax_session *session, int callno_value, const struct timeval &now);

} // namespace iax::client
