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
//
// Beyond not crashing, the run checks what the protocol promises: a bridge
// leg's peer never changes; every numbered frame a session sends its peer,
// and every one still to be sent again, has its number in the session's
// window of unacknowledged frames. When the endpoint has moved to its new
// peer, a last phase has that peer acknowledge everything while both sides
// send voice, texts and PINGs and the peer asks again with VNAKs.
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

// A full frame from the peer of `s` at `from` (call number `scallno`):
// numbered as `s` expects next, acknowledging all `s` sent.
void peer_full(iax_session *s, const sockaddr_in &from, int scallno, uint8_t type, uint8_t subclass,
               const uint8_t *payload, size_t n) {
    uint8_t frame[12 + 64];
    if (n > 64)
        n = 64;
    frame[0] = static_cast<uint8_t>(0x80 | ((scallno >> 8) & 0x7f));
    frame[1] = static_cast<uint8_t>(scallno);
    frame[2] = static_cast<uint8_t>((s->callno >> 8) & 0x7f);
    frame[3] = static_cast<uint8_t>(s->callno);
    const uint32_t ts =
        static_cast<uint32_t>(iax::clock_ms_between(harness::kStart, harness::g_now));
    frame[4] = static_cast<uint8_t>(ts >> 24);
    frame[5] = static_cast<uint8_t>(ts >> 16);
    frame[6] = static_cast<uint8_t>(ts >> 8);
    frame[7] = static_cast<uint8_t>(ts);
    frame[8] = s->iseqno;
    frame[9] = s->oseqno;
    frame[10] = type;
    frame[11] = subclass;
    std::memcpy(frame + 12, payload, n);
    iax_event_free(iax_net_process(frame, static_cast<int>(12 + n), &from));
}

// The moved endpoint and its new peer talk for a while: the peer sends voice
// (a full frame, then mini frames), texts and PINGs that acknowledge all the
// endpoint sent, and VNAKs for numbers in the endpoint's window; the
// endpoint sends texts and voice of its own. `script` (the bytes after the
// last whole record) picks what happens.
void after_the_move(iax_session *e, const uint8_t *script, size_t n) {
    const sockaddr_in peer = iax::engine_addr_sockaddr_in(e->peeraddr);
    const int peer_callno = e->peercallno;
    static const uint8_t voice[20] = {};
    static const char text[] = "after";
    for (size_t k = 0; k < 40 && iax::session_is_live(e); ++k) {
        const uint8_t op = n ? script[k % n] : static_cast<uint8_t>(k);
        switch (op % 6) {
        case 0:
            peer_full(e, peer, peer_callno, IAX_FRAME_VOICE, 4, voice, sizeof voice);
            break;
        case 1: {
            const uint32_t ts =
                static_cast<uint32_t>(iax::clock_ms_between(harness::kStart, harness::g_now));
            uint8_t mini[4 + sizeof voice] = {
                static_cast<uint8_t>((peer_callno >> 8) & 0x7f), static_cast<uint8_t>(peer_callno),
                static_cast<uint8_t>(ts >> 8), static_cast<uint8_t>(ts)};
            iax_event_free(iax_net_process(mini, sizeof mini, &peer));
            break;
        }
        case 2:
            peer_full(e, peer, peer_callno, IAX_FRAME_TEXT, 0,
                      reinterpret_cast<const uint8_t *>(text), sizeof text);
            break;
        case 3:
            peer_full(e, peer, peer_callno, IAX_FRAME_IAX, IAX_CMD_PING, voice, 0);
            break;
        case 4: {
            // A VNAK asks again from a number in the window (its iseqno).
            uint8_t frame[12];
            const uint8_t window = static_cast<uint8_t>(e->oseqno - e->unacked_seqno);
            const uint8_t from =
                static_cast<uint8_t>(e->unacked_seqno + (window ? op % window : 0));
            frame[0] = static_cast<uint8_t>(0x80 | ((peer_callno >> 8) & 0x7f));
            frame[1] = static_cast<uint8_t>(peer_callno);
            frame[2] = static_cast<uint8_t>((e->callno >> 8) & 0x7f);
            frame[3] = static_cast<uint8_t>(e->callno);
            std::memset(frame + 4, 0, 4);
            frame[7] = 1;
            frame[8] = e->iseqno;
            frame[9] = from;
            frame[10] = IAX_FRAME_IAX;
            frame[11] = IAX_CMD_VNAK;
            iax_event_free(iax_net_process(frame, sizeof frame, &peer));
            break;
        }
        default:
            iax_send_text(e, "moved");
            iax_send_voice(e, 4, voice, sizeof voice, 160);
            break;
        }
        harness::advance_ms(20 + (op >> 3) * 10);
        drain(8);
        harness::check_retained(e);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    harness::begin();
    harness::quiet_output();
    iax_set_networking(harness::checked_send, harness::nothing_to_read);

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
        for (const auto &t : targets)
            harness::check_retained(t.session);
        // A bridge leg's peer never changes.
        for (int leg = 0; leg < 2; ++leg) {
            const auto &t = targets[leg];
            if (iax::session_is_live(t.session) &&
                (!(t.session->peeraddr == iax::engine_addr_of(t.peer)) ||
                 t.session->peercallno != t.peer_callno))
                std::abort();
        }
    }
    if (iax::session_is_live(e) && !e->hidden && !(e->peeraddr == iax::engine_addr_of(bridge)))
        after_the_move(e, data + i, size - i);
    // Let every retransmission run out, transfer rejects included.
    for (int k = 0; k < 120; ++k) {
        harness::advance_ms(1000);
        drain(64);
    }
    harness::end();
    return 0;
}
