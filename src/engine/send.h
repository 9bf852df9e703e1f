// The one send operation and its wrappers. Every frame the library sends,
// whoever sends it, goes through iax_send_frame.
#pragma once
#include <cerrno>
#include <cstdint>
#include <sys/socket.h>
#include <sys/time.h>

#include <iaxkit/iaxkit.h>

#include "engine/address.h"
#include "engine/event.h"
#include "engine/retained.h"
#include "engine/session.h"
#include "engine/state.h"
#include "engine/timestamps.h"

namespace iax {

// The subclass byte of a full frame (VIDEO: marker rule). A subclass that
// cannot be compressed gives 0 and the debug line "Can't compress subclass %d\n".
int compress_subclass(int subclass);

// -1, with "Out of memory\n" in iax_errstr.
int out_of_memory();

// The result of a send that keeps nothing to retry with: the byte count, or
// -1 with the reason in iax_errstr. `err` is errno as the send left it (a
// send hook need not set it).
__attribute__((noinline)) int send_failed(int err);
inline int sent_once(int res) {
    return res >= 0 ? res : send_failed(errno);
}

// The bytes a frame carries.
struct frame_payload {
    const void *data = nullptr; // null with a length: that many zeros
    int len = 0;
};

// The elements built in `ied`, as a payload.
inline frame_payload payload_of(const iax_ie_data &ied) {
    return {ied.bytes, ied.used};
}

// One frame to send: its type and subclass, its timestamp (0: stamped from
// the session clock; otherwise sent as it is) and its payload, with the
// samples a voice payload holds (for its timestamp):
//   send_reliable(s, {IAX_FRAME_IAX, IAX_CMD_ACCEPT, 0, payload_of(ied)}, now)
struct outgoing_frame {
    constexpr outgoing_frame(int frametype, int subclass, uint32_t ts = 0,
                             frame_payload payload = {}, int samples = 0)
        : frametype(frametype), subclass(subclass), ts(ts), payload(payload), samples(samples) {}
    int frametype;
    int subclass;
    uint32_t ts;
    frame_payload payload;
    int samples;
};

// How one frame is sent. Callers name only what differs from the default,
// with designated initialisers: send_command(s, frame, {.immediate = true}, now).
struct send_options {
    int seqno = -1;            // the frame's oseqno; -1: the session's next one
    bool immediate = false;    // sent once and never retained (video: the mini path)
    bool via_transfer = false; // to the transfer address and call number
    bool is_final = false;     // the session ends once the frame is done with
    bool force_full = false;   // a full frame even where a mini frame would do
};

// Timestamps, frames and transmits one frame as `options` asks (its sequence
// number, whether it is kept for retransmission, its path). Returns
// the send function's result, or -1 / -2 (with iax_errstr) on failure; a negative
// payload length is refused with -1.
int iax_send_frame(iax_session *session, const iax_frame_desc *desc, uint32_t ts,
                   const send_options &options, const struct timeval &now);

// Sends `frame` through iax_send_frame, its description labelled
// "send_command": the one road of every frame the library sends.
int send_command(iax_session *session, const outgoing_frame &frame, const send_options &options,
                 const struct timeval &now);

// The library's four ways of sending: numbered and kept for retransmission;
// the same, ending the session once it is done with; sent once with the
// sequence number `seqno` (-1: the next one); on the transfer path.
inline int send_reliable(iax_session *s, const outgoing_frame &frame, const struct timeval &now) {
    return send_command(s, frame, {}, now);
}
inline int send_final(iax_session *s, const outgoing_frame &frame, const struct timeval &now) {
    return send_command(s, frame, {.is_final = true}, now);
}
inline int send_immediate(iax_session *s, const outgoing_frame &frame, int seqno,
                          const struct timeval &now) {
    return send_command(s, frame, {.seqno = seqno, .immediate = true}, now);
}
inline int send_via_transfer(iax_session *s, const outgoing_frame &frame,
                             const struct timeval &now) {
    return send_command(s, frame, {.seqno = 0, .via_transfer = true}, now);
}

// iax_send_voice: nothing while the peer has quelched us (0), else a voice
// frame timed by the session clock at the time read once here, sent the way
// iax_send_frame would send it (the same bytes, results and messages), with
// the mini frame of a call in progress built straight in the send buffer.
int send_voice(iax_session *session, int format, const void *data, int datalen, int samples);

// IAX ACK with timestamp `ts` and sequence number `seqno`, sent once.
int send_ack(iax_session *session, uint32_t ts, int seqno, const struct timeval &now);
// IAX VNAK asking again from the session's iseqno, sent once.
int send_vnak(iax_session *session, const struct timeval &now);

// The one place a datagram leaves. An IPv6 address reaches a send function
// only where it may: an application's hook that never said it takes one
// may assume sockaddr_in and would read past it.
// For a peer that has not proven its address: true when the `len` bytes at
// `bytes` keep what we sent it within three times what it sent (within two
// times for anything but the oldest frame it has not acknowledged, whose
// retransmissions the last third is kept for); the bytes are then counted.
// False (the datagram withheld, and counted) otherwise.
bool within_address_budget(iax_session *s, const uint8_t *bytes, size_t len);

inline ssize_t send_datagram(iax_session *s, const engine_addr &to, const uint8_t *bytes,
                             size_t len) {
    library_state &st = state();
    if (to.is_v6() && !st.wide_addresses) [[unlikely]] {
        set_errstr("No IPv6 on this socket or these send functions: cannot reach the peer\n");
        errno = EAFNOSUPPORT;
        return -1;
    }
    if (s->unproven && !within_address_budget(s, bytes, len)) [[unlikely]]
        return 0; // withheld: nothing went out, and nothing failed
    return s->send_hook(st.socket_fd, bytes, len, MSG_DONTWAIT | MSG_NOSIGNAL, &to.sa, to.len);
}

// Sends the frame's datagram through its session's send hook (traced while
// debugging when it is a full frame).
int transmit_frame(iax_frame *frame);

} // namespace iax
