// What the jitter-buffer trace benchmarks share: the trace record, the ways
// of driving our buffer (at each due time, as the library's event loop does,
// or once per tick of an application's 20 ms audio clock) and speexdsp's,
// what a listener gets from a run, and callgrind's instruction counts.
#pragma once
#include "iaxkit/jitter.h"

#include <speex/speex_jitter.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <unistd.h>
#include <vector>

namespace playout {

constexpr int64_t frame_ms = 20;
// The late-loss target of the adaptive margin, in percent.
constexpr double adaptive_goal = 0.5;

struct Frame {
    int64_t ts;         // sender's timestamp, on the receiver's clock
    int64_t at;         // arrival time; -1: lost on the way
    bool silence_start; // a comfort-noise frame that opens a silence
};

struct Result {
    std::vector<int64_t> delays; // of each voice frame played
    int64_t arrived = 0;         // voice frames that reached the receiver
    int64_t concealed = 0;
    double ns_per_frame = 0; // CPU time of the playing loop
};

// Times one playing loop (thread CPU time, per frame of the trace).
template <typename Play>
void timed(Result &res, size_t frames, Play play) {
    timespec a{}, b{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &a);
    play();
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &b);
    const double ns =
        1e9 * static_cast<double>(b.tv_sec - a.tv_sec) + static_cast<double>(b.tv_nsec - a.tv_nsec);
    res.ns_per_frame = ns / static_cast<double>(frames);
}

// Arrivals in the order they reach the receiver.
inline std::vector<int> arrival_order(const std::vector<Frame> &frames) {
    std::vector<int> order;
    for (int i = 0; i < static_cast<int>(frames.size()); ++i)
        if (frames[i].at >= 0)
            order.push_back(i);
    std::stable_sort(order.begin(), order.end(),
                     [&](int a, int b) { return frames[a].at < frames[b].at; });
    return order;
}

inline void put_arrival(jb_buffer *jb, const Frame &a, int64_t now) {
    const int32_t type = a.silence_start ? JB_FRAME_SILENCE : JB_FRAME_VOICE;
    jb_put(jb, const_cast<Frame *>(&a), type, a.silence_start ? 0 : frame_ms, a.ts, now);
}

// Our buffer, driven as the library's event loop drives it: wake at the next
// arrival or the next due time, put what has arrived, get what is due.
__attribute__((noinline)) inline void play_ours(jb_buffer *jb, const std::vector<Frame> &frames,
                                                const std::vector<int> &order, Result &res) {
    const int *arrival = order.data();
    const int *const last = arrival + order.size();
    int64_t now = frames[*arrival].at;
    const int64_t end = frames.back().ts + 200;
    int64_t *played = res.delays.data();
    jb_frame f;
    while (now < end) {
        for (; arrival < last && frames[*arrival].at <= now; ++arrival)
            put_arrival(jb, frames[*arrival], now);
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

// Our buffer on an application's audio clock: frames are put as they
// arrive, and at every 20 ms tick (the first at `first_tick`) jb_get is
// asked once for the tick's sound, again only after a frame that fills no
// sound (one dropped, or one that is not voice).
__attribute__((noinline)) inline void play_ours_clock(jb_buffer *jb,
                                                      const std::vector<Frame> &frames,
                                                      const std::vector<int> &order,
                                                      int64_t first_tick, Result &res) {
    const int *arrival = order.data();
    const int *const last = arrival + order.size();
    const int64_t end = frames.back().ts + 200;
    int64_t *played = res.delays.data();
    jb_frame f;
    for (int64_t tick = first_tick; tick < end; tick += frame_ms) {
        for (; arrival < last && frames[*arrival].at <= tick; ++arrival)
            put_arrival(jb, frames[*arrival], frames[*arrival].at);
        for (int i = 0; i < 16; ++i) {
            const int r = jb_get(jb, &f, tick, frame_ms);
            if (r == JB_RESULT_INTERP)
                ++res.concealed;
            if (r == JB_RESULT_OK && f.type == JB_FRAME_VOICE)
                *played++ = tick - static_cast<const Frame *>(f.data)->ts;
            else if (r == JB_RESULT_DROP || r == JB_RESULT_OK)
                continue;
            break;
        }
    }
    res.delays.resize(static_cast<size_t>(played - res.delays.data()));
    while (jb_getall(jb, &f) == JB_RESULT_OK) {
    }
}

// speexdsp's buffer, driven as its documentation describes: packets are put
// as they arrive, and every 20 ms tick (the first at `first_tick`) gets one
// frame and ticks.
__attribute__((noinline)) inline void play_speex(JitterBuffer *jb, const std::vector<Frame> &frames,
                                                 const std::vector<int> &order, int64_t first_tick,
                                                 Result &res) {
    size_t next = 0;
    const int64_t end = frames.back().ts + 200;
    char payload[4] = {0, 0, 0, 0};
    char out[4];
    int64_t missing_run = 0;
    size_t played = 0;
    for (int64_t tick = first_tick; tick < end; tick += frame_ms) {
        for (; next < order.size() && frames[order[next]].at <= tick; ++next) {
            const Frame &a = frames[order[next]];
            if (a.silence_start)
                continue;
            JitterBufferPacket p{};
            p.data = payload;
            p.len = sizeof payload;
            p.timestamp = static_cast<spx_uint32_t>(a.ts);
            p.span = frame_ms;
            p.user_data = static_cast<spx_uint32_t>(&a - frames.data());
            jitter_buffer_put(jb, &p);
        }
        JitterBufferPacket p{};
        p.data = out;
        p.len = sizeof out;
        if (jitter_buffer_get(jb, &p, frame_ms, nullptr) == JITTER_BUFFER_OK) {
            res.delays[played++] = tick - frames[p.user_data].ts;
            // Gaps of up to 10 frames inside speech are concealed; longer
            // ones are silences.
            res.concealed += missing_run <= 10 ? missing_run : 0;
            missing_run = 0;
        } else {
            ++missing_run;
        }
        jitter_buffer_tick(jb);
    }
    res.delays.resize(played);
}

enum class Buffer { fixed, adaptive, speex };
inline const char *const buffer_names[] = {"fixed", "adaptive", "speexdsp"};
constexpr int buffer_count = 3;

// One run of buffer `b` on `frames`: driven at each due time, or on an audio
// clock whose first tick is `first_tick` (speexdsp is always on its clock).
inline Result run(Buffer b, const std::vector<Frame> &frames, bool clock, int64_t first_tick) {
    const std::vector<int> order = arrival_order(frames);
    Result res;
    res.delays.resize(frames.size());
    for (int i : order)
        res.arrived += !frames[i].silence_start;
    if (b == Buffer::speex) {
        JitterBuffer *jb = jitter_buffer_init(frame_ms);
        timed(res, frames.size(), [&] { play_speex(jb, frames, order, first_tick, res); });
        jitter_buffer_destroy(jb);
        return res;
    }
    jb_buffer *jb = jb_new();
    const jb_conf conf{0, 1000, 0, -1}; // what the library gives every session
    jb_setconf(jb, &conf);
    if (b == Buffer::adaptive)
        jb_set_adaptive(jb, adaptive_goal);
    if (clock)
        timed(res, frames.size(), [&] { play_ours_clock(jb, frames, order, first_tick, res); });
    else
        timed(res, frames.size(), [&] { play_ours(jb, frames, order, res); });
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

inline Summary summarise(Result r) {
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

inline bool have_valgrind() {
    return std::system("valgrind --version >/dev/null 2>&1") == 0;
}

// Instructions per frame counted by callgrind when `self` runs `case_args`
// (its own single-case mode), either inside the buffer's own functions
// (`inside`) or in the whole playing loop, which adds what the driver
// spends; -1 when valgrind cannot run.
inline double instructions(const char *self, Buffer b, const std::string &case_args, bool inside,
                           size_t frames) {
    // Unique per call, as callers may count several cases at once.
    static std::atomic<int> calls{0};
    const std::string out =
        "/tmp/iaxkit-jbtrace-" + std::to_string(getpid()) + "-" + std::to_string(calls++) + ".cg";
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
        buffer_names[static_cast<int>(b)] + " " + case_args + " >/dev/null 2>&1";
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
    return total < 0 ? -1 : total / static_cast<double>(frames);
}

} // namespace playout
