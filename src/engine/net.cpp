// The receiving edge: reading one datagram, classifying it, finding its
// session, and turning mini and video mini frames into events.
#include <arpa/inet.h>
#include <array>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <utility>

#include "engine/admission.h"
#include "engine/clock.h"
#include "engine/delivery.h"
#include "engine/event.h"
#include "engine/inbound.h"
#include "engine/log.h"
#include "engine/loop.h"
#include "engine/send.h"
#include "engine/session.h"
#include "engine/signal_order.h"
#include "engine/state.h"
#include "engine/timestamps.h"
#include "engine/token_gate.h"
#include "engine/unreachable.h"
#include "engine/trunk.h"
#include "wire/ie_table.h"

namespace iax {
namespace {

void report_short_header(const engine_addr &addr) {
    char ip[INET6_ADDRSTRLEN];
    engine_addr_host(addr, ip);
    IAX_LOG("iax_net_process", "Short header received from %s\n", ip);
    set_errstr("Short header received from %s\n", ip);
}

iax_event *no_session() {
    IAX_LOG("iax_net_process", "No session?\n");
    return nullptr;
}

// Only a NEW (and, for an application serving registrations, a REGREQ or
// REGREL) may open a session for an address we do not know: anything else
// from such an address could otherwise make us keep state (and reply) for a
// forged source.
bool may_open_session(int command) {
    const bool registration = command == IAX_CMD_REGREQ || command == IAX_CMD_REGREL;
    return command == IAX_CMD_NEW || (registration && state().registrar);
}

// A POKE from an address we do not know is answered with one bare PONG, no
// bigger than the POKE, from a session that ends at once: nothing is kept
// and nothing is sent again.
void answer_unknown_poke(const full_header_fields &h, const engine_addr &addr,
                         const struct timeval &now) {
    iax_session *s = iax_session_new();
    if (!s)
        return;
    session_set_peer(s, addr, h.scallno & IAX_CALLNO_MASK);
    s->iseqno = static_cast<uint8_t>(h.oseqno + 1);
    send_immediate(s, {IAX_FRAME_IAX, IAX_CMD_PONG, h.ts}, -1, now);
    iax_destroy(s);
}

// A NEW (or a registration) from a peer no session knows: a call token
// first (under that policy), then its elements and the peer session limit;
// only then is the session made, a call with its deadline.
iax_event *open_session(const full_header_fields &h, int command, const uint8_t *buf, int len,
                        const engine_addr &addr, const struct timeval &now) {
    const uint8_t *payload = buf + IAX_FULL_HEADER_SIZE;
    const int datalen = len - IAX_FULL_HEADER_SIZE;
    bool shown_token = false;
    if (!call_token_admits(h, payload, datalen, addr, now, &shown_token) ||
        !new_may_open(h, command, payload, len, addr, now))
        return nullptr;
    iax_session *s =
        iax_find_session(addr, h.scallno & IAX_CALLNO_MASK, 0, when_unknown::open_session);
    if (!s)
        return no_session();
    // Until the peer proves its address it draws at most three times what
    // it sends, starting with this datagram.
    s->unproven = !shown_token;
    note_unproven_bytes(s, len);
    if (command == IAX_CMD_NEW && !arm_answer_deadline(s, now)) {
        session_destroy(s);
        return nullptr;
    }
    return iax_header_to_event(s, h, buf, datalen, addr, now);
}

// A voice payload of `session` whose full timestamp is known: what a mini
// frame and a trunk entry both become. Kept inline in the receive path.
inline __attribute__((always_inline)) voice_delivery
voice_media_to_event(iax_session *session, uint32_t t, const uint8_t *media, int len,
                     const struct timeval &now) {
    if (session->rx_voice_format <= 0) {
        IAX_LOG("iax_miniheader_to_event", "No last format received on session %d\n",
                session->callno);
        return voice_delivery::no_format;
    }
    if (delivery_uses_jitter_buffer(session))
        return schedule_voice_into_jitter_buffer(session, session->rx_voice_format, media, len, t,
                                                 now, "iax_miniheader_to_event")
                   ? voice_delivery::delivered
                   : voice_delivery::no_memory;
    event_ptr event = event_new_media(IAX_EV_VOICE, session, session->rx_voice_format, media, len,
                                      t, "iax_miniheader_to_event");
    if (!event)
        return voice_delivery::no_memory;
    // The session was found live and visible for this datagram.
    if (!read_slot_take_media(event, now))
        schedule_delivery(std::move(event), t, now);
    return voice_delivery::delivered;
}

// What most datagrams are: kept inline in the receive path.
inline __attribute__((always_inline)) void mini_to_event(iax_session *session, const uint8_t *buf,
                                                         int len, const struct timeval &now) {
    voice_media_to_event(session, rebuild_mini_timestamp(get_be16(buf + 2), session->last_rx_ts),
                         buf + IAX_MINI_HEADER_SIZE, len - IAX_MINI_HEADER_SIZE, now);
}

// A full frame: its header taken apart (the one place that is done), its
// session found (or opened, or a call token asked for) and the frame
// processed. Kept out of line, away from the mini frames that are most of
// what arrives.
__attribute__((noinline)) iax_event *full_frame_to_event(const uint8_t *buf, int len,
                                                         const engine_addr &addr,
                                                         const struct timeval &now) {
    full_header_fields h;
    read_full_header(buf, static_cast<size_t>(len), &h);
    int scallno = h.scallno & IAX_CALLNO_MASK;
    int dcallno = h.dcallno & IAX_CALLNO_MASK;
    int datalen = len - IAX_FULL_HEADER_SIZE;
    const int command = h.type == IAX_FRAME_IAX ? uncompress_subclass(h.subclass_byte, h.type) : -1;
    iax_session *s = iax_find_session(addr, scallno, dcallno, when_unknown::find_only);
    if (!s && dcallno == 0 && may_open_session(command))
        return open_session(h, command, buf, len, addr, now);
    if (!s)
        s = iax_find_transfer_session(h, buf + IAX_FULL_HEADER_SIZE, datalen, addr);
    if (!s && dcallno == 0 && command == IAX_CMD_POKE) {
        answer_unknown_poke(h, addr, now);
        return nullptr;
    }
    if (!s)
        return no_session();
    if (s->peeraddr == addr)
        note_heard_from_peer(s, len);
    return iax_header_to_event(s, h, buf, datalen, addr, now);
}

// Classifies one datagram and turns it into an event: the step both the
// event loop's read and the exported iax_net_process take, inline in each.
// The hand-out step is the caller's.
inline __attribute__((always_inline)) iax_event *
process_datagram(const uint8_t *buf, int len, const engine_addr &addr, const struct timeval &now) {
    if (len < 0)
        len = 0;
    switch (classify_datagram(buf, static_cast<size_t>(len))) {
    case datagram_kind::too_short:
        report_short_header(addr);
        return nullptr;
    case datagram_kind::full:
        return full_frame_to_event(buf, len, addr, now);
    case datagram_kind::video: {
        iax_session *s = session_for_media(addr, get_be16(buf + 2) & IAX_CALLNO_MASK);
        if (!s || s->hidden)
            return no_session();
        note_heard_from_peer(s, len);
        iax_videoheader_to_event(s, buf, len, now);
        return nullptr;
    }
    case datagram_kind::meta:
        trunk_to_events(buf, len, addr, now);
        return nullptr;
    case datagram_kind::mini: {
        iax_session *s = session_for_media(addr, get_be16(buf));
        if (!s || s->hidden)
            return no_session();
        note_heard_from_peer(s, len);
        mini_to_event(s, buf, len, now);
        return nullptr;
    }
    }
    return nullptr;
}

// Makes what a receive function wrote one of ours: IPv4 unless IPv6 was
// allowed and written (a v4-mapped address becomes IPv4). The eight zeros
// of an IPv4 address are never read, whatever the function left there.
inline void received_addr(engine_addr *from, socklen_t got) {
    if (got > static_cast<socklen_t>(sizeof from->v4)) [[unlikely]] {
        // Read as IPv6 only where one may come: a function that was given
        // room for IPv4 alone may still report more.
        if (state().wide_addresses && from->sa.sa_family == AF_INET6 &&
            got >= static_cast<socklen_t>(sizeof from->v6)) {
            *from = engine_addr_of(from->v6);
            return;
        }
    }
    from->v4.sin_family = AF_INET;
    from->len = sizeof from->v4;
}

} // namespace

alignas(std::max_align_t) std::array<uint8_t, kMaxDatagram> detail::g_receive_area;
engine_addr detail::g_receive_from;

iax_event *net_read_failed(const struct timeval &now) {
    const int err = errno;
    if (err == EAGAIN || err == EWOULDBLOCK)
        return nullptr;
    IAX_LOG("iax_net_read", "Error on read: %s\n", std::strerror(err));
    set_errstr("Read error on network socket: %s", std::strerror(err));
    // News for the session the datagram came from.
    if (is_icmp_error(err)) {
        const library_state &st = state();
        if (hook_mode())
            icmp_errors_drain_hook(err, now);
        else if (st.socket_fd >= 0)
            icmp_errors_drain(st.socket_fd, now);
    }
    return nullptr;
}

iax_event *net_process_received(ssize_t n, socklen_t fromlen, const struct timeval &now) {
    engine_addr &from = detail::g_receive_from;
    received_addr(&from, fromlen);
    // A receive function may report more than it was given room for.
    const int len = n > kMaxDatagram ? kMaxDatagram : static_cast<int>(n);
    return process_datagram(detail::g_receive_area.data(), len, from, now);
}

iax_event *iax_net_read(const struct timeval &now) {
    bool read = false;
    if (iax_event *event = net_read_datagram(now, &read))
        return event;
    return read ? event_null() : nullptr;
}

void iax_miniheader_to_event(iax_session *session, const uint8_t *buf, int len,
                             const struct timeval &now) {
    mini_to_event(session, buf, len, now);
}

voice_delivery voice_to_event(iax_session *session, uint32_t t, const uint8_t *media, int len,
                              const struct timeval &now) {
    return voice_media_to_event(session, t, media, len, now);
}

void iax_videoheader_to_event(iax_session *session, const uint8_t *buf, int len,
                              const struct timeval &now) {
    if (session->rx_video_format <= 0) {
        IAX_LOG("iax_videoheader_to_event", "No last video format received on session %d\n",
                session->callno);
        return;
    }
    uint16_t word = get_be16(buf + 4);
    const uint32_t t = rebuild_video_timestamp(word, session->last_rx_ts);
    int subclass = session->rx_video_format | ((word >> 15) & 1);
    event_ptr event = event_new_media(IAX_EV_VIDEO, session, subclass, buf + IAX_VIDEO_HEADER_SIZE,
                                      len - IAX_VIDEO_HEADER_SIZE, t, "iax_videoheader_to_event");
    if (event)
        schedule_delivery(std::move(event), t, now);
}

iax_session *iax_find_transfer_session(const full_header_fields &h, const uint8_t *payload,
                                       int datalen, const engine_addr &addr) {
    const int type = h.type;
    if (type != IAX_FRAME_IAX || uncompress_subclass(h.subclass_byte, type) != IAX_CMD_TXCNT ||
        datalen <= 0)
        return nullptr;
    const int scallno = h.scallno & IAX_CALLNO_MASK;
    const int dcallno = h.dcallno & IAX_CALLNO_MASK;
    // The datagram is still needed as it came, so its elements are read
    // without writing into it; only the TRANSFER ID matters here.
    iax_ies ies;
    if (parse_ies_without_texts(&ies, payload, datalen) == -1 || ies.transferid == 0)
        return nullptr;
    // Our call number names at most one live session.
    iax_session *s = session_by_callno(dcallno);
    if (!s || s->transfer_state == transfer_phase::none || s->transfer_id != ies.transferid ||
        s->transfer_peer_callno != scallno)
        return nullptr;
    session_set_transfer(s, s->transfer_state, addr);
    return s;
}

} // namespace iax

extern "C" IAXKIT_API iax_event *iax_net_process(const unsigned char *buf, int len,
                                                 const struct sockaddr_in *addr) {
    if (!addr || (!buf && len > 0))
        return nullptr;
    struct timeval now = iax::clock_now();
    // An application that reads datagrams itself never calls the event loop
    // for them, so the hand-out step (answers to PING, POKE and LAGRQ, the
    // end of a hung-up session) must happen here.
    return iax::hand_out_event(
        iax::in_signal_order(
            iax::event_ptr(iax::process_datagram(buf, len, iax::engine_addr_of(*addr), now)), now),
        now);
}

extern "C" IAXKIT_API iax_event *iax_net_process_sockaddr(const unsigned char *buf, int len,
                                                          const struct sockaddr *addr,
                                                          socklen_t addrlen) {
    iax::engine_addr from{};
    if (!iax::engine_addr_from(addr, addrlen, &from) ||
        (addr->sa_family != AF_INET && addr->sa_family != AF_INET6)) {
        iax::set_errstr("iax_net_process_sockaddr: not an IPv4 or IPv6 socket address\n");
        return nullptr;
    }
    // A sender no reply could reach: nothing is kept for it.
    if (!iax::can_reach(from)) {
        iax::set_errstr("iax_net_process_sockaddr: an IPv6 sender, and IPv6 was not enabled "
                        "(iax_init_ex)\n");
        return nullptr;
    }
    if (!buf && len > 0)
        return nullptr;
    struct timeval now = iax::clock_now();
    return iax::hand_out_event(iax::event_ptr(iax::process_datagram(buf, len, from, now)), now);
}
