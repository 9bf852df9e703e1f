// Streams 20 ms voice frames with seeded random network jitter through one
// jitter buffer, driven the way the event loop drives it: wake at the next
// arrival or the next due time, put what has arrived, get what is due.
#include "iaxkit/jitter.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

namespace {

struct Arrival {
    int64_t ts;
    int64_t at;
};

constexpr int frames_per_stream = 10000;

// Frames every 20 ms, each delayed by 30 ms plus up to `spread` ms, with 1%
// lost on the way; sorted by arrival, so later frames overtake earlier ones.
std::vector<Arrival> make_stream(int64_t spread) {
    std::mt19937 rng(20261220);
    std::vector<Arrival> v;
    for (int i = 0; i < frames_per_stream; ++i) {
        if (rng() % 100 == 0)
            continue;
        const int64_t ts = 1000 + 20 * int64_t{i};
        v.push_back({ts, ts + 30 + static_cast<int64_t>(rng() % (spread + 1))});
    }
    std::stable_sort(v.begin(), v.end(),
                     [](const Arrival &a, const Arrival &b) { return a.at < b.at; });
    return v;
}

// Plays one whole stream; returns the number of frames handed out.
int64_t play(jb_buffer *jb, const std::vector<Arrival> &stream) {
    int64_t out = 0;
    size_t next = 0;
    int64_t now = stream.front().at;
    const int64_t end = stream.back().at + 1000;
    jb_frame f;
    while (now < end) {
        for (; next < stream.size() && stream[next].at <= now; ++next)
            jb_put(jb, reinterpret_cast<void *>(next + 1), JB_FRAME_VOICE, 20, stream[next].ts,
                   now);
        for (int i = 0; i < 16 && jb_next(jb) <= now; ++i) {
            const int r = jb_get(jb, &f, now, 20);
            if (r == JB_RESULT_NOFRAME)
                break;
            out += r == JB_RESULT_OK || r == JB_RESULT_DROP;
        }
        const int64_t arrival = next < stream.size() ? stream[next].at : end;
        const int64_t wake = std::min(arrival, jb_next(jb));
        now = wake > now ? wake : now + 1;
    }
    while (jb_getall(jb, &f) == JB_RESULT_OK)
        ++out;
    return out;
}

void BM_JitterStream(benchmark::State &state) {
    const std::vector<Arrival> stream = make_stream(state.range(0));
    jb_buffer *jb = jb_new();
    const jb_conf conf{0, 1000, 0, -1};
    jb_setconf(jb, &conf);
    int64_t handed_out = 0;
    for (auto _ : state) {
        jb_reset(jb);
        handed_out = play(jb, stream);
        benchmark::DoNotOptimize(handed_out);
    }
    if (handed_out != static_cast<int64_t>(stream.size()))
        state.SkipWithError("frames went missing");
    jb_destroy(jb);
    state.counters["per_frame"] = benchmark::Counter(static_cast<double>(stream.size()),
                                                     benchmark::Counter::kIsIterationInvariantRate |
                                                         benchmark::Counter::kInvert);
}
// Network jitter spread in ms: a quiet link, a typical one, a bad one.
BENCHMARK(BM_JitterStream)->Arg(10)->Arg(60)->Arg(300)->Unit(benchmark::kMicrosecond);

} // namespace
