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
#include "iaxkit/jitter.h"

#include <speex/speex_jitter.h>

#include <algorithm>
#include <ctime>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

constexpr int64_t frame_ms = 20;
constexpr int frames_per_trace = 15000; // five minutes

struct Frame {
    int64_t ts;         // sender's timestamp, on the receiver's clock
    int64_t at;         // arrival time; -1: lost on the way
    bool silence_start; // a comfort-noise frame that opens a silence
};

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

struct Result {
    std::vector<int64_t> delays; // of each voice frame played
    int64_t arrived = 0;         // voice frames that reached the receiver
    int64_t concealed = 0;
    size_t played = 0;       // speexdsp's count, until the delays are trimmed to it
    double ns_per_frame = 0; // CPU time of the playing loop
};

// Times one playing loop (thread CPU time, per frame of the trace).
template <typename Play>
void timed(Result &res, const Trace &t, Play play) {
    timespec a{}, b{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &a);
    play();
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &b);
    const double ns =
        1e9 * static_cast<double>(b.tv_sec - a.tv_sec) + static_cast<double>(b.tv_nsec - a.tv_nsec);
    res.ns_per_frame = ns / static_cast<double>(t.frames.size());
}

// Arrivals in the order they reach the receiver.
std::vector<int> arrival_order(const Trace &t) {
    std::vector<int> order;
    for (int i = 0; i < static_cast<int>(t.frames.size()); ++i)
        if (t.frames[i].at >= 0)
            order.push_back(i);
    std::stable_sort(order.begin(), order.end(),
                     [&](int a, int b) { return t.frames[a].at < t.frames[b].at; });
    return order;
}

// Our buffer, driven as the library's event loop drives it: wake at the next
// arrival or the next due time, put what has arrived, get what is due.
__attribute__((noinline)) void play_ours(jb_buffer *jb, const Trace &t,
                                         const std::vector<int> &order, Result &res) {
    const Frame *frames = t.frames.data();
    const int *arrival = order.data();
    const int *const last = arrival + order.size();
    int64_t now = frames[*arrival].at;
    const int64_t end = t.frames.back().ts + 200;
    int64_t *played = res.delays.data();
    jb_frame f;
    while (now < end) {
        for (; arrival < last && frames[*arrival].at <= now; ++arrival) {
            const Frame &a = frames[*arrival];
            const int32_t type = a.silence_start ? JB_FRAME_SILENCE : JB_FRAME_VOICE;
            jb_put(jb, const_cast<Frame *>(&a), type, a.silence_start ? 0 : frame_ms, a.ts, now);
        }
        int64_t due = jb_next(jb);
        for (int i = 0; i < 16 && due <= now; ++i) {
            const int r = jb_get(jb, &f, now, frame_ms);
            if (r == JB_RESULT_NOFRAME)
                break;
            if (r == JB_RESULT_INTERP)
                ++res.concealed;
            else if (r == JB_RESULT_OK && f.type == JB_FRAME_VOICE)
                *played++ = now - static_cast<const Frame *>(f.data)->ts;
            due = jb_next(jb);
        }
        const int64_t wake = std::min(arrival < last ? frames[*arrival].at : end, due);
        now = wake > now ? wake : now + 1;
    }
    res.delays.resize(static_cast<size_t>(played - res.delays.data()));
    while (jb_getall(jb, &f) == JB_RESULT_OK) {
    }
}

// speexdsp's buffer, driven as its documentation describes: packets are put
// as they arrive, and every 20 ms tick gets one frame and ticks.
__attribute__((noinline)) void play_speex(JitterBuffer *jb, const Trace &t,
                                          const std::vector<int> &order, Result &res) {
    size_t next = 0;
    const int64_t start = t.frames[order.front()].at;
    const int64_t end = t.frames.back().ts + 200;
    char payload[4] = {0, 0, 0, 0};
    char out[4];
    int64_t missing_run = 0;
    for (int64_t tick = start; tick < end; tick += frame_ms) {
        for (; next < order.size() && t.frames[order[next]].at <= tick; ++next) {
            const Frame &a = t.frames[order[next]];
            if (a.silence_start)
                continue;
            JitterBufferPacket p{};
            p.data = payload;
            p.len = sizeof payload;
            p.timestamp = static_cast<spx_uint32_t>(a.ts);
            p.span = frame_ms;
            p.user_data = static_cast<spx_uint32_t>(&a - t.frames.data());
            jitter_buffer_put(jb, &p);
        }
        JitterBufferPacket p{};
        p.data = out;
        p.len = sizeof out;
        if (jitter_buffer_get(jb, &p, frame_ms, nullptr) == JITTER_BUFFER_OK) {
            res.delays[res.played++] = tick - t.frames[p.user_data].ts;
            // Gaps of up to 10 frames inside speech are concealed; longer
            // ones are silences.
            res.concealed += missing_run <= 10 ? missing_run : 0;
            missing_run = 0;
        } else {
            ++missing_run;
        }
        jitter_buffer_tick(jb);
    }
}

enum class Buffer { fixed, adaptive, speex };
const char *const buffer_names[] = {"fixed", "adaptive", "speexdsp"};
constexpr int buffer_count = 3;
// The late-loss target of the adaptive margin, in percent.
constexpr double adaptive_goal = 0.5;

Result run(Buffer b, const Trace &t) {
    const std::vector<int> order = arrival_order(t);
    Result res;
    res.delays.resize(t.frames.size());
    for (int i : order)
        res.arrived += !t.frames[i].silence_start;
    if (b == Buffer::speex) {
        JitterBuffer *jb = jitter_buffer_init(frame_ms);
        timed(res, t, [&] { play_speex(jb, t, order, res); });
        jitter_buffer_destroy(jb);
        res.delays.resize(res.played);
        return res;
    }
    jb_buffer *jb = jb_new();
    const jb_conf conf{0, 1000, 0, -1}; // what the library gives every session
    jb_setconf(jb, &conf);
    if (b == Buffer::adaptive)
        jb_set_adaptive(jb, adaptive_goal);
    timed(res, t, [&] { play_ours(jb, t, order, res); });
    jb_destroy(jb);
    return res;
}

// What a listener gets from one run.
struct Summary {
    double mean = 0; // playout delay of the frames played, ms
    int64_t p95 = 0; // its 95th percentile
    double late = 0; // % of the frames that arrived but were not played
    int64_t concealed = 0;
    double ns_per_frame = 0;
};

Summary summarise(Result r) {
    Summary s;
    std::sort(r.delays.begin(), r.delays.end());
    double sum = 0;
    for (int64_t d : r.delays)
        sum += static_cast<double>(d);
    const double n = static_cast<double>(r.delays.size());
    s.mean = n ? sum / n : 0;
    s.p95 = n ? r.delays[static_cast<size_t>(0.95 * (n - 1))] : 0;
    s.late = r.arrived ? 100.0 * static_cast<double>(r.arrived - static_cast<int64_t>(n)) /
                             static_cast<double>(r.arrived)
                       : 0;
    s.concealed = r.concealed;
    s.ns_per_frame = r.ns_per_frame;
    return s;
}

// The adaptive margin's aim: no more delay than speexdsp, at most this many
// percentage points more late loss.
constexpr double late_allowance = 0.5;

// Instructions per frame counted by callgrind, either inside the buffer's
// own functions (`inside`) or in the whole playing loop, which adds what the
// driver spends; -1 when valgrind cannot run.
double instructions(const char *self, Buffer b, const Trace &t, bool inside) {
    const std::string out = "/tmp/iaxkit-jbtrace-" + std::to_string(getpid()) + ".cg";
    std::string collect;
    if (!inside)
        collect = b == Buffer::speex ? "*play_speex*" : "*play_ours*";
    else if (b == Buffer::speex)
        collect = "jitter_buffer_put --toggle-collect=jitter_buffer_get "
                  "--toggle-collect=jitter_buffer_tick";
    else
        collect = "jb_put --toggle-collect=jb_get --toggle-collect=jb_next "
                  "--toggle-collect=jb_getall";
    const std::string cmd =
        "valgrind --tool=callgrind --collect-atstart=no --toggle-collect=" + collect +
        " --callgrind-out-file=" + out + " '" + self + "' --case " +
        buffer_names[static_cast<int>(b)] + " " + t.name + " >/dev/null 2>&1";
    if (std::system(cmd.c_str()) != 0)
        return -1;
    double total = -1;
    if (FILE *f = std::fopen(out.c_str(), "r")) {
        char line[256];
        while (std::fgets(line, sizeof line, f))
            if (std::strncmp(line, "totals:", 7) == 0 || std::strncmp(line, "summary:", 8) == 0)
                total = std::atof(line + (line[0] == 't' ? 7 : 8));
        std::fclose(f);
    }
    std::remove(out.c_str());
    return total < 0 ? -1 : total / static_cast<double>(t.frames.size());
}

bool have_valgrind() {
    return std::system("valgrind --version >/dev/null 2>&1") == 0;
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
