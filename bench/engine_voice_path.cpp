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

#include <cstring>
#include <sys/time.h>

#include <iaxkit/iaxkit.h>

#include "../fuzz/harness.h"
#include "../tests/support/voice_loop.h"
#include "engine/session.h"

namespace {

// Runs the loop until it has nothing more; the answering side accepts and
// answers the call. Returns the voice frames seen.
int drain() {
    int voice = 0;
    while (iax_event *e = iax_get_event(0)) {
        voice += e->kind == IAX_EV_VOICE && e->datalen > 0;
        if (e->kind == IAX_EV_NEW) {
            iax_accept(e->session, 0x4);
            iax_answer(e->session);
        }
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
    voice_loop::reset();
    iax_set_networking(voice_loop::library_send, voice_loop::loop_recv);

    iax_session *caller = iax_session_new();
    iax_set_sendto(caller, voice_loop::caller_send);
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
