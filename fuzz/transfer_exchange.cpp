// Fuzz target: the transfer and registration exchanges driven by arbitrary
// frames. Each input sets up a bridge holding two calls in transfer, a call
// in the endpoint role and a registration, then plays a sequence of frames
// at them with fuzzer-chosen commands, elements and timing.
//
// Input: repeated records of
//   [target] [command] [element length n] [n element bytes] [clock step]
// target bits 0-1 pick the session (bridge leg a, bridge leg b, endpoint,
// registration), bit 2 sends from the session's transfer address instead of
// its peer, bit 3 gives the frame a wrong sequence number. The harness fills
// in the header so that most frames reach the handlers.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include <iaxkit/iaxkit.h>

#include "engine/session.h"
#include "harness.h"
#include "../tests/support/session_state.h"

namespace {

iax_session *call_with(const sockaddr_in &peer, int peercallno) {
    iax_session *s = iax_session_new();
    if (s)
        iaxtest::aim_at_peer(s, peer, peercallno);
    return s;
}

// The commands worth reaching; anything else is taken as a raw command byte.
constexpr uint8_t kCommands[] = {IAX_CMD_TXREQ,  IAX_CMD_TXCNT,  IAX_CMD_TXACC,   IAX_CMD_TXREADY,
                                 IAX_CMD_TXREL,  IAX_CMD_TXREJ,  IAX_CMD_REGAUTH, IAX_CMD_REGACK,
                                 IAX_CMD_REGREJ, IAX_CMD_QUELCH, IAX_CMD_ACK,     IAX_CMD_HANGUP};

void drain(int rounds) {
    for (int i = 0; i < rounds; ++i) {
        iax_event *e = iax_get_event(0);
        if (!e)
            return;
        iax_event_free(e);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    harness::begin();
    harness::quiet_output();
    iax_set_networking(harness::discard_send, harness::nothing_to_read);

    const sockaddr_in x = harness::addr_of("192.0.2.1"), y = harness::addr_of("192.0.2.2"),
                      bridge = harness::addr_of("192.0.2.3"),
                      server = harness::addr_of("192.0.2.4");
    iax_session *a = call_with(x, 11);
    iax_session *b = call_with(y, 22);
    iax_session *e = call_with(bridge, 33);
    iax_session *r = iax_session_new();
    if (!a || !b || !e || !r) {
        iax::library_reset();
        return 0;
    }
    iax_quelch_moh(a, 1);
    iax_setup_transfer(a, b);
    iax_register(r, "192.0.2.4", "user", "secret", 60);
    struct {
        iax_session *session;
        sockaddr_in peer;
        int peer_callno;
    } targets[4] = {{a, x, 11}, {b, y, 22}, {e, bridge, 33}, {r, server, 44}};

    size_t i = 0;
    while (i + 3 <= size) {
        const uint8_t target = data[i];
        const uint8_t cmd = data[i + 1];
        const size_t n = data[i + 2];
        i += 3;
        if (i + n > size)
            break;
        const auto &t = targets[target & 3];
        if (!iax::session_is_live(t.session))
            break;
        iax_session *s = t.session;
        const bool via_transfer = (target & 4) && s->transfer_state != iax::transfer_phase::none;
        const sockaddr_in from =
            via_transfer ? iax::engine_addr_sockaddr_in(s->transfer_addr) : t.peer;
        const int scallno = via_transfer ? s->transfer_peer_callno : t.peer_callno;
        const int oseqno = (target & 8) ? s->iseqno + 1 : s->iseqno;
        const uint8_t command =
            cmd < 2 * sizeof kCommands ? kCommands[cmd % sizeof kCommands] : cmd;

        uint8_t frame[12 + 255];
        frame[0] = static_cast<uint8_t>(0x80 | ((scallno >> 8) & 0x7f));
        frame[1] = static_cast<uint8_t>(scallno);
        frame[2] = static_cast<uint8_t>((s->callno >> 8) & 0x7f);
        frame[3] = static_cast<uint8_t>(s->callno);
        const uint32_t ts = static_cast<uint32_t>(10 * i);
        frame[4] = static_cast<uint8_t>(ts >> 24);
        frame[5] = static_cast<uint8_t>(ts >> 16);
        frame[6] = static_cast<uint8_t>(ts >> 8);
        frame[7] = static_cast<uint8_t>(ts);
        frame[8] = static_cast<uint8_t>(oseqno);
        frame[9] = s->oseqno;
        frame[10] = IAX_FRAME_IAX;
        frame[11] = command;
        std::memcpy(frame + 12, data + i, n);
        i += n;
        iax_event *ev = iax_net_process(frame, static_cast<int>(12 + n), &from);
        if (ev)
            iax_event_free(ev);

        if (i < size) {
            harness::advance_ms(data[i++] * 40);
        }
        drain(8);
    }
    // Let every retransmission run out, transfer rejects included.
    for (int k = 0; k < 120; ++k) {
        harness::advance_ms(1000);
        drain(64);
    }
    harness::end();
    return 0;
}
