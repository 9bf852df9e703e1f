// The client layer as the engine sees it: the client's part of a session
// record and the dispatch rows of the commands whose protocol is the
// client's.
#include <cstring>
#include <utility>
#include <openssl/crypto.h>

#include "client/inbound.h"
#include "client/session_part.h"
#include "client/stats.h"
#include "engine/client_layer.h"
#include "engine/log.h"
#include "engine/memory.h"
#include "engine/send.h"
#include "engine/session.h"
#include "wire/names.h"

namespace iax::client {

client_credentials *credentials_to_store(iax_session *s) {
    client_session &p = part(s);
    if (!p.credentials) {
        p.credentials = static_cast<client_credentials *>(mem_calloc(1, sizeof *p.credentials));
        if (!p.credentials)
            set_errstr("Out of memory\n");
    }
    return p.credentials;
}

namespace {

void part_start(client_session *part) {
    part->keepalive_scheduled = false;
}

void part_end(client_session *part) {
    // The block goes back to the allocator: no secret may stay readable in it.
    if (part->credentials) {
        OPENSSL_cleanse(part->credentials->secret, sizeof part->credentials->secret);
        mem_free(part->credentials);
        part->credentials = nullptr;
    }
    mem_free(part->token_request);
    part->token_request = nullptr;
}

void answer_ping(iax_session *s, uint32_t ts, const struct timeval &now) {
    send_pong_report(s, ts, now);
}

// ---- Rows' work ------------------------------------------------------------

row_outcome on_new(const inbound_frame &f, event_ptr event, const struct timeval &) {
    f.session->capability = event->ies.capability;
    take_codec_prefs(f.session, &event->ies);
    // The caller may go on in clear, as it would with a peer that never
    // heard of encryption.
    if (f.extras.encryption)
        IAX_LOG("iax_header_to_event",
                "NEW from callno %d asks for encryption (methods 0x%x), which this library "
                "does not support: the call goes on in clear\n",
                f.session->peercallno, f.extras.encryption_methods());
    return {road::scheduled, std::move(event)};
}

row_outcome pong(const inbound_frame &f, event_ptr event, const struct timeval &now) {
    on_pong(f.session, event.get(), now);
    return {road::direct, std::move(event)};
}

row_outcome authreq(const inbound_frame &f, event_ptr event, const struct timeval &now) {
    if (f.extras.encryption_methods() != 0) {
        refuse_encryption(f.session, event.get(), now);
        return {road::scheduled, std::move(event)};
    }
    return {answer_authreq(f.session, event.get(), now) ? road::released : road::scheduled,
            std::move(event)};
}

// A challenge the library may not answer ends the registration: the
// application learns of it as a refusal carrying the challenge's elements.
row_outcome regauth(const inbound_frame &f, event_ptr event, const struct timeval &now) {
    if (answer_regauth(f.session, event.get(), now))
        return {road::released, std::move(event)};
    event->kind = IAX_EV_REGREJ;
    return {road::scheduled, std::move(event)};
}

row_outcome txreq(const inbound_frame &f, event_ptr event, const struct timeval &now) {
    on_txreq(f.session, &event->ies, f.extras, f.ts, f.addr, now);
    return {road::released, std::move(event)};
}

row_outcome txcnt(const inbound_frame &f, event_ptr event, const struct timeval &now) {
    on_txcnt(f.session, &event->ies, f.ts, f.addr, now);
    return {road::released, std::move(event)};
}

row_outcome txacc(const inbound_frame &f, event_ptr event, const struct timeval &now) {
    on_txacc(f.session, &event->ies, f.ts, f.addr, now);
    return {road::released, std::move(event)};
}

row_outcome txready(const inbound_frame &f, event_ptr event, const struct timeval &now) {
    send_ack(f.session, f.ts, f.iseqno, now);
    return {road::direct, on_txready(f.session, std::move(event), f.addr, now)};
}

// The transfer is complete: the application hears of it at once, since the
// jitter buffer the event would wait in is reset by the transfer.
row_outcome txrel(const inbound_frame &f, event_ptr event, const struct timeval &now) {
    send_ack(f.session, f.ts, f.iseqno, now);
    return {road::direct, on_txrel(f.session, std::move(event), now)};
}

row_outcome txrej(const inbound_frame &f, event_ptr event, const struct timeval &now) {
    return {road::direct, on_txrej(f.session, std::move(event), now)};
}

// The serving side's commands: an event for the application that asked to
// serve them, else the same debug line and release as any command the
// library does not handle.
row_outcome serving(const inbound_frame &f, event_ptr event, const struct timeval &) {
    if (serving_side_takes(f.session, f.subclass))
        return {road::scheduled, std::move(event)};
    IAX_LOG("iax_header_to_event", "Don't know what to do with IAX command %d\n", f.subclass);
    return {road::released, std::move(event)};
}

row_outcome calltoken(const inbound_frame &f, event_ptr event, const struct timeval &now) {
    return {road::direct, on_calltoken(f.session, std::move(event), f.extras.calltoken,
                                       f.extras.calltoken_len, now)};
}

// ---- Rows --------------------------------------------------------------------

constexpr command_row kRows[] = {
    {IAX_CMD_NEW, IAX_EV_NEW, road::scheduled, on_new},
    {IAX_CMD_PONG, IAX_EV_PONG, road::direct, pong},
    {IAX_CMD_AUTHREQ, IAX_EV_AUTHREQ, road::scheduled, authreq},
    {IAX_CMD_REGAUTH, -1, road::released, regauth},
    {IAX_CMD_TXREQ, -1, road::released, txreq},
    {IAX_CMD_TXCNT, -1, road::released, txcnt},
    {IAX_CMD_TXACC, -1, road::released, txacc},
    {IAX_CMD_TXREADY, IAX_EV_TXREADY, road::direct, txready},
    {IAX_CMD_TXREL, IAX_EV_TXREL, road::direct, txrel},
    {IAX_CMD_TXREJ, IAX_EV_TXREJ, road::direct, txrej},
    {IAX_CMD_CALLTOKEN, -1, road::released, calltoken},
    {IAX_CMD_AUTHREP, IAX_EV_AUTHREP, road::scheduled, serving},
    {IAX_CMD_REGREQ, IAX_EV_REGREQ, road::scheduled, serving},
    {IAX_CMD_REGREL, IAX_EV_REGREL, road::scheduled, serving},
};

static_assert(keyed_by<&command_row::command>(kRows, is_command), "one row per command");

// Exactly the commands the engine leaves to the client.
constexpr bool rows_are_the_client_commands() {
    for (const command_row &r : kRows)
        if (!is_client_command(r.command))
            return false;
    return std::size(kRows) == std::size(kClientCommands);
}
static_assert(rows_are_the_client_commands(), "a row for each client command and no other");

} // namespace
} // namespace iax::client

namespace iax {

constexpr client_layer kClientLayer{
    .part_size = sizeof(client_session),
    .part_align = alignof(client_session),
    .part_start = client::part_start,
    .part_end = client::part_end,
    .peer_ended = client::cancel_keepalive,
    .answer_ping = client::answer_ping,
    .request_open = client::token_request_open,
    .request_answered = client::forget_token_request,
    .commands = index_by_key<&command_row::command, kCommandSlots>(client::kRows),
};

} // namespace iax
