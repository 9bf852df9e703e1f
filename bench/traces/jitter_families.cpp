// Judges the jitter buffer on families of traces rather than on single ones:
// for each family (uniform jitter, spikes, congestion bursts, clock drift,
// route steps, talk spurts, heavy-tailed jitter) it draws many traces whose
// parameters come at random from ranges that cover LAN, Wi-Fi, mobile and
// congested paths, plays each through our buffer (fixed margin, and adaptive
// at a 0.5% late-loss target) driven both ways an application drives it (at
// each due time, as the library's event loop does, and once per tick of a
// 20 ms audio clock whose phase is drawn at random) and through speexdsp's
// buffer on that clock, and prints per family and way of driving the mean
// over the draws and the worst draw, beside the best constant delay with
// hindsight.
//
//   bench_jitter_families [--draws N] [--seed S] [--cost-draws K] [--no-callgrind] [--verbose]
//                         [--per-draw]
//   bench_jitter_families --case BUFFER FAMILY DRAW MODE [--seed S]   (used under callgrind)
//
// --seed draws another set of traces of the same families (the default set
// is seed 0): a buffer judged on one set is checked on others. --cost-draws
// counts instructions on the first K draws (default 1), four at a time, and
// prints their mean and the worst.
#include "playout.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace playout;

constexpr int frames_per_trace = 9000; // three minutes
constexpr double late_goal = adaptive_goal / 100;

// The parameters of one draw, as they are printed.
struct Trace {
    std::vector<Frame> frames;
    int64_t first_tick; // of the audio clock: the tick phase is first_tick mod 20
    std::string what;
};

class Draw {
  public:
    explicit Draw(uint64_t seed) : rng_(seed) {}
    double uniform(double lo, double hi) { return std::uniform_real_distribution<>(lo, hi)(rng_); }
    // Scales are drawn evenly on a log scale: a LAN's 1 ms is as likely as a
    // mobile path's 100.
    double log_uniform(double lo, double hi) {
        return std::exp(uniform(std::log(lo), std::log(hi)));
    }
    bool chance(double p) { return uniform(0, 1) < p; }
    int64_t below(int64_t n) { return std::uniform_int_distribution<int64_t>(0, n - 1)(rng_); }

  private:
    std::mt19937_64 rng_;
};

// What every family shares: a base delay, a jitter scale and loss on the way.
struct Path {
    double base;   // ms
    double jitter; // ms, width of the uniform part
    double loss;   // share of frames lost on the way
};

Path draw_path(Draw &d) {
    return {d.log_uniform(1, 150), d.log_uniform(1, 120), d.chance(0.5) ? d.uniform(0, 0.03) : 0};
}

std::string describe(const Path &p) {
    char text[96];
    std::snprintf(text, sizeof text, "base %.0f ms, jitter 0-%.0f ms, loss %.1f%%", p.base,
                  p.jitter, 100 * p.loss);
    return text;
}

// A trace of `frames_per_trace` 20 ms frames: `extra(i)` adds to frame i's
// delay, `talking(i)` says whether it is sent (one comfort-noise frame opens
// each silence).
template <typename Extra, typename Talking>
std::vector<Frame> build(Draw &d, const Path &p, Extra extra, Talking talking) {
    std::vector<Frame> v;
    bool was_talking = false;
    for (int i = 0; i < frames_per_trace; ++i) {
        const int64_t ts = 1000 + frame_ms * i;
        const bool on = talking(i);
        const bool lost = d.chance(p.loss);
        const auto delay = static_cast<int64_t>(p.base + d.uniform(0, p.jitter) + extra(i));
        if (!on && was_talking)
            v.push_back({ts, lost ? -1 : ts + delay, true});
        was_talking = on;
        if (on)
            v.push_back({ts, lost ? -1 : ts + delay, false});
    }
    return v;
}

using Family = Trace (*)(Draw &);
auto always = [](int) { return true; };

Trace uniform(Draw &d) {
    const Path p = draw_path(d);
    return {build(
                d, p, [](int) { return 0.0; }, always),
            0, describe(p)};
}

// Isolated frames much later than the rest.
Trace spikes(Draw &d) {
    const Path p = draw_path(d);
    const double share = d.uniform(0.005, 0.05), size = d.uniform(50, 300);
    char text[64];
    std::snprintf(text, sizeof text, "; %.1f%% of frames +%.0f ms", 100 * share, size);
    return {
        build(
            d, p, [&](int) { return d.chance(share) ? size * d.uniform(0.7, 1) : 0.0; }, always),
        0, describe(p) + text};
}

// A queue that builds up over tens of frames and drains, now and then.
Trace congestion(Draw &d) {
    const Path p = draw_path(d);
    const double every = d.uniform(3, 20) * 50; // frames between bursts, on average
    const double height = d.uniform(50, 250), rise = d.uniform(10, 60);
    const double fall = rise * d.uniform(0.2, 1);
    std::vector<double> q(frames_per_trace, 0);
    for (int start = static_cast<int>(d.uniform(0.2, 1) * every); start < frames_per_trace;
         start += static_cast<int>(every * d.uniform(0.5, 1.5))) {
        const double h = height * d.uniform(0.6, 1);
        for (int j = 0; j < rise + fall && start + j < frames_per_trace; ++j)
            q[start + j] = j < rise ? h * j / rise : h * (1 - (j - rise) / fall);
    }
    char text[96];
    std::snprintf(text, sizeof text, "; bursts to %.0f ms over %.0f+%.0f frames every %.0f s",
                  height, rise, fall, every / 50);
    return {build(
                d, p, [&](int i) { return q[i]; }, always),
            0, describe(p) + text};
}

// The sender's clock runs at another rate than the receiver's, and the path
// wanders slowly.
Trace drift(Draw &d) {
    Path p = draw_path(d);
    const double ppm = (d.chance(0.5) ? 1 : -1) * d.uniform(20, 300);
    const double wander = d.uniform(0, 60), period = d.uniform(30, 180) * 50;
    const double span = std::abs(ppm) * 1e-6 * frame_ms * frames_per_trace;
    p.base += ppm < 0 ? span : 0; // the delay never goes below the base
    char text[64];
    std::snprintf(text, sizeof text, "; skew %+.0f ppm, wander %.0f ms", ppm, wander);
    return {build(
                d, p,
                [&](int i) {
                    return ppm * 1e-6 * frame_ms * i +
                           wander * (1 - std::cos(2 * M_PI * i / period)) / 2;
                },
                always),
            0, describe(p) + text};
}

// Route changes: the base delay moves to another level a few times.
Trace step(Draw &d) {
    const Path p = draw_path(d);
    std::vector<double> level(frames_per_trace, 0);
    const int changes = 1 + static_cast<int>(d.below(4));
    for (int c = 0; c < changes; ++c) {
        const auto at = static_cast<int>(d.below(frames_per_trace));
        const double to = d.uniform(0, 200);
        for (int i = at; i < frames_per_trace; ++i)
            level[i] = to;
    }
    char text[32];
    std::snprintf(text, sizeof text, "; %d route changes", changes);
    return {build(
                d, p, [&](int i) { return level[i]; }, always),
            0, describe(p) + text};
}

// Speech: talk spurts and silences of random lengths.
Trace talkspurts(Draw &d) {
    const Path p = draw_path(d);
    const double talk = d.uniform(1, 4) * 50, quiet = d.uniform(0.3, 3) * 50;
    std::vector<bool> on(frames_per_trace, false);
    for (int i = 0; i < frames_per_trace;) {
        const auto n = static_cast<int>(talk * d.uniform(0.3, 1.7));
        for (int j = 0; j < n && i < frames_per_trace; ++j)
            on[i++] = true;
        i += static_cast<int>(quiet * d.uniform(0.3, 1.7));
    }
    char text[64];
    std::snprintf(text, sizeof text, "; talk %.1f s, silence %.1f s", talk / 50, quiet / 50);
    return {build(
                d, p, [](int) { return 0.0; }, [&](int i) { return static_cast<bool>(on[i]); }),
            0, describe(p) + text};
}

// Pareto-tailed delays: most frames near the base, a long tail of late ones.
Trace heavytail(Draw &d) {
    Path p = draw_path(d);
    p.jitter = std::min(p.jitter, 10.0);
    const double alpha = d.uniform(1.5, 3), scale = d.log_uniform(1, 30);
    char text[48];
    std::snprintf(text, sizeof text, "; Pareto tail a=%.1f, scale %.0f ms", alpha, scale);
    return {build(
                d, p,
                [&](int) {
                    return std::min(800.0, scale * (std::pow(d.uniform(1e-9, 1), -1 / alpha) - 1));
                },
                always),
            0, describe(p) + text};
}

struct FamilyRow {
    const char *name;
    Family make;
};
const FamilyRow families[] = {
    {"uniform", uniform}, {"spikes", spikes},         {"congestion", congestion}, {"drift", drift},
    {"step", step},       {"talkspurts", talkspurts}, {"heavytail", heavytail}};

// Which set of draws the traces come from (--seed).
uint64_t seed_set = 0;

Trace make_trace(int family, int draw) {
    Draw d(0x6a09e667f3bcc908ULL ^ (seed_set * 0x9e3779b97f4a7c15ULL) ^
           (static_cast<uint64_t>(family) << 32) ^ static_cast<uint64_t>(draw));
    Trace t = families[family].make(d);
    int64_t first_arrival = INT64_MAX;
    for (const Frame &f : t.frames)
        if (f.at >= 0)
            first_arrival = std::min(first_arrival, f.at);
    // The audio clock's phase to the sender's frames is anything.
    t.first_tick = first_arrival - frame_ms + d.below(frame_ms);
    return t;
}

// The best constant playout delay with hindsight: the smallest that keeps no
// more than the target's share of the frames late, and its mean delay. On
// the audio clock a frame plays at the first tick at or after ts + D.
struct Hindsight {
    double mean;
    double late;
};
Hindsight hindsight(const Trace &t, bool clock) {
    std::vector<const Frame *> voice;
    for (const Frame &f : t.frames)
        if (f.at >= 0 && !f.silence_start)
            voice.push_back(&f);
    const auto allowed = static_cast<size_t>(late_goal * static_cast<double>(voice.size()));
    auto play_at = [&](const Frame &f, int64_t d) {
        if (!clock)
            return f.ts + d;
        const int64_t wait = (t.first_tick - (f.ts + d)) % frame_ms;
        return f.ts + d + (wait < 0 ? wait + frame_ms : wait);
    };
    auto late_at = [&](int64_t d) {
        size_t n = 0;
        for (const Frame *f : voice)
            n += f->at > play_at(*f, d);
        return n;
    };
    int64_t lo = 0, hi = 4000;
    while (lo < hi) {
        const int64_t mid = (lo + hi) / 2;
        (late_at(mid) <= allowed ? hi : lo) = mid + (late_at(mid) <= allowed ? 0 : 1);
    }
    double sum = 0;
    size_t n = 0;
    for (const Frame *f : voice)
        if (f->at <= play_at(*f, lo)) {
            sum += static_cast<double>(play_at(*f, lo) - f->ts);
            ++n;
        }
    return {n ? sum / static_cast<double>(n) : 0,
            100.0 * static_cast<double>(voice.size() - n) / static_cast<double>(voice.size())};
}

const char *const mode_names[] = {"due", "clock"};

// Figures of one buffer (or the hindsight) over the draws of one family and
// way of driving.
struct Tally {
    double delay = 0, late = 0; // sums over the draws
    double worst_excess = -1e9; // largest delay above the hindsight
    double worst_excess_late = 0;
    int worst_draw = -1;
    double worst_late = 0; // largest late loss
    double ns = 0;
    void add(const Summary &s, double best, int draw) {
        delay += s.mean;
        late += s.late;
        ns += s.ns_per_frame;
        if (s.mean - best > worst_excess) {
            worst_excess = s.mean - best;
            worst_excess_late = s.late;
            worst_draw = draw;
        }
        worst_late = std::max(worst_late, s.late);
    }
};

} // namespace

int main(int argc, char **argv) {
    if ((argc == 6 || (argc == 8 && std::strcmp(argv[6], "--seed") == 0)) &&
        std::strcmp(argv[1], "--case") == 0) {
        if (argc == 8)
            seed_set = std::strtoull(argv[7], nullptr, 10);
        for (int b = 0; b < buffer_count; ++b)
            for (int f = 0; f < static_cast<int>(std::size(families)); ++f)
                if (std::strcmp(argv[2], buffer_names[b]) == 0 &&
                    std::strcmp(argv[3], families[f].name) == 0) {
                    const Trace t = make_trace(f, std::atoi(argv[4]));
                    const bool clock = std::strcmp(argv[5], "clock") == 0;
                    return run(static_cast<Buffer>(b), t.frames, clock, t.first_tick)
                        .delays.empty();
                }
        return 2;
    }
    int draws = 32, cost_draws = 1;
    bool count = have_valgrind();
    bool verbose = false, per_draw = false;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--no-callgrind") == 0)
            count = false;
        else if (std::strcmp(argv[i], "--verbose") == 0)
            verbose = true;
        else if (std::strcmp(argv[i], "--per-draw") == 0)
            per_draw = true;
        else if (std::strcmp(argv[i], "--draws") == 0 && i + 1 < argc)
            draws = std::max(1, std::atoi(argv[++i]));
        else if (std::strcmp(argv[i], "--seed") == 0 && i + 1 < argc)
            seed_set = std::strtoull(argv[++i], nullptr, 10);
        else if (std::strcmp(argv[i], "--cost-draws") == 0 && i + 1 < argc)
            cost_draws = std::max(1, std::atoi(argv[++i]));
    }
    cost_draws = std::min(cost_draws, draws);
    std::printf("%d draws per family (seed %llu), %d frames (20 ms) each, late-loss target "
                "%.1f%%\n\n",
                draws, static_cast<unsigned long long>(seed_set), frames_per_trace, adaptive_goal);
    std::printf("%-11s %-5s %-9s %8s %7s %11s %9s %9s %10s %6s %8s  %s\n", "family", "mode",
                "buffer", "mean ms", "late %", "worst +ms", "(late %)", "worst late", "instr/fr",
                "worst", "ns/frame", "adaptive target");
    int missed = 0, rows = 0;
    for (int f = 0; f < static_cast<int>(std::size(families)); ++f) {
        std::vector<Trace> traces;
        for (int d = 0; d < draws; ++d)
            traces.push_back(make_trace(f, d));
        if (verbose)
            for (int d = 0; d < draws; ++d)
                std::printf("  %s %d: %s, first tick %lld\n", families[f].name, d,
                            traces[d].what.c_str(), static_cast<long long>(traces[d].first_tick));
        for (int m = 0; m < 2; ++m) {
            const bool clock = m == 1;
            Tally tally[buffer_count], best;
            for (int d = 0; d < draws; ++d) {
                const Trace &t = traces[d];
                const Hindsight h = hindsight(t, clock);
                Summary hs;
                hs.mean = h.mean;
                hs.late = h.late;
                best.add(hs, h.mean, d);
                Summary got[buffer_count];
                for (int b = 0; b < buffer_count; ++b) {
                    got[b] = summarise(run(static_cast<Buffer>(b), t.frames, clock, t.first_tick));
                    tally[b].add(got[b], h.mean, d);
                }
                if (per_draw)
                    std::printf("  %s %s #%d: adaptive %.3f (%.2f%%), speexdsp %.3f (%.2f%%), "
                                "hindsight %.1f (%.2f%%)\n",
                                families[f].name, mode_names[m], d,
                                got[static_cast<int>(Buffer::adaptive)].mean,
                                got[static_cast<int>(Buffer::adaptive)].late,
                                got[static_cast<int>(Buffer::speex)].mean,
                                got[static_cast<int>(Buffer::speex)].late, h.mean, h.late);
            }
            const double n = draws;
            const Tally &ad = tally[static_cast<int>(Buffer::adaptive)];
            const Tally &sp = tally[static_cast<int>(Buffer::speex)];
            const bool met = ad.delay <= sp.delay && ad.late / n <= sp.late / n + late_allowance;
            missed += !met;
            if (per_draw)
                std::printf("  %s %s: adaptive %.3f ms (%.3f%%), speexdsp %.3f ms (%.3f%%)\n",
                            families[f].name, mode_names[m], ad.delay / n, ad.late / n,
                            sp.delay / n, sp.late / n);
            ++rows;
            for (int b = 0; b <= buffer_count; ++b) {
                const bool is_best = b == buffer_count;
                const Tally &t = is_best ? best : tally[b];
                double instr = -1, instr_worst = -1;
                if (count && !is_best) {
                    std::vector<double> per(static_cast<size_t>(cost_draws), -1);
                    for (int first = 0; first < cost_draws; first += 4) {
                        std::vector<std::thread> batch;
                        for (int d = first; d < std::min(cost_draws, first + 4); ++d)
                            batch.emplace_back([&, d] {
                                per[static_cast<size_t>(d)] = instructions(
                                    argv[0], static_cast<Buffer>(b),
                                    std::string(families[f].name) + " " + std::to_string(d) + " " +
                                        mode_names[m] + " --seed " + std::to_string(seed_set),
                                    true, traces[static_cast<size_t>(d)].frames.size());
                            });
                        for (std::thread &t : batch)
                            t.join();
                    }
                    double sum = 0;
                    for (double v : per) {
                        sum += v;
                        instr_worst = std::max(instr_worst, v);
                    }
                    instr = *std::min_element(per.begin(), per.end()) < 0 ? -1 : sum / cost_draws;
                }
                char worst[16] = "";
                if (!is_best)
                    std::snprintf(worst, sizeof worst, "#%d", t.worst_draw);
                std::printf(
                    "%-11s %-5s %-9s %8.2f %7.2f %7.1f %-3s %9.2f %10.2f %8.0f %6.0f %8.0f  %s\n",
                    b == 0 && m == 0 ? families[f].name : "", b == 0 ? mode_names[m] : "",
                    is_best ? "hindsight" : buffer_names[b], t.delay / n, t.late / n,
                    is_best ? 0.0 : t.worst_excess, worst, t.worst_excess_late, t.worst_late, instr,
                    instr_worst, t.ns / n,
                    b == static_cast<int>(Buffer::adaptive) ? (met ? "met" : "MISSED") : "");
            }
        }
    }
    std::printf(
        "\nmean ms, late %%: playout delay (from the sender's timestamp) and the share of the "
        "frames that arrived but were not played, averaged over the draws.\nworst +ms: the draw "
        "(#) whose mean delay is furthest above the best constant delay with hindsight, with its "
        "late loss; worst late: the largest late loss of any draw.\nmode: due = asked at each due "
        "time (as the library's event loop does), clock = once per 20 ms tick of an audio clock "
        "at a random phase (speexdsp is always on the clock).\nhindsight: the smallest constant "
        "delay that keeps at most %.1f%% late (on the clock: played at the next tick).\ninstr/fr: "
        "instructions per frame inside the buffer's functions (callgrind), the mean over the first "
        "%d draws and the worst of them; ns/frame: CPU "
        "time of the driving loop (drifts with the machine's load).\nadaptive target: mean "
        "delay no more than speexdsp's, late loss no more than speexdsp's + %.1f points; missed "
        "on %d of %d.\n",
        adaptive_goal, cost_draws, late_allowance, missed, rows);
    return 0;
}
