// Full-frame dispatch: frame types, controls, HTML subclasses and IAX
// commands into events, each through one table row naming the event, its
// road and the work that does the command's part. The rows of the commands
// whose protocol is the client's come from the client layer.
#include <array>
#include <cstring>
#include <utility>
#include <iterator>

#include "engine/client_layer.h"
#include "engine/clock.h"
#include "engine/delivery.h"
#include "engine/event.h"
#include "engine/inbound.h"
#include "engine/log.h"
#include "engine/retained.h"
#include "engine/retransmit.h"
#include "engine/send.h"
#include "engine/session.h"
#include "engine/state.h"
#include "engine/trunk.h"
#include "wire/names.h"

namespace iax {
namespace {

constexpr const char *kFn = "iax_header_to_event";

// A row of the frame-type and control tables, keyed by type or subclass:
// the event kind, and either a fixed road or the work that chooses one.
struct row {
    int key;
    int kind;
    road how; // with `work` null
    row_work work;
    bool copy_payload;
    bool keep_subclass; // the event carries the frame's subclass
};

void copy_payload(const inbound_frame &f, iax_event *event) {
    if (f.datalen > 0)
        std::memcpy(event->data, f.payload(), static_cast<size_t>(f.datalen));
    event->datalen = f.datalen;
}

// ---- Frame-type work ---------------------------------------------------

row_outcome on_voice(const inbound_frame &f, event_ptr event, const struct timeval &now) {
    f.session->rx_voice_format = f.subclass;
    trunk_note_voice_frame(f.session, f.ts, now);
    return {road::scheduled, std::move(event)};
}

row_outcome on_video(const inbound_frame &f, event_ptr event, const struct timeval &) {
    // The video mini frames that follow carry their own marker.
    f.session->rx_video_format = f.subclass & ~1;
    return {road::scheduled, std::move(event)};
}

// ---- IAX command work ----------------------------------------------------

row_outcome on_accept(const inbound_frame &f, event_ptr event, const struct timeval &now) {
    if (event->ies.format & f.session->capability)
        return {road::scheduled, std::move(event)};
    // No format in common: refuse the call. The REJECT is final, so the
    // session may end as soon as that frame is done with; the application
    // is told at once rather than through the queue the session's end
    // would empty.
    iax_ie_data ied;
    std::memset(&ied, 0, sizeof ied);
    iax_ie_append_str(&ied, IAX_IE_CAUSE, "Unable to negotiate codec");
    send_final(f.session, {IAX_FRAME_IAX, IAX_CMD_REJECT, 0, payload_of(ied)}, now);
    event->kind = IAX_EV_REJECT;
    return {road::direct, std::move(event)};
}

row_outcome on_lagrp(const inbound_frame &f, event_ptr event, const struct timeval &now) {
    event->ts = calc_outgoing_timestamp(f.session, 0, nullptr, now) - f.ts;
    return {road::direct, std::move(event)};
}

// A VNAK is answered only for a peer that has acknowledged something of ours
// (else a forged source could make us resend everything to a victim), and
// for the same number at most once a round trip: a storm of them costs one
// resend each round trip, and the retransmission timers still cover a lost
// resend. Within that round trip a VNAK from further on is answered at once:
// the peer took the first frames of our resend (its number acknowledges
// them), so the one it now asks for was lost again. Left to its timer, such
// a loss cost calls at 20% loss a median 0.7 s.
constexpr long long kMinVnakResendGapMs = 10;
row_outcome on_vnak(const inbound_frame &f, event_ptr event, const struct timeval &now) {
    iax_session *s = f.session;
    const long long gap = s->rtt_ms > kMinVnakResendGapMs ? s->rtt_ms : kMinVnakResendGapMs;
    const bool within_gap =
        !clock_unset(s->last_vnak_resend) && clock_ms_between(s->last_vnak_resend, now) < gap;
    if (s->peer_acked && (!within_gap || static_cast<int8_t>(f.iseqno - s->vnak_resent_from) > 0)) {
        s->last_vnak_resend = now;
        s->vnak_resent_from = f.iseqno;
        retransmit_from(s, f.iseqno);
    }
    return {road::released, std::move(event)};
}

// The peer ended the call: from now on it gets nothing but acknowledgements
// (what we still had in flight included), however long the event takes to
// reach the application.
row_outcome on_peer_end(const inbound_frame &f, event_ptr event, const struct timeval &) {
    f.session->peer_ended = true;
    trunk_drop_session(f.session);
    kClientLayer.peer_ended(f.session);
    retained_cancel_all(f.session);
    return {road::scheduled, std::move(event)};
}

row_outcome on_quelch(const inbound_frame &f, event_ptr event, const struct timeval &) {
    f.session->peer_quelched = 1;
    trunk_drop_session(f.session);
    return {road::direct, std::move(event)};
}

row_outcome on_unquelch(const inbound_frame &f, event_ptr event, const struct timeval &) {
    f.session->peer_quelched = 0;
    return {road::direct, std::move(event)};
}

// ---- Tables ----------------------------------------------------------------

// By frame type. CONTROL, IAX and HTML go on to their own tables; NULL and
// unknown types raise nothing.
constexpr row kFrameTypes[] = {
    {IAX_FRAME_DTMF, IAX_EV_DTMF, road::direct, nullptr, false, true},
    {IAX_FRAME_VOICE, IAX_EV_VOICE, road::scheduled, on_voice, true, true},
    {IAX_FRAME_VIDEO, IAX_EV_VIDEO, road::scheduled, on_video, true, true},
    {IAX_FRAME_TEXT, IAX_EV_TEXT, road::scheduled, nullptr, true, false},
    {IAX_FRAME_IMAGE, IAX_EV_IMAGE, road::scheduled, nullptr, true, true},
    {IAX_FRAME_CNG, IAX_EV_CNG, road::scheduled, nullptr, true, true},
};

// By control subclass. A control HANGUP raises nothing: the IAX command
// ends the call.
constexpr row kControls[] = {
    {IAX_CONTROL_RINGING, IAX_EV_RINGING, road::scheduled, nullptr, false, false},
    {IAX_CONTROL_ANSWER, IAX_EV_ANSWER, road::scheduled, nullptr, false, false},
    {IAX_CONTROL_BUSY, IAX_EV_BUSY, road::scheduled, nullptr, false, false},
    {IAX_CONTROL_CONGESTION, IAX_EV_BUSY, road::scheduled, nullptr, false, false},
};

// By HTML subclass byte (as received, not expanded); all go through delivery
// scheduling.
struct html_row {
    int key;
    int kind;
    int subclass;
    bool copy_payload;
};
constexpr html_row kHtml[] = {
    {IAX_HTML_URL, IAX_EV_URL, IAX_HTML_URL, true},
    {IAX_HTML_LDCOMPLETE, IAX_EV_LOADCOMPLETE, 0, false},
    {IAX_HTML_LINKURL, IAX_EV_LINKURL, IAX_HTML_LINKURL, true},
    {IAX_HTML_UNLINK, IAX_EV_UNLINK, 0, false},
    {IAX_HTML_LINKREJECT, IAX_EV_LINKREJECT, 0, false},
};

// The engine's IAX commands. The payload of every IAX frame is copied and
// parsed first.
constexpr command_row kCommands[] = {
    {IAX_CMD_PING, IAX_EV_PING, road::direct, nullptr}, // answered at hand-out
    {IAX_CMD_ACK, -1, road::released, nullptr},         // taken before the dispatch
    {IAX_CMD_HANGUP, IAX_EV_HANGUP, road::scheduled, on_peer_end},
    {IAX_CMD_REJECT, IAX_EV_REJECT, road::scheduled, on_peer_end},
    {IAX_CMD_ACCEPT, IAX_EV_ACCEPT, road::scheduled, on_accept},
    {IAX_CMD_INVAL, IAX_EV_HANGUP, road::scheduled, on_peer_end},
    {IAX_CMD_LAGRQ, IAX_EV_LAGRQ, road::scheduled, nullptr}, // answered at hand-out
    {IAX_CMD_LAGRP, IAX_EV_LAGRP, road::direct, on_lagrp},
    {IAX_CMD_REGACK, IAX_EV_REGACK, road::scheduled, nullptr},
    {IAX_CMD_REGREJ, IAX_EV_REGREJ, road::scheduled, nullptr},
    {IAX_CMD_VNAK, -1, road::released, on_vnak},
    {IAX_CMD_DPREP, IAX_EV_DPREP, road::direct, nullptr},
    {IAX_CMD_QUELCH, IAX_EV_QUELCH, road::direct, on_quelch},
    {IAX_CMD_UNQUELCH, IAX_EV_UNQUELCH, road::direct, on_unquelch},
    {IAX_CMD_POKE, IAX_EV_POKE, road::direct, nullptr}, // answered at hand-out
};

static_assert(keyed_by<&row::key>(kFrameTypes, is_frame_type), "one row per frame type");
static_assert(keyed_by<&row::key>(kControls, is_control), "one row per control");
static_assert(keyed_by<&html_row::key>(kHtml, is_html_subclass), "one row per HTML subclass");
static_assert(keyed_by<&command_row::command>(kCommands, is_command), "one row per command");

// The frame types that have tables of their own have no row here.
constexpr bool routes_are_disjoint() {
    for (const row &r : kFrameTypes)
        if (r.key == IAX_FRAME_CONTROL || r.key == IAX_FRAME_IAX || r.key == IAX_FRAME_HTML)
            return false;
    for (const command_row &r : kCommands)
        if (is_client_command(r.command))
            return false;
    return true;
}
static_assert(routes_are_disjoint(), "no frame-type row for CONTROL, IAX or HTML, and no row "
                                     "for a command the client layer does");

constexpr size_t kByteSlots = 256;
constexpr auto kFrameTypeIndex = index_by_key<&row::key, kByteSlots>(kFrameTypes);
constexpr auto kControlIndex = index_by_key<&row::key, kByteSlots>(kControls);
constexpr auto kHtmlIndex = index_by_key<&html_row::key, kByteSlots>(kHtml);
constexpr auto kCommandIndex = index_by_key<&command_row::command, kCommandSlots>(kCommands);

template <typename Row, size_t N>
const Row *lookup(const std::array<const Row *, N> &index, int key) {
    return key >= 0 && static_cast<size_t>(key) < N ? index[static_cast<size_t>(key)] : nullptr;
}

// The row of an IAX command, the engine's or the client's; null for none.
const command_row *command_row_for(int command) {
    if (const command_row *r = lookup(kCommandIndex, command))
        return r;
    return lookup(kClientLayer.commands, command);
}

// Sends an event down the road its row's work chose.
dispatch_result take_road(const inbound_frame &f, row_outcome out, const struct timeval &now) {
    if (!out.event)
        return {nullptr, true};
    // The work may have ended the session; an event must not outlive it.
    if (!session_is_live(f.session, f.serial))
        return {nullptr, false};
    switch (out.how) {
    case road::direct:
        return {out.event.release(), true};
    case road::scheduled:
        schedule_delivery(std::move(out.event), f.ts, now);
        return {nullptr, true};
    case road::released:
        break;
    }
    return {nullptr, true};
}

row_outcome run_work(int kind, road how, row_work work, const inbound_frame &f, event_ptr event,
                     const struct timeval &now) {
    event->kind = kind;
    return work ? work(f, std::move(event), now) : row_outcome{how, std::move(event)};
}

dispatch_result run_row(const row &r, const inbound_frame &f, event_ptr event,
                        const struct timeval &now) {
    if (r.copy_payload)
        copy_payload(f, event.get());
    if (r.keep_subclass)
        event->subclass = f.subclass;
    return take_road(f, run_work(r.kind, r.how, r.work, f, std::move(event), now), now);
}

// The frame's event goes no further (the handle releases it).
dispatch_result drop(event_ptr, bool acknowledge) {
    return {nullptr, acknowledge};
}

dispatch_result dispatch_control(const inbound_frame &f, event_ptr event,
                                 const struct timeval &now) {
    const row *r = lookup(kControlIndex, f.subclass);
    if (!r) {
        // "ZEL control" is the name this line has always given control
        // frames, the one users' logs and scripts look for: kept as it is.
        IAX_LOG(kFn, "Don't know what to do with ZEL control %d\n", f.subclass);
        return drop(std::move(event), false);
    }
    return run_row(*r, f, std::move(event), now);
}

dispatch_result dispatch_html(const inbound_frame &f, event_ptr event, const struct timeval &now) {
    const html_row *h = lookup(kHtmlIndex, f.subclass_byte);
    if (!h) {
        IAX_LOG(kFn, "Don't know how to handle HTML type %d frames\n", f.subclass_byte);
        return drop(std::move(event), false);
    }
    event->kind = h->kind;
    event->subclass = h->subclass;
    if (h->copy_payload)
        copy_payload(f, event.get());
    schedule_delivery(std::move(event), f.ts, now);
    return {nullptr, true};
}

dispatch_result dispatch_command(const inbound_frame &f, event_ptr event,
                                 const struct timeval &now) {
    copy_payload(f, event.get());
    inbound_frame parsed = f;
    if (parse_ies(&event->ies, event->data, event->datalen, &parsed.extras) == -1) {
        set_errstr("Unable to parse IE's");
        return drop(std::move(event), true);
    }
    if (parsed.extras.address)
        event_note_apparent_addr(event.get(), parsed.extras.address, parsed.extras.address_len);
    const command_row *r = command_row_for(f.subclass);
    if (!r) {
        IAX_LOG(kFn, "Don't know what to do with IAX command %d\n", f.subclass);
        return drop(std::move(event), true);
    }
    return take_road(parsed, run_work(r->kind, r->how, r->work, parsed, std::move(event), now),
                     now);
}

dispatch_result dispatch_frame(const inbound_frame &f, event_ptr event, const struct timeval &now) {
    switch (f.type) {
    case IAX_FRAME_CONTROL:
        return dispatch_control(f, std::move(event), now);
    case IAX_FRAME_IAX:
        return dispatch_command(f, std::move(event), now);
    case IAX_FRAME_HTML:
        return dispatch_html(f, std::move(event), now);
    default:
        break;
    }
    const row *r = lookup(kFrameTypeIndex, f.type);
    if (!r) {
        IAX_LOG(kFn, "Don't know what to do with frame type %d\n", static_cast<int8_t>(f.type));
        return drop(std::move(event), false);
    }
    return run_row(*r, f, std::move(event), now);
}

} // namespace

dispatch_result dispatch_full_frame(const inbound_frame &f, event_ptr event,
                                    const struct timeval &now) {
    // Any answer but a CALLTOKEN ends a call-token exchange; the frame's own
    // work still sees its request (a REGREQ answering REGAUTH carries the token).
    const bool ends_exchange = kClientLayer.request_open(f.session) &&
                               !(f.type == IAX_FRAME_IAX && f.subclass == IAX_CMD_CALLTOKEN);
    dispatch_result r = dispatch_frame(f, std::move(event), now);
    if (ends_exchange && session_is_live(f.session, f.serial))
        kClientLayer.request_answered(f.session);
    return r;
}

dispatch_result dispatch_bare_ack(const inbound_frame &f) {
    // What the dispatch of such an ACK would do besides making and dropping
    // its event: it answers a call-token exchange like any other frame.
    if (kClientLayer.request_open(f.session))
        kClientLayer.request_answered(f.session);
    return {nullptr, true};
}

} // namespace iax
