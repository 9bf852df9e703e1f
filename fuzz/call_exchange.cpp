// Fuzz target: a placed call driven by arbitrary peer frames, application
// operations and timing. Each input dials a peer with a user name and a
// secret, then plays records at the call:
//
//   [op] ...
//   op bits 0-1 = 0: a peer frame [type] [subclass byte] [n] [n payload bytes];
//                    the harness writes a header that reaches the session
//                    (op bit 2 set: a wrong sequence number)
//   op bits 0-1 = 1: the clock moves (op >> 2) x 25 ms and the loop runs
//   op bits 0-1 = 2: an application operation (op >> 2) with one argument byte
//   op bits 0-1 = 3: a raw datagram [n] [n bytes] from the peer
//
// AUTHREQ events are answered with iax_auth_reply, as an application would.
// Beyond not crashing, the run checks what reliable delivery promises: every
// numbered frame sent to the peer, and every one still to be sent again, has
// its number in the session's window of unacknowledged frames (a number the
// peer acknowledged never goes again), and once the peer has acknowledged
// everything nothing is left to send again.
#include <arpa/inet.h>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include <iaxkit/iaxkit.h>

#include "client/session_part.h"
#include "engine/retained.h"
#include "engine/session.h"
#include "harness.h"

namespace {

using harness::advance_ms;
using harness::g_now;

// Fits in the low byte, so peer_frame writes source call number bytes 0x80 and 0x4d.
constexpr int kPeerCallno = 77;

// The library may free the session during any step, so once the call is placed each dereference of
// the pointer comes behind a live() check.
struct call_state {
    iax_session *session;
    uint64_t serial;
    sockaddr_in peer;
    uint8_t peer_oseqno;
    bool live() const { return iax::session_is_live(session, serial); }
};

// Takes ownership of the event. The reply must come before iax_event_free because it reads the
// challenge out of the event.
void handle(call_state &c, iax_event *e) {
    if (e->kind == IAX_EV_AUTHREQ && c.live() && e->session == c.session)
        iax_auth_reply(c.session, "typed secret", e->ies.challenge, e->ies.authmethods);
    // A NEW here belongs to a second session opened by the peer's bytes. Only pointers are
    // compared, so c.session need not be live.
    if (e->kind == IAX_EV_NEW && e->session && e->session != c.session) {
        unsigned int formats[40];
        iax_pref_codec_get(e->session, formats, 40);
    }
    iax_event_free(e);
}

// Stops at the first empty answer; the cap of 64 keeps one step finite even if events keep coming.
void run_loop(call_state &c) {
    for (int i = 0; i < 64; ++i) {
        iax_event *e = iax_get_event(0);
        if (!e)
            return;
        handle(c, e);
    }
}

// Operations go out whatever state the call is in. For example op 78 has low bits 2 and 78 >> 2 =
// 19, which lands in the default case: an odd argument hangs up, an even one rejects.
void app_operation(call_state &c, uint8_t which, uint8_t arg) {
    if (!c.live())
        return;
    iax_session *s = c.session;
    static const uint8_t payload[64] = {0x7f};
    // At most 63, so no send reads past the 64-byte payload; zero-length sends occur too.
    const int len = arg % 64;
    switch (which % 20) {
    case 0:
        // The sample count need not agree with the data: argument 200 sends 8 bytes declared as
        // 200 samples.
        iax_send_voice(s, 4, payload, len, arg);
        break;
    case 1:
        iax_send_voice(s, 1 << (arg % 12), payload, len, 160);
        break;
    case 2:
        iax_send_dtmf(s, static_cast<char>(arg));
        break;
    case 3:
        iax_send_cng(s, arg, payload, len);
        break;
    case 4:
        iax_send_image(s, 1, payload, len);
        break;
    case 5:
        iax_send_video(s, (1 << 16) | (arg & 1), payload, len, arg & 2);
        break;
    case 6:
        iax_send_video_trunk(s, 1 << 16, payload, len, arg & 1, arg & 2);
        break;
    case 7:
        iax_send_text(s, "text");
        break;
    case 8:
        iax_send_url(s, "http://example.org/", arg & 1);
        break;
    case 9:
        iax_quelch_moh(s, arg & 1);
        break;
    case 10:
        iax_unquelch(s);
        break;
    case 11:
        iax_send_ping(s);
        break;
    case 12:
        iax_lag_request(s);
        break;
    case 13:
        iax_dial(s, "123");
        break;
    case 14:
        // The unsigned 1u matters, since the shift reaches bit 31. This case and the next edit the
        // preference list that the main loop checks after each record.
        iax_pref_codec_add(s, 1u << (arg % 32));
        break;
    case 15:
        iax_pref_codec_del(s, 1u << (arg % 32));
        break;
    case 16: {
        int rtt;
        iax_netstat local, remote;
        iax_get_netstats(s, &rtt, &local, &remote);
        break;
    }
    case 17:
        iax_accept(s, 1 << (arg % 12));
        break;
    case 18:
        // The challenge is null exactly when bit 0 of the methods is clear: argument 2 gives null
        // with methods 2, argument 3 gives "chal" with methods 3.
        iax_auth_reply(s, "pw", (arg & 1) ? "chal" : nullptr, arg & 3);
        break;
    default:
        if (arg & 1)
            iax_hangup(s, nullptr);
        else
            iax_reject(s, "fuzz");
        break;
    }
}

// Builds a 12-byte full-frame header from the session's current numbers, so that the payload gets
// past call matching and sequencing. It does nothing once the session is gone.
void peer_frame(call_state &c, bool wrong_seq, uint8_t type, uint8_t subclass,
                const uint8_t *payload, size_t n) {
    if (!c.live())
        return;
    iax_session *s = c.session;
    // Room for the largest payload: n comes from a single input byte, so it never exceeds 255.
    uint8_t frame[12 + 255];
    frame[0] = static_cast<uint8_t>(0x80 | (kPeerCallno >> 8));
    frame[1] = static_cast<uint8_t>(kPeerCallno);
    frame[2] = static_cast<uint8_t>((s->callno >> 8) & 0x7f);
    frame[3] = static_cast<uint8_t>(s->callno);
    // Milliseconds since the run began; after 250 ms the four bytes are 0, 0, 0, 0xfa.
    const uint32_t ts = static_cast<uint32_t>(iax::clock_ms_between(harness::kStart, g_now));
    frame[4] = static_cast<uint8_t>(ts >> 24);
    frame[5] = static_cast<uint8_t>(ts >> 16);
    frame[6] = static_cast<uint8_t>(ts >> 8);
    frame[7] = static_cast<uint8_t>(ts);
    // The frame carries the number the session expects next, or one past it, wrapping from 255 to
    // 0. The byte after it acknowledges what the session has sent so far.
    frame[8] = wrong_seq ? static_cast<uint8_t>(s->iseqno + 1) : s->iseqno;
    frame[9] = s->oseqno;
    frame[10] = static_cast<uint8_t>(type % 12);
    frame[11] = subclass;
    std::memcpy(frame + 12, payload, n);
    if (iax_event *e = iax_net_process(frame, static_cast<int>(12 + n), &c.peer))
        handle(c, e);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    harness::begin();
    harness::quiet_output();
    iax_set_networking(harness::checked_send, harness::nothing_to_read);

    call_state c{};
    c.session = iax_session_new();
    if (!c.session) {
        iax::library_reset();
        return 0;
    }
    c.serial = c.session->serial;
    c.peer.sin_family = AF_INET;
    c.peer.sin_port = htons(4569);
    c.peer.sin_addr.s_addr = htonl(0x7f000009);
    iax_pref_codec_add(c.session, 4);
    if (iax_call(c.session, "100", "Fuzz", "u7:pw@127.0.0.9/200@ctx", "en", 0, 4, 6) < 0)
        std::abort();

    size_t i = 0;
    while (i < size) {
        const uint8_t op = data[i++];
        switch (op & 3) {
        case 0: {
            if (i + 3 > size)
                break;
            const uint8_t type = data[i], subclass = data[i + 1];
            size_t n = data[i + 2];
            i += 3;
            if (n > size - i)
                n = size - i;
            peer_frame(c, op & 4, type, subclass, data + i, n);
            i += n;
            break;
        }
        case 1:
            advance_ms((op >> 2) * 25L);
            run_loop(c);
            break;
        case 2:
            if (i < size)
                app_operation(c, op >> 2, data[i++]);
            break;
        default: {
            if (i >= size)
                break;
            size_t n = data[i++];
            if (n > size - i)
                n = size - i;
            if (iax_event *e = iax_net_process(data + i, static_cast<int>(n), &c.peer))
                handle(c, e);
            i += n;
            break;
        }
        }
        if (c.live() &&
            (c.session->client->codec_prefs_len < 0 || c.session->client->codec_prefs_len > 31 ||
             c.session->client->codec_prefs[31] != '\0'))
            std::abort();
        harness::check_retained(c.session);
    }
    // The peer acknowledges everything (a PING carries its iseqno): nothing
    // of ours is left to send again.
    if (c.live() && !c.session->hidden) {
        static const uint8_t no_payload[1] = {};
        peer_frame(c, false, IAX_FRAME_IAX, IAX_CMD_PING, no_payload, 0);
        run_loop(c);
        if (c.live() && c.session->unacked_seqno == c.session->oseqno)
            iax::retained_for_each(c.session, [](iax_frame *f) {
                if (f->retries_left > 0 && !f->via_transfer)
                    std::abort();
            });
        harness::check_retained(c.session);
    }
    // Let every timer and retransmission run out.
    for (int k = 0; k < 60; ++k) {
        advance_ms(1000);
        run_loop(c);
    }
    harness::end();
    return 0;
}
