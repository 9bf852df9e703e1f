// Native transfer internals, shared by the transfer handlers and their tests.
#pragma once
#include <cstdint>
#include <sys/time.h>

#include <iaxkit/iaxkit.h>

namespace iax::client {

// The transfer id derived from one iax_random() value: 1..32767.
uint32_t transfer_id_from_random(int r);

// Restarts a session after a transfer: new peer call number, fresh clocks,
// an empty jitter buffer and no retransmissions left. With `switch_peer` the
// session moves to its transfer address and forgets the formats in use;
// without `keep_sequence` the sequence numbers start again at 0.
void reset_after_transfer(iax_session *session, int new_peercallno, bool switch_peer,
                          bool keep_sequence);

// Releases one side of a bridge: TXREL naming `callno_value`, then the
// session restarts on the same peer. Returns the send result.
int send_transfer_release(iax_session *session, int callno_value, const struct timeval &now);

} // namespace iax::client
