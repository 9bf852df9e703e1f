// Feeds arbitrary datagrams to iax_net_process in hook mode, with a few live
// sessions (a call with known formats, one whose peer call number is not yet
// known, one in transfer, one whose NEW awaits the server's answer, so that
// a CALLTOKEN has a request to send again) so that full frames reach the
// reliability rules and the dispatch. The loop runs between datagrams, so
// queued events, retransmissions and jitter-buffer playout are exercised too.
//
// Input: one flags byte (bit 0 debug log, bit 1 jitter buffer off, bit 2
// video bypasses the jitter buffer, bit 3 datagrams come through the
// receive hook and iax_get_event instead, bits 4-5 the call-token policy
// for callers no session knows, under a fixed key, bit 6 IPv6: the hooks
// take IPv6 addresses, the peers have them and the stranger is an IPv4 peer
// in its v4-mapped form), then chunks of
//   [sender and time step] [length, 2 bytes big-endian] [datagram]
// The low two bits of the first chunk byte pick the sender (the call's peer,
// the transfer session's peer, its transfer target, a stranger); the other
// six, times 10, are the milliseconds the clock moves first.
//
// Beyond not crashing, the run checks what the receiving edge promises: a
// datagram from a stranger (an address no session knows) that is not a NEW
// or a POKE leaves the number of sessions as it was and draws at most one
// datagram in answer; and every numbered frame a session sends its peer has
// its number in the session's window of unacknowledged frames.
#include <arpa/inet.h>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <sys/time.h>

#include <iaxkit/iaxkit.h>

#include "engine/call_token.h"
#include "engine/session.h"
#include "harness.h"
#include "wire/frame.h"
#include "../tests/support/session_state.h"

namespace {

using harness::addr_of;
using harness::advance_ms;

// The datagram the receive hook hands out next, if any.
// A sender's address as a receive function writes it.
struct sender {
    sockaddr_in6 storage; // room for either family
    socklen_t len;
    const sockaddr *sa() const { return reinterpret_cast<const sockaddr *>(&storage); }
};

sender v4_sender(const char *ip) {
    sender s{};
    const sockaddr_in a = addr_of(ip);
    std::memcpy(&s.storage, &a, sizeof a);
    s.len = sizeof a;
    return s;
}
sender v6_sender(const char *ip) {
    sender s{};
    s.storage.sin6_family = AF_INET6;
    s.storage.sin6_port = htons(4569);
    inet_pton(AF_INET6, ip, &s.storage.sin6_addr);
    s.len = sizeof s.storage;
    return s;
}

const sender kSendersV4[4] = {v4_sender("10.0.0.1"), v4_sender("10.0.0.2"), v4_sender("10.0.0.3"),
                              v4_sender("10.0.0.4")};
const sender kSendersV6[4] = {v6_sender("2001:db8::1"), v6_sender("2001:db8::2"),
                              v6_sender("2001:db8::3"), v6_sender("::ffff:10.0.0.4")};
const sender *g_senders = kSendersV4;

const uint8_t *g_pending = nullptr;
size_t g_pending_len = 0;
const sender *g_pending_from = nullptr;

ssize_t read_pending(int, void *buf, size_t cap, int, struct sockaddr *from, socklen_t *fromlen) {
    if (!g_pending) {
        errno = EAGAIN;
        return -1;
    }
    size_t n = g_pending_len < cap ? g_pending_len : cap;
    std::memcpy(buf, g_pending, n);
    if (from && fromlen && *fromlen >= g_pending_from->len) {
        std::memcpy(from, &g_pending_from->storage, g_pending_from->len);
        *fromlen = g_pending_from->len;
    }
    g_pending = nullptr;
    return static_cast<ssize_t>(n);
}

iax::engine_addr engine_addr_of(const sender &s) {
    iax::engine_addr a{};
    iax::engine_addr_from(s.sa(), s.len, &a);
    return a;
}

void set_up(uint8_t flags) {
    harness::begin();
    iax_set_networking(harness::checked_send, read_pending);
    g_pending = nullptr;
    g_senders = (flags & 64) ? kSendersV6 : kSendersV4;
    if (flags & 64)
        iax_init_ex(0, IAX_INIT_DUALSTACK);
    harness::quiet_output();
    if (flags & 1)
        iax_enable_debug();
    if (flags & 2)
        iax_disable_jitterbuffer();
    iax_set_calltoken_policy((flags >> 4) & 3);
    // The serving side: REGREQ and REGREL open sessions, and the call's
    // AUTHREP is handed out.
    iax_set_registrar((flags & 128) != 0);
    iax::call_token_key key{};
    std::memset(key.bytes, 0x5a, sizeof key.bytes);
    iax::set_library_call_token_key(key);

    // Call numbers start at 1 after a reset: the sessions are 1, 2 and 3.
    iax_session *call = iax_session_new();
    iaxtest::aim_at_peer(call, engine_addr_of(g_senders[0]), 100);
    iaxtest::set_received_formats(call, 0x4, 1 << 16);
    iaxtest::set_capability(call, 0x6);
    if (flags & 128)
        iax_auth_request(call, "u", 3, "1234");

    iax_session *fresh = iax_session_new();
    iaxtest::aim_at_peer(fresh, engine_addr_of(g_senders[0]));

    iax_session *moving = iax_session_new();
    iaxtest::aim_at_peer(moving, engine_addr_of(g_senders[1]), 300);
    iaxtest::set_transfer_target(moving, engine_addr_of(g_senders[2]), 301, 77,
                                 iax::transfer_phase::started);
    if (flags & 4)
        iax_video_bypass_jitter(moving, 1);

    // Session 4 calls the call's peer and awaits its answer.
    iax_session *calling = iax_session_new();
    iax_call(calling, "1", nullptr, (flags & 64) ? "[2001:db8::1]/2" : "10.0.0.1/2", nullptr, 0,
             0x4, 0x4);
}

// The IAX command of a full frame (its subclass byte expanded, as the
// receiving edge reads it), or -1.
int command_of(const uint8_t *b, size_t len) {
    if (len < IAX_FULL_HEADER_SIZE || !(b[0] & 0x80) || b[10] != IAX_FRAME_IAX)
        return -1;
    return iax::uncompress_subclass(b[11], IAX_FRAME_IAX);
}

void drain(int rounds) {
    for (int i = 0; i < rounds; ++i)
        if (iax_event *e = iax_get_event(0))
            iax_event_free(e);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0)
        return 0;
    set_up(data[0]);
    // The fourth sender is a stranger until it sends a NEW (which may open
    // a session for it).
    bool stranger = true;
    size_t pos = 1;
    while (pos + 3 <= size) {
        uint8_t ctrl = data[pos];
        size_t len = (static_cast<size_t>(data[pos + 1]) << 8) | data[pos + 2];
        pos += 3;
        if (len > size - pos)
            len = size - pos;
        advance_ms((ctrl >> 2) * 10);
        // An exact-size copy, so that any read past the datagram is caught.
        auto *datagram = new uint8_t[len ? len : 1];
        std::memcpy(datagram, data + pos, len);
        if (data[0] & 8) {
            g_pending = datagram;
            g_pending_len = len;
            g_pending_from = &g_senders[ctrl & 3];
            while (g_pending)
                iax_event_free(iax_get_event(0));
        } else {
            // A NEW or a POKE is what a stranger may send to open a session
            // or be answered, and a REGREQ or REGREL when the library serves
            // registrations; after one that opens a session it may be a
            // stranger no more.
            const int command = command_of(datagram, len);
            const bool opens =
                command == IAX_CMD_NEW ||
                ((data[0] & 128) && (command == IAX_CMD_REGREQ || command == IAX_CMD_REGREL));
            const bool check = stranger && (ctrl & 3) == 3 && !opens && command != IAX_CMD_POKE;
            if ((ctrl & 3) == 3 && opens)
                stranger = false;
            const int sessions = iax::session_count();
            harness::g_sent = 0;
            const sender &from = g_senders[ctrl & 3];
            // The old entry for IPv4, the one for any address for IPv6.
            if (from.len == sizeof(sockaddr_in))
                iax_event_free(iax_net_process(datagram, static_cast<int>(len),
                                               reinterpret_cast<const sockaddr_in *>(from.sa())));
            else
                iax_event_free(
                    iax_net_process_sockaddr(datagram, static_cast<int>(len), from.sa(), from.len));
            if (check && (iax::session_count() != sessions || harness::g_sent > 1))
                std::abort();
        }
        delete[] datagram;
        pos += len;
        drain(4);
    }
    // Let retransmissions, keep-alives and playout run out a little.
    for (int i = 0; i < 20; ++i) {
        advance_ms(500);
        drain(4);
    }
    harness::end();
    return 0;
}
