// The cost of the send path: a mini voice frame (no allocation) and a
// reliable full frame with its retained copy, into a send hook that discards
// the bytes.
#include <benchmark/benchmark.h>
#include <sys/socket.h>

#include "engine/clock.h"
#include "engine/sched.h"
#include "engine/send.h"
#include "engine/session.h"
#include "engine/state.h"

namespace {

ssize_t discard(int, const void *, size_t len, int, const struct sockaddr *, socklen_t) {
    return static_cast<ssize_t>(len);
}

struct timeval g_now {
    1'700'000'000, 0
};
void bench_clock(struct timeval *out) {
    *out = g_now;
}

void advance_ms(int ms) {
    g_now.tv_usec += ms * 1000;
    g_now.tv_sec += g_now.tv_usec / 1000000;
    g_now.tv_usec %= 1000000;
}

iax_session *fresh_session() {
    iax::library_reset();
    iax::clock_install(bench_clock);
    iax_set_networking(discard, nullptr);
    iax_session *s = iax_session_new();
    s->peercallno = 2;
    return s;
}

void BM_SendMiniVoice(benchmark::State &st) {
    iax_session *s = fresh_session();
    unsigned char audio[160] = {};
    // The first voice frame announces the format as a full frame.
    iax::send_reliable(s, IAX_FRAME_VOICE, 0x4, 0, audio, sizeof audio, iax::clock_now(), 160);
    iax::sched_clear();
    for (auto _ : st) {
        advance_ms(20);
        int n = iax::send_reliable(s, IAX_FRAME_VOICE, 0x4, 0, audio, sizeof audio,
                                   iax::clock_now(), 160);
        if (n != 164) {
            // A full frame every 65536 ms of voice keeps the queue growing.
            iax::sched_clear();
        }
        benchmark::DoNotOptimize(n);
    }
    iax::library_reset();
    iax::clock_install(nullptr);
}
BENCHMARK(BM_SendMiniVoice);

void BM_SendReliableFull(benchmark::State &st) {
    iax_session *s = fresh_session();
    unsigned char ies[40] = {};
    for (auto _ : st) {
        advance_ms(1);
        int n = iax::send_reliable(s, IAX_FRAME_IAX, IAX_CMD_PING, 0, ies, sizeof ies,
                                   iax::clock_now());
        benchmark::DoNotOptimize(n);
        // Freeing the retained copy is part of every reliable frame's cost.
        iax::sched_clear();
    }
    iax::library_reset();
    iax::clock_install(nullptr);
}
BENCHMARK(BM_SendReliableFull);

} // namespace
