// The receiving path: reading a datagram, classifying it, the reliability
// rules of full frames and their dispatch into events.
#pragma once
#include <array>
#include <cstdint>
#include <netinet/in.h>
#include <sys/time.h>

#include <iaxkit/iaxkit.h>

#include "engine/address.h"
#include "engine/delivery.h"
#include "engine/event.h"
#include "engine/session.h"
#include "engine/state.h"
#include "wire/frame.h"
#include "wire/ie_table.h"

namespace iax {

// The largest datagram the reader takes in one read.
inline constexpr int kMaxDatagram = 65536;

// A received full frame, taken apart once. `header` points at the 12 header
// bytes, followed by `datalen` payload bytes.
struct inbound_frame {
    iax_session *session;
    uint64_t serial; // the session's, to tell whether a handler ended it
    const uint8_t *header;
    int datalen;
    const engine_addr *addr;
    int type; // the type byte
    uint8_t subclass_byte;
    int subclass; // expanded
    uint32_t ts;
    uint8_t oseqno;
    uint8_t iseqno;
    // IAX frames: the elements iax_ies has no field for (set by the dispatch).
    ie_extras extras;
    const uint8_t *payload() const { return header + IAX_FULL_HEADER_SIZE; }
};

// What the dispatch did with a frame's event.
struct dispatch_result {
    iax_event *direct; // to hand out at once, or null
    bool acknowledge;  // the final acknowledgement applies
};

// Reads one datagram through the receive function and processes it. Returns
// the event it gives at once, an IAX_EV_NULL event when it gave none, or null
// when nothing could be read (or memory ran out). The hand-out step is the
// caller's.
iax_event *iax_net_read(const struct timeval &now);

namespace detail {
// The one receive area and the sender of the datagram in it: the library is
// single-threaded and keeps no pointer into them past a read (events copy
// their payload), so they need not live on the stack of every read.
extern std::array<uint8_t, kMaxDatagram> g_receive_area;
extern engine_addr g_receive_from;
} // namespace detail

// The two ends of a read: a receive function that gave no datagram
// (nothing waiting, a read error, or the kernel's word that a datagram of
// ours found nobody), and the `n` bytes it put in the receive area, from
// `fromlen` bytes of address. Out of line, so that the read itself is a
// receive call and a test.
__attribute__((noinline)) iax_event *net_read_failed(const struct timeval &now);
__attribute__((noinline)) iax_event *net_process_received(ssize_t n, socklen_t fromlen,
                                                          const struct timeval &now);

// iax_net_read without the IAX_EV_NULL: *read tells whether a datagram was
// read. Inline in the event loop's read.
inline iax_event *net_read_datagram(const struct timeval &now, bool *read) {
    const library_state &st = state();
    engine_addr &from = detail::g_receive_from;
    // Without the application's consent a receive hook is given room for an
    // IPv4 address only, and what it writes is read as one.
    socklen_t fromlen = st.receive_addr_room;
    from.v4 = sockaddr_in{};
    const ssize_t n = current_recvfrom()(st.socket_fd, detail::g_receive_area.data(),
                                         detail::g_receive_area.size(), 0, &from.sa, &fromlen);
    *read = n >= 0;
    if (n < 0)
        return net_read_failed(now);
    return net_process_received(n, fromlen, now);
}

// The lookup of last resort for a full frame: a TXCNT from a transfer target
// that no session knows yet. Records the sender in the session's
// transfer_addr.
iax_session *iax_find_transfer_session(const full_header_fields &header, const uint8_t *payload,
                                       int datalen, const engine_addr &addr);

// What became of a voice payload handed to voice_to_event.
enum class voice_delivery {
    delivered, // its event went to delivery scheduling
    no_format, // dropped: no voice full frame has told the call's format yet
    no_memory, // dropped: no event could be made
};

// A voice payload of `session` with the full timestamp `t`, as a mini frame
// delivers it: an IAX_EV_VOICE event in the call's format, to delivery
// scheduling (the session's jitter buffer, statistics and ordering rules).
voice_delivery voice_to_event(iax_session *session, uint32_t t, const uint8_t *media, int len,
                              const struct timeval &now);

// Mini and video mini frames: the event goes to delivery scheduling.
void iax_miniheader_to_event(iax_session *session, const uint8_t *buf, int len,
                             const struct timeval &now);
void iax_videoheader_to_event(iax_session *session, const uint8_t *buf, int len,
                              const struct timeval &now);

// Full-frame processing: reliability, dispatch, final acknowledgement.
// `frame` holds the 12-byte header (`header`, already decoded) and `datalen`
// payload bytes.
iax_event *iax_header_to_event(iax_session *session, const full_header_fields &header,
                               const uint8_t *frame, int datalen, const engine_addr &addr,
                               const struct timeval &now);

// Turns a frame that passed the sequence check into an event and decides
// its road.
dispatch_result dispatch_full_frame(const inbound_frame &f, event_ptr event,
                                    const struct timeval &now);

// An ACK without elements: it acknowledged what it acknowledges before the
// dispatch and raises nothing, so it gets no event record (the one frame of
// every reliable exchange that would make one only to drop it); what its
// dispatch would still do is done.
constexpr bool is_bare_ack(const inbound_frame &f) {
    return f.type == IAX_FRAME_IAX && f.subclass == IAX_CMD_ACK && f.datalen == 0;
}
dispatch_result dispatch_bare_ack(const inbound_frame &f);

} // namespace iax
