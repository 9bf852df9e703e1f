// Full-frame dispatch: frame types, controls, HTML subclasses and IAX
// commands into events, each through one table row naming the event, its
// road and the handler that does the command's work.
#include <cstring>
#include <iterator>

#include "engine/delivery.h"
#include "engine/event.h"
#include "engine/handlers.h"
#include "engine/inbound.h"
#include "engine/log.h"
#include "engine/retained.h"
#include "engine/send.h"
#include "engine/session.h"
#include "engine/state.h"

namespace iax {
namespace {

constexpr const char *kFn = "iax_header_to_event";

// The road an event takes after its row's work is done.
enum class road : uint8_t {
    none,      // no row: the event is released
    direct,    // handed out at once
    scheduled, // through delivery scheduling
    released,  // consumed by the library
    as_row,    // a handler's answer: the road its row names
};

// A row's handler may change the event, choose another road than its row's,
// or take the event (setting it to null, having handed it on or released it).
using handler = road (*)(const inbound_frame &f, iax_event *&event, const struct timeval &now);

struct row {
    int kind;
    road how;
    handler work; // null: nothing beyond setting the kind
    bool copy_payload;
};

void copy_payload(const inbound_frame &f, iax_event *event) {
    if (f.datalen > 0)
        std::memcpy(event->data, f.payload(), static_cast<size_t>(f.datalen));
    event->datalen = f.datalen;
}

// ---- Frame-type work ---------------------------------------------------

road on_voice(const inbound_frame &f, iax_event *&event, const struct timeval &) {
    event->subclass = f.subclass;
    f.session->rx_voice_format = f.subclass;
    return road::as_row;
}

road on_video(const inbound_frame &f, iax_event *&event, const struct timeval &) {
    event->subclass = f.subclass;
    // The video mini frames that follow carry their own marker.
    f.session->rx_video_format = f.subclass & ~1;
    return road::as_row;
}

road with_subclass(const inbound_frame &f, iax_event *&event, const struct timeval &) {
    event->subclass = f.subclass;
    return road::as_row;
}

// ---- IAX command work ----------------------------------------------------

road on_new(const inbound_frame &f, iax_event *&event, const struct timeval &) {
    f.session->capability = event->ies.capability;
    if (event->ies.codec_prefs)
        client::take_codec_prefs(f.session, &event->ies);
    return road::as_row;
}

road on_pong(const inbound_frame &f, iax_event *&event, const struct timeval &now) {
    client::on_pong(f.session, event, now);
    return road::as_row;
}

road on_accept(const inbound_frame &f, iax_event *&event, const struct timeval &now) {
    if (event->ies.format & f.session->capability)
        return road::as_row;
    // No format in common: refuse the call. The REJECT is final, so the
    // session may end as soon as that frame is done with; the application
    // is told at once rather than through the queue the session's end
    // would empty.
    iax_ie_data ied;
    std::memset(&ied, 0, sizeof ied);
    iax_ie_append_str(&ied, IAX_IE_CAUSE, "Unable to negotiate codec");
    send_final(f.session, IAX_FRAME_IAX, IAX_CMD_REJECT, 0, ied.bytes, ied.used, now);
    event->kind = IAX_EV_REJECT;
    return road::direct;
}

road on_authreq(const inbound_frame &f, iax_event *&event, const struct timeval &now) {
    return client::answer_authreq(f.session, event, now) ? road::released : road::as_row;
}

road on_lagrp(const inbound_frame &f, iax_event *&event, const struct timeval &now) {
    event->ts = calc_outgoing_timestamp(f.session, 0, nullptr, now) - f.ts;
    return road::as_row;
}

// A challenge the library may not answer ends the registration: the
// application learns of it as a refusal carrying the challenge's elements.
road on_regauth(const inbound_frame &f, iax_event *&event, const struct timeval &now) {
    if (client::answer_regauth(f.session, event, now))
        return road::as_row;
    event->kind = IAX_EV_REGREJ;
    return road::scheduled;
}

road on_vnak(const inbound_frame &f, iax_event *&, const struct timeval &) {
    retransmit_from(f.session, f.iseqno);
    return road::as_row;
}

road on_txreq(const inbound_frame &f, iax_event *&event, const struct timeval &now) {
    client::on_txreq(f.session, &event->ies, f.ts, f.addr, now);
    return road::as_row;
}

road on_txcnt(const inbound_frame &f, iax_event *&event, const struct timeval &now) {
    client::on_txcnt(f.session, &event->ies, f.ts, f.addr, now);
    return road::as_row;
}

road on_txacc(const inbound_frame &f, iax_event *&event, const struct timeval &now) {
    client::on_txacc(f.session, &event->ies, f.ts, f.addr, now);
    return road::as_row;
}

road on_txready(const inbound_frame &f, iax_event *&event, const struct timeval &now) {
    send_ack(f.session, f.ts, f.iseqno, now);
    event = client::on_txready(f.session, event, f.addr, now);
    return road::as_row;
}

// The transfer is complete: the application hears of it at once, since the
// jitter buffer the event would wait in is reset by the transfer.
road on_txrel(const inbound_frame &f, iax_event *&event, const struct timeval &now) {
    send_ack(f.session, f.ts, f.iseqno, now);
    event = client::on_txrel(f.session, event, now);
    return road::as_row;
}

road on_txrej(const inbound_frame &f, iax_event *&event, const struct timeval &now) {
    event = client::on_txrej(f.session, event, now);
    return road::as_row;
}

road on_calltoken(const inbound_frame &f, iax_event *&event, const struct timeval &now) {
    event = client::on_calltoken(f.session, event, f.extras.calltoken, f.extras.calltoken_len, now);
    return road::direct;
}

// The peer ended the call: from now on it gets nothing but acknowledgements
// (what we still had in flight included), however long the event takes to
// reach the application.
road on_peer_end(const inbound_frame &f, iax_event *&, const struct timeval &) {
    f.session->peer_ended = true;
    client::cancel_keepalive(f.session);
    retained_cancel_all(f.session);
    return road::as_row;
}

road on_quelch(const inbound_frame &f, iax_event *&, const struct timeval &) {
    f.session->peer_quelched = 1;
    return road::as_row;
}

road on_unquelch(const inbound_frame &f, iax_event *&, const struct timeval &) {
    f.session->peer_quelched = 0;
    return road::as_row;
}

// ---- Tables ----------------------------------------------------------------

constexpr row kNoRow{-1, road::none, nullptr, false};

// By frame type. CONTROL, IAX and HTML go on to their own tables.
constexpr row kFrameTypes[] = {
    kNoRow,                                               // 0
    {IAX_EV_DTMF, road::direct, with_subclass, false},    // DTMF
    {IAX_EV_VOICE, road::scheduled, on_voice, true},      // VOICE
    {IAX_EV_VIDEO, road::scheduled, on_video, true},      // VIDEO
    kNoRow,                                               // CONTROL
    kNoRow,                                               // NULL
    kNoRow,                                               // IAX
    {IAX_EV_TEXT, road::scheduled, nullptr, true},        // TEXT
    {IAX_EV_IMAGE, road::scheduled, with_subclass, true}, // IMAGE
    kNoRow,                                               // HTML
    {IAX_EV_CNG, road::scheduled, with_subclass, true},   // CNG
};

// By control subclass.
constexpr row kControls[] = {
    kNoRow, // 0
    kNoRow, // HANGUP: the IAX command ends the call
    kNoRow, // RING
    {IAX_EV_RINGING, road::scheduled, nullptr, false},
    {IAX_EV_ANSWER, road::scheduled, nullptr, false},
    {IAX_EV_BUSY, road::scheduled, nullptr, false},
    kNoRow,                                         // TKOFFHK
    kNoRow,                                         // OFFHOOK
    {IAX_EV_BUSY, road::scheduled, nullptr, false}, // CONGESTION
};

// By HTML subclass byte (as received, not expanded).
struct html_row {
    int byte;
    int kind;
    int subclass;
    bool copy_payload;
};
constexpr html_row kHtml[] = {
    {1, IAX_EV_URL, 1, true},          {16, IAX_EV_LOADCOMPLETE, 0, false},
    {18, IAX_EV_LINKURL, 18, true},    {19, IAX_EV_UNLINK, 0, false},
    {20, IAX_EV_LINKREJECT, 0, false},
};

// By IAX command. The payload of every IAX frame is copied and parsed first.
constexpr row kCommands[] = {
    kNoRow,                                              // 0
    {IAX_EV_NEW, road::scheduled, on_new, true},         // NEW
    {IAX_EV_PING, road::direct, nullptr, true},          // PING: answered at hand-out
    {IAX_EV_PONG, road::direct, on_pong, true},          // PONG
    {-1, road::released, nullptr, true},                 // ACK: taken before the dispatch
    {IAX_EV_HANGUP, road::scheduled, on_peer_end, true}, // HANGUP
    {IAX_EV_REJECT, road::scheduled, on_peer_end, true}, // REJECT
    {IAX_EV_ACCEPT, road::scheduled, on_accept, true},   // ACCEPT
    {IAX_EV_AUTHREQ, road::scheduled, on_authreq, true}, // AUTHREQ
    kNoRow,                                              // AUTHREP
    {IAX_EV_HANGUP, road::scheduled, on_peer_end, true}, // INVAL
    {IAX_EV_LAGRQ, road::scheduled, nullptr, true},      // LAGRQ: answered at hand-out
    {IAX_EV_LAGRP, road::direct, on_lagrp, true},        // LAGRP
    kNoRow,                                              // REGREQ
    {-1, road::released, on_regauth, true},              // REGAUTH
    {IAX_EV_REGACK, road::scheduled, nullptr, true},     // REGACK
    {IAX_EV_REGREJ, road::scheduled, nullptr, true},     // REGREJ
    kNoRow,                                              // REGREL
    {-1, road::released, on_vnak, true},                 // VNAK
    kNoRow,                                              // DPREQ
    {IAX_EV_DPREP, road::direct, nullptr, true},         // DPREP
    kNoRow,                                              // DIAL
    {-1, road::released, on_txreq, true},                // TXREQ
    {-1, road::released, on_txcnt, true},                // TXCNT
    {-1, road::released, on_txacc, true},                // TXACC
    {IAX_EV_TXREADY, road::direct, on_txready, true},    // TXREADY
    {IAX_EV_TXREL, road::direct, on_txrel, true},        // TXREL
    {IAX_EV_TXREJ, road::direct, on_txrej, true},        // TXREJ
    {IAX_EV_QUELCH, road::direct, on_quelch, true},      // QUELCH
    {IAX_EV_UNQUELCH, road::direct, on_unquelch, true},  // UNQUELCH
    {IAX_EV_POKE, road::direct, nullptr, true},          // POKE: answered at hand-out
    kNoRow,                                              // PAGE
    kNoRow,                                              // MWI
    kNoRow,                                              // UNSUPPORTED
    kNoRow,                                              // TRANSFER
    kNoRow,                                              // PROVISION
    kNoRow,                                              // FWDOWNLD
    kNoRow,                                              // FWDATA
    kNoRow,                                              // 38
    kNoRow,                                              // 39
    {-1, road::released, on_calltoken, true},            // CALLTOKEN
};
static_assert(std::size(kCommands) == IAX_CMD_CALLTOKEN + 1, "one row per command up to CALLTOKEN");

template <size_t N>
const row &lookup(const row (&table)[N], int key) {
    return key >= 0 && static_cast<size_t>(key) < N ? table[key] : kNoRow;
}

// Runs a row: sets kind, copies the payload, does the work, takes the road.
dispatch_result run_row(const row &r, const inbound_frame &f, iax_event *event,
                        const struct timeval &now) {
    event->kind = r.kind;
    if (r.copy_payload && f.type != IAX_FRAME_IAX)
        copy_payload(f, event);
    road how = r.how;
    if (r.work) {
        road changed = r.work(f, event, now);
        if (changed != road::as_row)
            how = changed;
    }
    if (!event)
        return {nullptr, true};
    // Client handlers may end the session; an event must not outlive it.
    if (!session_is_live(f.session, f.serial)) {
        event_release(event);
        return {nullptr, false};
    }
    switch (how) {
    case road::direct:
        return {event, true};
    case road::scheduled:
        schedule_delivery(event, f.ts, now);
        return {nullptr, true};
    case road::released:
    case road::none:
    case road::as_row:
        break;
    }
    event_release(event);
    return {nullptr, true};
}

dispatch_result drop(iax_event *event, bool acknowledge) {
    event_release(event);
    return {nullptr, acknowledge};
}

dispatch_result dispatch_control(const inbound_frame &f, iax_event *event,
                                 const struct timeval &now) {
    const row &r = lookup(kControls, f.subclass);
    if (r.how == road::none) {
        IAX_LOG(kFn, "Don't know what to do with ZEL control %d\n", f.subclass);
        return drop(event, false);
    }
    return run_row(r, f, event, now);
}

dispatch_result dispatch_html(const inbound_frame &f, iax_event *event, const struct timeval &now) {
    for (const html_row &h : kHtml) {
        if (h.byte != f.subclass_byte)
            continue;
        event->kind = h.kind;
        event->subclass = h.subclass;
        if (h.copy_payload)
            copy_payload(f, event);
        schedule_delivery(event, f.ts, now);
        return {nullptr, true};
    }
    IAX_LOG(kFn, "Don't know how to handle HTML type %d frames\n", f.subclass_byte);
    return drop(event, false);
}

dispatch_result dispatch_command(const inbound_frame &f, iax_event *event,
                                 const struct timeval &now) {
    copy_payload(f, event);
    inbound_frame parsed = f;
    if (parse_ies(&event->ies, event->data, event->datalen, &parsed.extras) == -1) {
        set_errstr("Unable to parse IE's");
        return drop(event, true);
    }
    const row &r = lookup(kCommands, f.subclass);
    if (r.how == road::none) {
        IAX_LOG(kFn, "Don't know what to do with IAX command %d\n", f.subclass);
        return drop(event, true);
    }
    return run_row(r, parsed, event, now);
}

dispatch_result dispatch_frame(const inbound_frame &f, iax_event *event,
                               const struct timeval &now) {
    switch (f.type) {
    case IAX_FRAME_CONTROL:
        return dispatch_control(f, event, now);
    case IAX_FRAME_IAX:
        return dispatch_command(f, event, now);
    case IAX_FRAME_HTML:
        return dispatch_html(f, event, now);
    default:
        break;
    }
    const row &r = lookup(kFrameTypes, f.type);
    if (r.how == road::none) {
        IAX_LOG(kFn, "Don't know what to do with frame type %d\n", static_cast<int8_t>(f.type));
        return drop(event, false);
    }
    return run_row(r, f, event, now);
}

} // namespace

dispatch_result dispatch_full_frame(const inbound_frame &f, iax_event *event,
                                    const struct timeval &now) {
    // Any answer but a CALLTOKEN ends a call-token exchange; the frame's own
    // work still sees its request (a REGREQ answering REGAUTH carries the token).
    const bool ends_exchange =
        f.session->token_request && !(f.type == IAX_FRAME_IAX && f.subclass == IAX_CMD_CALLTOKEN);
    dispatch_result r = dispatch_frame(f, event, now);
    if (ends_exchange && session_is_live(f.session, f.serial))
        client::forget_token_request(f.session);
    return r;
}

void retransmit_from(iax_session *session, uint8_t from) {
    struct walk {
        uint8_t base;
        uint8_t first;
    } w{session->unacked_seqno, static_cast<uint8_t>(from - session->unacked_seqno)};
    // Each sequence number held, in ascending order; equal numbers go in
    // queue order.
    retained_visit(
        session,
        [](iax_frame *fr, void *arg) {
            const auto *w = static_cast<const walk *>(arg);
            if (static_cast<uint8_t>(fr->oseqno - w->base) >= w->first)
                transmit_frame(fr);
        },
        &w);
}

} // namespace iax
