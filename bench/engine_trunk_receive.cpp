// The receive cost of a trunk entry against a mini frame: K calls with one
// peer, each with one voice frame a tick, arriving as one trunk datagram of K
// entries or as K mini frames, handed in with iax_net_process, and every
// voice event taken out of iax_get_event and released (the jitter buffer
// off, so the figure is the receive path's and not the buffer's).
//
// Arguments: K (entries a datagram, or mini frames a tick), the payload
// octets of each (20, 33 for GSM, 160 for G.711), and the form (0 mini
// frames, 1 trunk with timestamps, 2 trunk without). The calls' peer call
// numbers are drawn from a seeded generator, so the session table is
// filled as a server's numbering would.
//
// Instructions per entry: bench/trunk_instructions.sh runs the fixed-count
// variants under callgrind, collecting only receive_tick.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <cstring>
#include <random>
#include <vector>

#include <iaxkit/iaxkit.h>

#include "../fuzz/harness.h"
#include "../tests/support/session_state.h"
#include "wire/trunk.h"

namespace {

struct tick_input {
    std::vector<std::vector<uint8_t>> datagrams;
};

// One tick of the measured path: every datagram handed in, every voice
// event out of the loop and released.
__attribute__((noinline)) int receive_tick(const tick_input &in, const sockaddr_in &from) {
    for (const auto &d : in.datagrams)
        iax_event_free(iax_net_process(d.data(), static_cast<int>(d.size()), &from));
    int voice = 0;
    while (iax_event *e = iax_get_event(0)) {
        voice += e->kind == IAX_EV_VOICE;
        iax_event_free(e);
    }
    return voice;
}

// The datagrams of tick `n`: K mini frames, or one trunk datagram.
void build_tick(tick_input &in, const std::vector<uint16_t> &callnos, size_t payload, int form,
                uint32_t n) {
    const uint16_t ts = static_cast<uint16_t>(1000 + 20 * n);
    std::vector<uint8_t> media(payload, 0x55);
    in.datagrams.clear();
    if (form == 0) {
        for (uint16_t c : callnos) {
            std::vector<uint8_t> d(4 + payload);
            iax::put_be16(d.data(), c);
            iax::put_be16(d.data() + 2, ts);
            std::memcpy(d.data() + 4, media.data(), payload);
            in.datagrams.push_back(std::move(d));
        }
        return;
    }
    const bool timestamped = form == 1;
    std::vector<uint8_t> d(iax::kMetaHeaderSize +
                           callnos.size() * iax::trunk_entry_size(timestamped, payload));
    iax::write_trunk_header(d.data(), d.size(), {timestamped, 50000 + 20 * n});
    size_t at = iax::kMetaHeaderSize;
    for (uint16_t c : callnos)
        at += iax::write_trunk_entry(d.data() + at, d.size() - at, timestamped,
                                     {c, ts, media.data(), payload});
    in.datagrams.push_back(std::move(d));
}

void BM_TrunkReceive(benchmark::State &state) {
    const auto calls = static_cast<size_t>(state.range(0));
    const auto payload = static_cast<size_t>(state.range(1));
    const int form = static_cast<int>(state.range(2));
    harness::begin();
    iax_set_networking(harness::discard_send, harness::nothing_to_read);
    iax_disable_jitterbuffer();
    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    peer.sin_port = htons(4569);
    peer.sin_addr.s_addr = htonl(0x7f000001);
    std::mt19937 rng(static_cast<unsigned>(calls * 1000 + payload));
    std::vector<uint16_t> callnos;
    while (callnos.size() < calls) {
        const auto c = static_cast<uint16_t>(1 + rng() % 32767);
        bool seen = false;
        for (uint16_t x : callnos)
            seen = seen || x == c;
        if (seen)
            continue;
        callnos.push_back(c);
        iax_session *s = iax_session_new();
        iaxtest::aim_at_peer(s, peer, c);
        iaxtest::set_received_formats(s, IAX_FORMAT_ULAW, 0);
        iaxtest::set_last_received_stamp(s, 1000);
    }
    tick_input in;
    uint32_t n = 0;
    int64_t entries = 0;
    for (auto _ : state) {
        state.PauseTiming();
        harness::advance_ms(20);
        build_tick(in, callnos, payload, form, n++);
        state.ResumeTiming();
        entries += receive_tick(in, peer);
    }
    state.SetItemsProcessed(entries);
    state.counters["entries_per_iter"] =
        benchmark::Counter(static_cast<double>(entries) / static_cast<double>(state.iterations()));
    harness::end();
}

void forms(benchmark::internal::Benchmark *b) {
    for (int calls : {10, 100})
        for (int payload : {20, 33, 160})
            for (int form : {0, 1, 2})
                b->Args({calls, payload, form});
}
BENCHMARK(BM_TrunkReceive)->Apply(forms);
// A fixed number of ticks, for instruction counts.
BENCHMARK(BM_TrunkReceive)->Name("BM_TrunkReceiveCounted")->Apply(forms)->Iterations(200);

} // namespace
