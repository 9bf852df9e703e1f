// The cost of the send path: a mini voice frame (no allocation) and a
// reliable full frame with its retained copy, into a send hook that discards
// the bytes.
#include <benchmark/benchmark.h>

#include "../fuzz/harness.h"
#include "engine/clock.h"
#include "engine/sched.h"
#include "engine/send.h"
#include "engine/session.h"
#include "../tests/support/session_state.h"

namespace {

using harness::advance_ms;

iax_session *fresh_session() {
    harness::begin();
    iax_set_networking(harness::discard_send, nullptr);
    iax_session *s = iax_session_new();
    iaxtest::aim_at_peer(s, sockaddr_in{}, 2);
    return s;
}

void BM_SendMiniVoice(benchmark::State &st) {
    iax_session *s = fresh_session();
    unsigned char audio[160] = {};
    // The first voice frame announces the format as a full frame.
    iax::send_reliable(s, {IAX_FRAME_VOICE, 0x4, 0, {audio, sizeof audio}, 160}, iax::clock_now());
    iax::sched_clear();
    for (auto _ : st) {
        advance_ms(20);
        int n = iax::send_reliable(s, {IAX_FRAME_VOICE, 0x4, 0, {audio, sizeof audio}, 160},
                                   iax::clock_now());
        if (n != 164) {
            // A full frame every 65536 ms of voice keeps the queue growing.
            iax::sched_clear();
        }
        benchmark::DoNotOptimize(n);
    }
    harness::end();
}
BENCHMARK(BM_SendMiniVoice);
// Fixed counts for bench/send_instructions.sh, which takes the difference.
BENCHMARK(BM_SendMiniVoice)->Name("BM_SendMiniVoiceCounted")->Arg(2000)->Iterations(2000);
BENCHMARK(BM_SendMiniVoice)->Name("BM_SendMiniVoiceCounted")->Arg(12000)->Iterations(12000);

void BM_SendReliableFull(benchmark::State &st) {
    iax_session *s = fresh_session();
    unsigned char ies[40] = {};
    for (auto _ : st) {
        advance_ms(1);
        int n = iax::send_reliable(s, {IAX_FRAME_IAX, IAX_CMD_PING, 0, {ies, sizeof ies}},
                                   iax::clock_now());
        benchmark::DoNotOptimize(n);
        // Freeing the retained copy is part of every reliable frame's cost.
        iax::sched_clear();
    }
    harness::end();
}
BENCHMARK(BM_SendReliableFull);
BENCHMARK(BM_SendReliableFull)->Name("BM_SendReliableFullCounted")->Arg(2000)->Iterations(2000);
BENCHMARK(BM_SendReliableFull)->Name("BM_SendReliableFullCounted")->Arg(12000)->Iterations(12000);

} // namespace
