// What the engine asks of the client layer, and all it knows of it: the
// size of the client's part of a session record, a few calls at fixed
// points of a session's life, and the dispatch rows of the commands whose
// protocol is the client's (authentication, registration, transfer, call
// tokens, PONG). The client fills one constant record of this shape; the
// engine includes nothing of the client.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <sys/time.h>

#include <iaxkit/iaxkit.h>

#include "engine/event.h"
#include "engine/inbound.h"
#include "wire/names.h"

// The client's part of a session record (credentials, registration,
// bridging, codec preferences, keep-alive, the kept first request). It is
// allocated with the record and freed with it; only client code reads it.
struct client_session;

namespace iax {

// Where a received frame's event goes once its row's work is done.
enum class road : uint8_t {
    direct,    // handed out at once
    scheduled, // through delivery scheduling
    released,  // consumed by the library
};

// What a row's work did: the road its event takes, and that event (null
// when the work has let it go).
struct row_outcome {
    road how;
    event_ptr event;
};

using row_work = row_outcome (*)(const inbound_frame &f, event_ptr event,
                                 const struct timeval &now);

// The dispatch row of one IAX command: the event kind it raises (-1: none)
// and either a fixed road or the work that chooses one.
struct command_row {
    int command;
    int kind;
    road how; // with `work` null
    row_work work;
};

// Slots of a by-command index: one for every command number in use.
inline constexpr size_t kCommandSlots = static_cast<size_t>(last_command) + 1;

// The commands whose rows are the client's. The engine's own table holds
// every other command, and both sides check that at compile time.
inline constexpr int kClientCommands[] = {
    IAX_CMD_NEW,       IAX_CMD_PONG,    IAX_CMD_AUTHREQ, IAX_CMD_REGAUTH, IAX_CMD_TXREQ,
    IAX_CMD_TXCNT,     IAX_CMD_TXACC,   IAX_CMD_TXREADY, IAX_CMD_TXREL,   IAX_CMD_TXREJ,
    IAX_CMD_CALLTOKEN, IAX_CMD_AUTHREP, IAX_CMD_REGREQ,  IAX_CMD_REGREL,
};

constexpr bool is_client_command(int command) {
    for (int c : kClientCommands)
        if (c == command)
            return true;
    return false;
}

struct client_layer {
    // Size and alignment of struct client_session.
    size_t part_size;
    size_t part_align;
    // A new record's part, zeroed, is made ready.
    void (*part_start)(client_session *part);
    // The session is being destroyed: its part frees what it owns and
    // leaves nothing secret behind.
    void (*part_end)(client_session *part);
    // The peer ended the call (HANGUP, REJECT, INVAL): probing it stops.
    void (*peer_ended)(iax_session *s);
    // PING or POKE handed out: the answer is a PONG with our receiver report.
    void (*answer_ping)(iax_session *s, uint32_t ts, const struct timeval &now);
    // A first request waits for its answer (it may still get a call token).
    bool (*request_open)(const iax_session *s);
    // That request got an answer other than a call token.
    void (*request_answered)(iax_session *s);
    // The client's rows by command number (null: not the client's).
    std::array<const command_row *, kCommandSlots> commands;
};

// Defined by the client layer.
extern const client_layer kClientLayer;

} // namespace iax
