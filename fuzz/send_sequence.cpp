// Drives the send path, the scheduler queue and session destruction with a
// fuzzer-chosen sequence of operations and clock steps (backwards too), on
// one or two sessions, with the event loop run in between. Checks that no
// frame record outlives its send, that the queue holds only what belongs
// to it, that each session's outbox holds exactly its queued frames, and
// that nothing goes out again for a (session, sequence number) once it was
// cancelled.
//
// Input: a flags byte (bit 0 debug log), then operations of four bytes
// [op] [a] [b] [c]; the op's low four bits pick what happens, bit 4 picks
// the session.
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <sys/time.h>

#include <iaxkit/iaxkit.h>

#include "engine/clock.h"
#include "engine/retained.h"
#include "engine/sched.h"
#include "engine/send.h"
#include "engine/session.h"
#include "engine/state.h"
#include "harness.h"
#include "../tests/support/session_state.h"

namespace {

using harness::advance_ms;

int g_failing_sends = 0;

// The two sessions, and the sequence numbers of each whose frames were
// cancelled and not numbered afresh since.
iax_session *g_sessions[2] = {};
bool g_cancelled[2][256] = {};

void forget_cancelled(int which) {
    std::memset(g_cancelled[which], 0, sizeof g_cancelled[which]);
}

// A frame sent again carries the retransmission flag (nothing answers with
// a VNAK here, so no other road sends one again): none may belong to a
// cancelled number. A first copy numbers afresh.
void check_not_cancelled(const uint8_t *b, size_t len) {
    if (len < IAX_FULL_HEADER_SIZE || !(b[0] & 0x80))
        return;
    const int callno = ((b[0] & 0x7f) << 8) | b[1];
    for (int i = 0; i < 2; ++i) {
        iax_session *s = g_sessions[i];
        if (!s || !iax::session_is_live(s) || s->callno != callno)
            continue;
        if (!(b[2] & 0x80))
            g_cancelled[i][b[8]] = false;
        else if (g_cancelled[i][b[8]])
            std::abort(); // a cancelled frame went out again
    }
}

ssize_t sink_send(int, const void *buf, size_t len, int, const struct sockaddr *, socklen_t) {
    check_not_cancelled(static_cast<const uint8_t *>(buf), len);
    if (g_failing_sends > 0) {
        --g_failing_sends;
        errno = ENOBUFS;
        return -1;
    }
    return static_cast<ssize_t>(len);
}

iax_session *fresh_session(int n) {
    iax_session *s = iax_session_new();
    if (!s)
        return nullptr;
    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    peer.sin_port = htons(4569);
    peer.sin_addr.s_addr = htonl(0x0a000001 + n);
    iaxtest::aim_at_peer(s, peer, 100 + n);
    return s;
}

void drain() {
    for (int i = 0; i < 8; ++i) {
        iax_event *e = iax_get_event(0);
        if (!e)
            break;
        iax_event_free(e);
    }
}

// Every queued retained frame belongs to a live session. With `outboxes`,
// also: each is found in its session's outbox under its own number, and an
// outbox holds no other frames (the window grows and wraps as it moves).
// That costs a lookup per frame and 256 per outbox, so it runs every few
// operations rather than after each.
void check_invariants(iax_session *const (&sessions)[2], bool outboxes) {
    if (iax_get_frames() != 0)
        std::abort(); // a frame record outlived its send
    struct tally {
        iax_session *const (&sessions)[2];
        bool outboxes;
        size_t queued[2];
    } t{sessions, outboxes, {0, 0}};
    iax::sched_visit(
        [](const iax_sched *e, void *arg) {
            const iax::retained_ptr *frame = e->job.frame();
            if (!frame)
                return;
            const iax_frame *f = &(*frame)->frame;
            if (!iax::session_is_live(f->session))
                std::abort(); // a frame queued for a dead session
            auto *t = static_cast<tally *>(arg);
            if (!t->outboxes)
                return;
            struct search {
                const iax_frame *want;
                bool found;
            } look{f, false};
            iax::retained_visit_seqno(
                f->session, static_cast<uint8_t>(f->oseqno),
                [](iax_frame *held, void *arg) {
                    auto *look = static_cast<search *>(arg);
                    look->found |= held == look->want;
                },
                &look);
            if (!look.found)
                std::abort(); // a queued frame its outbox cannot find
            for (int i = 0; i < 2; ++i)
                t->queued[i] += f->session == t->sessions[i];
        },
        &t);
    for (int i = 0; i < 2 && outboxes; ++i) {
        if (!sessions[i] || !iax::session_is_live(sessions[i]))
            continue;
        size_t held = 0;
        iax::retained_for_each(sessions[i], [&](iax_frame *) { ++held; });
        if (held != t.queued[i])
            std::abort(); // the outbox holds other frames than the queue
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0)
        return 0;
    harness::begin();
    g_failing_sends = 0;
    iax_set_networking(sink_send, harness::nothing_to_read);
    harness::quiet_output();
    if (data[0] & 1)
        iax_enable_debug();
    iax_session *(&sessions)[2] = g_sessions;
    sessions[0] = fresh_session(0);
    sessions[1] = fresh_session(1);
    forget_cancelled(0);
    forget_cancelled(1);
    unsigned char payload[600];
    std::memset(payload, 0x5a, sizeof payload);

    for (size_t pos = 1; pos + 4 <= size; pos += 4) {
        const uint8_t op = data[pos], a = data[pos + 1], b = data[pos + 2], c = data[pos + 3];
        iax_session *&s = sessions[(op >> 4) & 1];
        // A final frame falling due destroys its session inside the loop.
        if (s && !iax::session_is_live(s))
            s = nullptr;
        if (!s) {
            forget_cancelled((op >> 4) & 1);
            s = fresh_session((op >> 4) & 1);
            if (!s)
                continue;
        }
        const struct timeval now = iax::clock_now();
        const int len = (b * 2 + c) % static_cast<int>(sizeof payload);
        switch (op & 15) {
        case 0:
            advance_ms(a * 4 + (b << 10));
            break;
        case 1:
            advance_ms(-static_cast<long long>(a) * 3);
            break;
        case 2: // voice: format bit, samples
            iax::send_reliable(
                s, {IAX_FRAME_VOICE, 1 << (a % 11), 0, {payload, len}, (b << 4) | (c & 15)}, now);
            break;
        case 3: // video with marker, maybe forced full
            iax::send_command(s,
                              {IAX_FRAME_VIDEO, (1 << (16 + a % 8)) | (b & 1), 0, {payload, len}},
                              {.immediate = true, .force_full = (c & 1) != 0}, now);
            break;
        case 4: // any frame type and subclass, reliable
            iax::send_reliable(s, {a % 12, (b << 8) | c, 0, {payload, len % 64}}, now);
            break;
        case 5: // immediate with a given sequence number and timestamp
            iax::send_immediate(
                s,
                {IAX_FRAME_IAX, a % 38, static_cast<uint32_t>((b << 8) | c), {payload, len % 64}},
                a, now);
            break;
        case 6:
            iaxtest::set_transfer_target(s, s->peeraddr, s->transfer_peer_callno,
                                         (static_cast<uint32_t>(b) << 8) | c,
                                         static_cast<iax::transfer_phase>(a & 3));
            iax::send_via_transfer(s, {IAX_FRAME_IAX, 22 + a % 6, 0, {payload, len % 32}}, now);
            break;
        case 7:
            iax::send_final(s, {IAX_FRAME_IAX, IAX_CMD_HANGUP, 0, {payload, len % 32}}, now);
            break;
        case 8:
            iax::retained_cancel_seqno(s, a);
            g_cancelled[(op >> 4) & 1][a] = true;
            break;
        case 9:
            iax::retained_cancel_all(s);
            std::memset(g_cancelled[(op >> 4) & 1], 1, 256);
            break;
        case 10:
            iaxtest::set_round_trip(s,
                                    static_cast<int>((static_cast<uint32_t>(a) << 24) |
                                                     (static_cast<uint32_t>(b) << 16) | (c << 8)));
            break;
        case 11:
            iax_destroy(s);
            s = nullptr;
            break;
        case 12:
            g_failing_sends = a & 3;
            break;
        case 13:
            iax::send_ack(s, (static_cast<uint32_t>(a) << 16) | (b << 8) | c, b, now);
            break;
        default:
            drain();
            break;
        }
        drain();
        check_invariants(sessions, (pos / 4) % 16 == 0);
    }
    for (int i = 0; i < 40; ++i) {
        advance_ms(1000);
        drain();
        check_invariants(sessions, true);
    }
    harness::end();
    return 0;
}
