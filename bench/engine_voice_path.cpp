// The whole voice path inside one library: a mini frame sent on one
// session, received by the other (through its jitter buffer, or straight
// with the buffer off), out of iax_get_event and released. A loopback in
// hook mode and a stepped clock keep the network and the time out of the
// figure.
//
// Instructions per frame: run under callgrind collecting only one_frame,
// bench/voice_instructions.sh runs the fixed-count variant under callgrind
// and prints the library's instructions per frame without the test
// network's own cost.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <sys/time.h>

#include <iaxkit/iaxkit.h>

#include "../fuzz/harness.h"
#include "engine/session.h"

namespace {

using harness::addr_of;

// A ring of datagrams; each keeps the address of the side that sent it.
struct Slot {
    unsigned char bytes[512];
    size_t len;
    sockaddr_in from;
};
Slot g_ring[64];
size_t g_head = 0, g_tail = 0;
sockaddr_in g_caller_addr, g_library_addr;

ssize_t put(const sockaddr_in &from, const void *buf, size_t len) {
    if (g_tail - g_head == 64 || len > sizeof g_ring[0].bytes)
        return static_cast<ssize_t>(len); // a full ring drops, like a link
    Slot &s = g_ring[g_tail++ % 64];
    std::memcpy(s.bytes, buf, len);
    s.len = len;
    s.from = from;
    return static_cast<ssize_t>(len);
}
ssize_t caller_send(int, const void *buf, size_t len, int, const sockaddr *, socklen_t) {
    return put(g_caller_addr, buf, len);
}
ssize_t library_send(int, const void *buf, size_t len, int, const sockaddr *, socklen_t) {
    return put(g_library_addr, buf, len);
}
ssize_t loop_recv(int, void *buf, size_t cap, int, sockaddr *from, socklen_t *fromlen) {
    if (g_head == g_tail) {
        errno = EAGAIN;
        return -1;
    }
    Slot &s = g_ring[g_head++ % 64];
    size_t n = s.len < cap ? s.len : cap;
    std::memcpy(buf, s.bytes, n);
    std::memcpy(from, &s.from, sizeof s.from);
    *fromlen = sizeof s.from;
    return static_cast<ssize_t>(n);
}

// Runs the loop until it has nothing more; returns the voice frames seen.
int drain() {
    int voice = 0;
    while (iax_event *e = iax_get_event(0)) {
        voice += e->kind == IAX_EV_VOICE && e->datalen > 0;
        iax_event_free(e);
    }
    return voice;
}

// One frame of the measured path: sent, then read as an application does
// until a voice frame comes out (or nothing more is there), and released.
__attribute__((noinline)) int one_frame(iax_session *caller, const unsigned char *voice, int len) {
    harness::advance_ms(20);
    iax_send_voice(caller, 0x4, voice, len, len);
    while (iax_event *e = iax_get_event(0)) {
        const bool out = e->kind == IAX_EV_VOICE && e->datalen > 0;
        iax_event_free(e);
        if (out)
            return 1;
    }
    return 0;
}

void BM_VoicePath(benchmark::State &state) {
    harness::begin();
    if (state.range(0) == 0)
        iax_disable_jitterbuffer();
    g_head = g_tail = 0;
    g_caller_addr = addr_of("127.0.0.2");
    g_library_addr = addr_of("127.0.0.1");
    iax_set_networking(library_send, loop_recv);

    iax_session *caller = iax_session_new();
    iax_set_sendto(caller, caller_send);
    caller->peeraddr = g_library_addr;
    iax::session_reindex(caller);
    iax_call(caller, "1", "bench", "127.0.0.1/100", nullptr, 0, 0x4, 0x4);
    unsigned char voice[160];
    std::memset(voice, 0x55, sizeof voice);
    // Set-up, the first (full) voice frame, and the jitter buffer settling.
    for (int i = 0; i < 200; ++i) {
        harness::advance_ms(20);
        iax_send_voice(caller, 0x4, voice, sizeof voice, 160);
        drain();
    }
    int64_t frames = 0;
    for (auto _ : state)
        frames += one_frame(caller, voice, sizeof voice);
    state.SetItemsProcessed(frames);
    state.counters["frames_out_per_iter"] =
        benchmark::Counter(static_cast<double>(frames) / static_cast<double>(state.iterations()));
    harness::end();
}
// Argument: the jitter buffer off (0) or on (1).
BENCHMARK(BM_VoicePath)->Arg(0)->Arg(1);
// A fixed number of frames, for instruction counts.
BENCHMARK(BM_VoicePath)->Name("BM_VoicePathCounted")->Arg(0)->Arg(1)->Iterations(10000);

} // namespace
