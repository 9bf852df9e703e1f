// Plays arrival traces of 20 ms voice frames through our jitter buffer, with
// the fixed margin the library gives every session and with the adaptive
// margin (late-loss target 0.5%), and through speexdsp's jitter buffer, and prints per trace what a
// listener gets: playout delay (from the sender's timestamp to the moment the
// frame is played), frames lost for arriving late, frames concealed, and the
// instructions each buffer spends per frame (counted by callgrind when
// valgrind is installed: the program runs itself under it once per case).
//
//   bench_jitter_traces              the whole table
//   bench_jitter_traces --case B T   one buffer B on trace T (used under callgrind)
#include "playout.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <vector>

namespace {

using namespace playout;

constexpr int frames_per_trace = 15000; // five minutes

struct Trace {
    const char *name;
    const char *what;
    std::vector<Frame> frames; // in send order
};

// Every trace starts at 1000 ms; `delay(i, rng)` gives frame i's network
// delay, `sent(i)` whether it is sent at all (silences send nothing).
template <typename Delay, typename Sent>
Trace make(const char *name, const char *what, Delay delay, Sent sent) {
    std::mt19937 rng(20261221);
    Trace t{name, what, {}};
    bool talking = false;
    for (int i = 0; i < frames_per_trace; ++i) {
        const int64_t ts = 1000 + frame_ms * i;
        const bool on = sent(i);
        if (!on && talking) // one comfort-noise frame as the talker falls silent
            t.frames.push_back({ts, ts + delay(i, rng), true});
        talking = on;
        if (on)
            t.frames.push_back({ts, ts + delay(i, rng), false});
    }
    return t;
}

int64_t uniform(std::mt19937 &rng, int64_t lo, int64_t hi) {
    return std::uniform_int_distribution<int64_t>(lo, hi)(rng);
}

std::vector<Trace> traces() {
    auto always = [](int) { return true; };
    std::vector<Trace> v;
    v.push_back(make(
        "uniform", "0-40 ms uniform jitter", [](int, std::mt19937 &r) { return uniform(r, 0, 40); },
        always));
    v.push_back(make(
        "spikes", "0-40 ms, 3% of frames +100 ms",
        [](int, std::mt19937 &r) {
            const int64_t d = uniform(r, 0, 40);
            return uniform(r, 0, 99) < 3 ? d + 100 : d;
        },
        always));
    // Every 10 s a queue builds up for 1 s to +150 ms and drains over 0.5 s.
    v.push_back(make(
        "congestion", "0-10 ms, a 150 ms queue builds and drains every 10 s",
        [](int i, std::mt19937 &r) {
            const int phase = i % 500;
            int64_t q = 0;
            if (phase < 50)
                q = 3 * phase;
            else if (phase < 75)
                q = 150 - 6 * (phase - 50);
            return q + uniform(r, 0, 10);
        },
        always));
    // Clock skew: the base delay wanders 0 -> 80 ms -> 0 over the trace.
    v.push_back(make(
        "drift", "0-20 ms, base delay drifts 0 -> 80 -> 0 ms",
        [](int i, std::mt19937 &r) {
            const double x = static_cast<double>(i) / frames_per_trace;
            return static_cast<int64_t>(80 * std::sin(M_PI * x)) + uniform(r, 0, 20);
        },
        always));
    // A route change half way: the base delay steps up by 100 ms, later back.
    v.push_back(make(
        "step", "0-20 ms, base +100 ms from 1/3 to 2/3 of the trace",
        [](int i, std::mt19937 &r) {
            const bool up = i > frames_per_trace / 3 && i < 2 * frames_per_trace / 3;
            return (up ? 100 : 0) + uniform(r, 0, 20);
        },
        always));
    // Talk spurts of 1-5 s and silences of 0.5-3 s, 0-40 ms jitter.
    std::vector<bool> talk(frames_per_trace);
    {
        std::mt19937 r(7);
        int i = 0;
        while (i < frames_per_trace) {
            const int on = static_cast<int>(uniform(r, 50, 250));
            const int off = static_cast<int>(uniform(r, 25, 150));
            for (int j = 0; j < on && i < frames_per_trace; ++j)
                talk[i++] = true;
            for (int j = 0; j < off && i < frames_per_trace; ++j)
                talk[i++] = false;
        }
    }
    v.push_back(make(
        "talkspurts", "0-40 ms, talk 1-5 s, silence 0.5-3 s",
        [](int, std::mt19937 &r) { return uniform(r, 0, 40); },
        [talk](int i) { return static_cast<bool>(talk[i]); }));
    // A radio link: wide jitter and 2% of frames lost outright.
    v.push_back(make(
        "wireless", "0-120 ms, 2% lost",
        [](int, std::mt19937 &r) { return uniform(r, 0, 99) < 2 ? -1000000 : uniform(r, 0, 120); },
        always));
    for (Trace &t : v) // a delay below -1 s marks a frame lost on the way
        for (Frame &f : t.frames)
            if (f.at < f.ts - 1000)
                f.at = -1;
    return v;
}

double instructions(const char *self, Buffer b, const Trace &t, bool inside) {
    return playout::instructions(self, b, t.name, inside, t.frames.size());
}

Result run(Buffer b, const Trace &t) {
    return playout::run(b, t.frames, false, t.frames[arrival_order(t.frames).front()].at);
}

} // namespace

int main(int argc, char **argv) {
    const std::vector<Trace> all = traces();
    if (argc == 4 && std::strcmp(argv[1], "--case") == 0) {
        for (int b = 0; b < buffer_count; ++b)
            for (const Trace &t : all)
                if (std::strcmp(argv[2], buffer_names[b]) == 0 && std::strcmp(argv[3], t.name) == 0)
                    return run(static_cast<Buffer>(b), t).delays.empty();
        return 2;
    }
    const bool count =
        have_valgrind() && !(argc > 1 && std::strcmp(argv[1], "--no-callgrind") == 0);
    std::printf("%-11s %-9s %8s %7s %7s %9s %10s %10s %8s  %s\n", "trace", "buffer", "mean ms",
                "p95 ms", "late %", "concealed", "in buffer", "with loop", "ns/frame",
                "adaptive target");
    int missed = 0;
    for (const Trace &t : all) {
        Summary s[buffer_count];
        for (int b = 0; b < buffer_count; ++b)
            s[b] = summarise(run(static_cast<Buffer>(b), t));
        const Summary &adaptive = s[static_cast<int>(Buffer::adaptive)];
        const Summary &speex = s[static_cast<int>(Buffer::speex)];
        const bool met =
            adaptive.mean <= speex.mean && adaptive.late <= speex.late + late_allowance;
        missed += !met;
        for (int b = 0; b < buffer_count; ++b) {
            const Buffer buf = static_cast<Buffer>(b);
            const double inside = count ? instructions(argv[0], buf, t, true) : -1;
            const double loop = count ? instructions(argv[0], buf, t, false) : -1;
            std::printf("%-11s %-9s %8.2f %7lld %7.2f %9lld %10.0f %10.0f %8.0f  %s\n",
                        b == 0 ? t.name : "", buffer_names[b], s[b].mean,
                        static_cast<long long>(s[b].p95), s[b].late,
                        static_cast<long long>(s[b].concealed), inside, loop, s[b].ns_per_frame,
                        buf == Buffer::adaptive ? (met ? "met" : "MISSED") : "");
        }
    }
    std::printf("\nTraces (20 ms frames, %d per trace):\n", frames_per_trace);
    for (const Trace &t : all)
        std::printf("  %-11s %s\n", t.name, t.what);
    std::printf(
        "late %%: frames that arrived but were not played; playout delay is measured "
        "from the sender's timestamp.\ninstructions per frame (callgrind): inside the "
        "buffer's functions, and with the driving loop; ns/frame: CPU time of the driving loop "
        "(drifts with the machine's load).\nadaptive target: mean delay no "
        "more than speexdsp's, late loss no more than speexdsp's + %.1f points; missed on "
        "%d of %zu traces.\n",
        late_allowance, missed, all.size());
    return 0;
}
