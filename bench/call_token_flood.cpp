// A flood of NEWs that show no valid call token, from many source ports, at
// a library that demands tokens: what each costs, what goes back, and that
// the heap stays flat. With the policy off, the same NEWs open sessions; that
// run is the contrast.
//
// The answer to one NEW is a function of its own (never inlined), so that
// callgrind can count its instructions alone:
//   valgrind --tool=callgrind --toggle-collect='*flood_one_new*'
//     bench_call_token_flood --benchmark_filter=PerNewCounted/0
// and divide the total by its 20,000 iterations.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <malloc.h>
#include <vector>

#include <iaxkit/iaxkit.h>

#include "../fuzz/harness.h"
#include "engine/session.h"

namespace {

uint64_t g_sent_datagrams = 0;
uint64_t g_sent_bytes = 0;
size_t g_largest_reply = 0;

ssize_t count_send(int, const void *, size_t len, int, const sockaddr *, socklen_t) {
    ++g_sent_datagrams;
    g_sent_bytes += len;
    if (len > g_largest_reply)
        g_largest_reply = len;
    return static_cast<ssize_t>(len);
}

// A NEW as a caller sends it; `announce`: with the empty CALLTOKEN element.
std::vector<uint8_t> make_new(bool announce) {
    std::vector<uint8_t> b = {0x80, 0x05, 0, 0, 0, 0, 0, 3, 0, 0, IAX_FRAME_IAX, IAX_CMD_NEW};
    auto ie = [&](int n, const char *text) {
        b.push_back(static_cast<uint8_t>(n));
        b.push_back(static_cast<uint8_t>(std::strlen(text)));
        b.insert(b.end(), text, text + std::strlen(text));
    };
    b.insert(b.end(), {IAX_IE_VERSION, 2, 0, 2});
    ie(IAX_IE_CALLING_NUMBER, "5551234");
    ie(IAX_IE_CALLED_NUMBER, "100");
    b.insert(b.end(), {IAX_IE_FORMAT, 4, 0, 0, 0, 4, IAX_IE_CAPABILITY, 4, 0, 0, 0, 4});
    if (announce)
        b.insert(b.end(), {IAX_IE_CALLTOKEN, 0});
    return b;
}

void start(int policy) {
    harness::begin();
    harness::quiet_output();
    iax_set_networking(count_send, harness::nothing_to_read);
    iax_init(0);
    iax_set_calltoken_policy(policy);
    g_sent_datagrams = g_sent_bytes = 0;
    g_largest_reply = 0;
}

// One NEW from source port `port` of 10.1.0.0/16 (host picked by `n`).
__attribute__((noinline)) void flood_one_new(const std::vector<uint8_t> &datagram, uint32_t n) {
    sockaddr_in from{};
    from.sin_family = AF_INET;
    from.sin_port = htons(static_cast<uint16_t>(1024 + n % 60000));
    from.sin_addr.s_addr = htonl(0x0a010000u | ((n / 60000) & 0xffff));
    iax_event *e = iax_net_process(datagram.data(), static_cast<int>(datagram.size()), &from);
    if (e)
        iax_event_free(e);
}

// 0: offered (callers announce support), 1: required (callers do not).
void BM_PerNew(benchmark::State &state) {
    const bool required = state.range(0) == 1;
    start(required ? IAX_CALLTOKEN_REQUIRED : IAX_CALLTOKEN_OFFERED);
    const std::vector<uint8_t> datagram = make_new(!required);
    uint32_t n = 0;
    for (auto _ : state)
        flood_one_new(datagram, n++);
    state.counters["sessions"] = iax::session_count();
    state.counters["reply_bytes"] =
        g_sent_datagrams ? static_cast<double>(g_sent_bytes) / g_sent_datagrams : 0;
    state.counters["replies_per_new"] = static_cast<double>(g_sent_datagrams) / n;
    harness::end();
}
BENCHMARK(BM_PerNew)->Arg(0)->Arg(1);
// A fixed count for callgrind (instructions per NEW = total / 20,000).
void BM_PerNewCounted(benchmark::State &state) {
    BM_PerNew(state);
}
BENCHMARK(BM_PerNewCounted)->Arg(0)->Arg(1)->Iterations(20000);

// `count` NEWs at once; the heap in use before and after, and what went out.
void flood(benchmark::State &state, int policy, bool announce, uint32_t count) {
    for (auto _ : state) {
        start(policy);
        const std::vector<uint8_t> datagram = make_new(announce);
        flood_one_new(datagram, 0); // the key and OpenSSL's first-use tables
        const size_t before = mallinfo2().uordblks;
        for (uint32_t n = 1; n <= count; ++n)
            flood_one_new(datagram, n);
        const size_t after = mallinfo2().uordblks;
        state.counters["news"] = count;
        state.counters["sessions"] = iax::session_count();
        state.counters["heap_growth_bytes"] =
            static_cast<double>(after) - static_cast<double>(before);
        state.counters["datagrams_out"] = static_cast<double>(g_sent_datagrams);
        state.counters["largest_reply"] = static_cast<double>(g_largest_reply);
        harness::end();
    }
}

void BM_FloodOffered(benchmark::State &state) {
    flood(state, IAX_CALLTOKEN_OFFERED, true, 100000);
}
void BM_FloodRequired(benchmark::State &state) {
    flood(state, IAX_CALLTOKEN_REQUIRED, false, 100000);
}
// The contrast: without call tokens every NEW opens a session (10,000 here,
// to keep the run short).
void BM_FloodPolicyOff(benchmark::State &state) {
    flood(state, IAX_CALLTOKEN_OFF, true, 10000);
}
BENCHMARK(BM_FloodOffered)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FloodRequired)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FloodPolicyOff)->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace
