// How the engine's cost grows with the number of live calls. Both ends of
// every call live in this one library (so N calls are 2N sessions), on an
// in-memory network in hook mode with a stepped clock: the figures are the
// engine's own work per datagram, per idle loop call and per call set up.
//
// Each measured step is a function of its own (never inlined), so that
// callgrind can count its instructions alone:
//   valgrind --tool=callgrind --toggle-collect='*scale_step_mini*'
//     bench_engine_scale --benchmark_filter=Mini/1000
// and divide the total by the iteration count the benchmark prints.
#include <benchmark/benchmark.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <malloc.h>
#include <sys/time.h>
#include <vector>

#include <iaxkit/iaxkit.h>

#include "../fuzz/harness.h"
#include "engine/playout_index.h"

namespace {

using harness::addr_of;

struct Datagram {
    unsigned char bytes[1500];
    size_t len;
    sockaddr_in from;
};

std::deque<Datagram> g_net;
sockaddr_in g_caller_addr, g_callee_addr;

// Both ends send through this hook: a datagram to the callee end seems to
// come from the caller end and the other way round.
ssize_t net_send(int, const void *buf, size_t len, int, const sockaddr *to, socklen_t) {
    const auto *dst = reinterpret_cast<const sockaddr_in *>(to);
    if (len > sizeof(Datagram::bytes))
        return static_cast<ssize_t>(len);
    Datagram &d = g_net.emplace_back();
    std::memcpy(d.bytes, buf, len);
    d.len = len;
    d.from = dst->sin_addr.s_addr == g_callee_addr.sin_addr.s_addr ? g_caller_addr : g_callee_addr;
    return static_cast<ssize_t>(len);
}

ssize_t net_recv(int, void *buf, size_t cap, int, sockaddr *from, socklen_t *fromlen) {
    if (g_net.empty()) {
        errno = EAGAIN;
        return -1;
    }
    const Datagram &d = g_net.front();
    size_t n = d.len < cap ? d.len : cap;
    std::memcpy(buf, d.bytes, n);
    std::memcpy(from, &d.from, sizeof d.from);
    *fromlen = sizeof d.from;
    g_net.pop_front();
    return static_cast<ssize_t>(n);
}

void advance_us(long long us) {
    long long t =
        static_cast<long long>(harness::g_now.tv_sec) * 1000000LL + harness::g_now.tv_usec + us;
    harness::g_now.tv_sec = static_cast<time_t>(t / 1000000);
    harness::g_now.tv_usec = static_cast<suseconds_t>(t % 1000000);
}

// Calls the callee end has accepted since the last start.
size_t g_answered = 0;

// Runs the loop until the network is empty and no event is ready; a new
// call is accepted and answered. Returns the events seen.
int drain() {
    int events = 0;
    for (;;) {
        iax_event *e = iax_get_event(0);
        if (!e) {
            if (g_net.empty())
                return events;
            continue;
        }
        ++events;
        if (e->kind == IAX_EV_NEW) {
            iax_accept(e->session, 0x4);
            iax_answer(e->session);
            ++g_answered;
        }
        iax_event_free(e);
    }
}

std::vector<iax_session *> g_callers;
unsigned char g_voice[160];

// Sets up `calls` calls, one at a time, each to its answer.
__attribute__((noinline)) void scale_step_setup(int calls) {
    for (int i = 0; i < calls; ++i) {
        iax_session *s = iax_session_new();
        if (!s)
            break;
        if (iax_call(s, "1", "bench", "127.0.0.1/100", nullptr, 0, 0x4, 0x4) < 0)
            break;
        g_callers.push_back(s);
        drain();
        advance_us(100);
    }
}

void start(int calls) {
    harness::begin();
    harness::quiet_output();
    g_net.clear();
    g_callers.clear();
    g_answered = 0;
    // Every call comes from the one caller address: the guard against a
    // flood of NEWs from one peer would stop the callee end at its default.
    iax_set_peer_session_limit(0);
    g_caller_addr = addr_of("127.0.0.2");
    g_callee_addr = addr_of("127.0.0.1");
    std::memset(g_voice, 0x55, sizeof g_voice);
    iax_set_networking(net_send, net_recv);
    g_callers.reserve(static_cast<size_t>(calls));
    scale_step_setup(calls);
}

// One 20 ms round of voice spread over the calls: every caller sends one
// frame, the clock moving evenly between them.
long long g_step_us = 20000;
size_t g_next = 0;

__attribute__((noinline)) int voice_step() {
    advance_us(g_step_us);
    iax_send_voice(g_callers[g_next], 0x4, g_voice, sizeof g_voice, 160);
    g_next = (g_next + 1) % g_callers.size();
    return drain();
}

// The measured step; the warm-up calls voice_step directly, so that
// callgrind counts the measured iterations alone.
__attribute__((noinline)) int scale_step_mini() {
    return voice_step();
}

void talk_rounds(int rounds) {
    for (size_t i = 0; i < g_callers.size() * static_cast<size_t>(rounds); ++i)
        voice_step();
}

__attribute__((noinline)) int scale_step_full() {
    advance_us(g_step_us);
    iax_send_dtmf(g_callers[g_next], '5');
    g_next = (g_next + 1) % g_callers.size();
    return drain();
}

__attribute__((noinline)) iax_event *scale_step_idle() {
    return iax_get_event(0);
}

// Half a second of talk before measuring: at 10,000 calls the set-up's
// answers and the jitter buffers' first frames are still coming out for
// the first hundred milliseconds or so.
constexpr int kWarmRounds = 25;

void prepare(benchmark::State &state) {
    const int calls = static_cast<int>(state.range(0));
    start(calls);
    g_step_us = 20000 / calls > 0 ? 20000 / calls : 1;
    g_next = 0;
    // Every call has sent its first (full) voice frame and talks in mini
    // frames, and the jitter buffers have settled: the last calls' answers
    // and first frames have passed through the buffers, so the measured
    // frames pay for nothing of the set-up.
    talk_rounds(kWarmRounds);
    state.counters["sessions"] = 2.0 * calls;
    if (g_answered != static_cast<size_t>(calls))
        state.SkipWithError("not every call was answered");
}

// A received mini voice frame: sent by one caller, read, put in the
// callee's jitter buffer and played out (by this call or a later one).
void BM_Mini(benchmark::State &state) {
    prepare(state);
    const uint64_t visits = iax::playout_visits();
    for (auto _ : state)
        benchmark::DoNotOptimize(scale_step_mini());
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
    // Jitter buffers asked per frame: stays near 1 when only due sessions
    // are visited.
    state.counters["buffers_asked"] = static_cast<double>(iax::playout_visits() - visits) /
                                      static_cast<double>(state.iterations());
    harness::end();
}

// A reliable full frame (DTMF) and its ACK: two datagrams through the
// engine, the second cancelling the first's retransmission.
void BM_FullWithAck(benchmark::State &state) {
    prepare(state);
    for (auto _ : state)
        benchmark::DoNotOptimize(scale_step_full());
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
    harness::end();
}

// An iax_get_event call with nothing to do: no datagram, nothing due.
void BM_Idle(benchmark::State &state) {
    prepare(state);
    drain();
    for (auto _ : state) {
        iax_event *e = scale_step_idle();
        if (e)
            iax_event_free(e);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
    harness::end();
}

// Setting up N calls from nothing, each to its answer; the figure is the
// time of all of them (one iteration).
void BM_Setup(benchmark::State &state) {
    const int calls = static_cast<int>(state.range(0));
    for (auto _ : state) {
        state.PauseTiming();
        harness::end();
        state.ResumeTiming();
        start(calls);
    }
    state.counters["calls_set_up"] = static_cast<double>(g_callers.size());
    harness::end();
}

// Heap in use per session while 1,000 sessions (500 calls) talk.
void BM_MemoryPerSession(benchmark::State &state) {
    const int calls = static_cast<int>(state.range(0));
    for (auto _ : state) {
        harness::begin();
        const size_t before = mallinfo2().uordblks;
        start(calls);
        g_step_us = 20000 / calls;
        g_next = 0;
        talk_rounds(10);
        const size_t after = mallinfo2().uordblks;
        state.counters["heap_B_per_session"] =
            static_cast<double>(after - before) / (2.0 * static_cast<double>(calls));
    }
    harness::end();
}

// A fixed count, so that one run of each benchmark is one set-up; under
// callgrind a smaller count (IAXKIT_SCALE_ITERS) keeps the run short.
int iterations_from_env() {
    const char *v = std::getenv("IAXKIT_SCALE_ITERS");
    int n = v ? std::atoi(v) : 0;
    return n > 0 ? n : 20000;
}
const int kIterations = iterations_from_env();

// The call counts measured; the smoke run in the test suite stops at a
// small one (IAXKIT_SCALE_MAX_CALLS).
void call_counts(benchmark::internal::Benchmark *b) {
    const char *v = std::getenv("IAXKIT_SCALE_MAX_CALLS");
    const long max = v ? std::atol(v) : 0;
    for (long calls : {1L, 100L, 1000L, 10000L})
        if (max <= 0 || calls <= max)
            b->Arg(calls);
}

BENCHMARK(BM_Mini)->Apply(call_counts)->Iterations(kIterations);
BENCHMARK(BM_FullWithAck)->Apply(call_counts)->Iterations(kIterations);
BENCHMARK(BM_Idle)->Apply(call_counts)->Iterations(kIterations);
BENCHMARK(BM_Setup)->Apply(call_counts)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MemoryPerSession)->Arg(500)->Iterations(1);

} // namespace
