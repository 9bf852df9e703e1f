// Brings a session to a state the way a call does: frames exchanged with its
// peer through the library's own entry points, so that a test sets up
// sequence numbers, formats and timestamps without writing them into the
// session record. Each helper runs the clock until nothing is pending (no
// timer, nothing in the jitter buffer), so it suits a session without a
// keep-alive.
#pragma once
#include <cstdint>
#include <vector>

#include <iaxkit/iaxkit.h>

namespace iaxtest {

// The session's peer sends one full frame (`subclass_byte` as it travels),
// numbered as the library expects next and stamped `ts`, and the library
// takes it: the session learns what such a frame teaches (a media format,
// the last received stamp). Its event is handed out and released, the clock
// runs until nothing it started is pending, and the capture of sent
// datagrams is cleared.
void take_from_peer(iax_session *s, int type, int subclass_byte, uint32_t ts,
                    const std::vector<uint8_t> &payload = {});

// The session's peer sends `n` numbered TEXT frames in order, from the
// number the library expects next, and the library takes each one: its
// iseqno moves on by `n`. The frames' events are handed out and released,
// the clock runs until nothing they started is pending, and the capture of
// sent datagrams is cleared.
void take_in_order_from_peer(iax_session *s, int n);

// The library sends `n` reliable TEXT frames and the peer acknowledges each
// at once: oseqno and the start of the unacknowledged window move on by `n`.
// The clock runs until their retained copies are let go, and the capture of
// sent datagrams is cleared.
void send_acknowledged_to_peer(iax_session *s, int n);

} // namespace iaxtest
