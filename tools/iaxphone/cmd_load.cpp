// iaxphone load DIAL: places many calls at a set rate, at most so many at
// once, each holding voice both ways and a few digits for a set time, and
// reports how the far end coped: set-up times, loss, jitter and CPU.
#include "keys.h"
#include "list_file.h"
#include "phone.h"
#include "plot.h"
#include "signal_check.h"

#include <nlohmann/json.hpp>

#include <sys/resource.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <climits>
#include <cstring>
#include <deque>
#include <fstream>
#include <memory>
#include <unordered_map>

namespace iaxphone {
namespace {

// Runs many OutgoingCalls from one thread over one socket and sums up how they went. Each round of
// run_load() starts the calls that are due, checks time limits, moves finished calls into Totals,
// then pumps events and ticks the media of the rest. The deque active owns the calls, while
// by_session leads each event to its call. When the last call has ended, report_json() turns the
// totals into figures, and report_text() prints from that same JSON.
constexpr int kDefaultAnswerTimeoutS = 30;
constexpr int64_t kStatusEveryMs = 250;
// Ten points a second for the plot of active calls.
constexpr int64_t kActiveSampleMs = 100;
constexpr const char *kDefaultDigits = "123";

struct LoadCall {
    explicit LoadCall(const Options &opts) : call(opts, report) {}
    // When the call next has something to do, and when its next frame is
    // due (INT64_MAX: none), kept first so the walk over the calls reads
    // one cache line of each.
    int64_t due = 0;
    int64_t frame_due = INT64_MAX;
    CallReport report;
    OutgoingCall call;
    iax_session *session = nullptr;
    bool answer_counted = false; // in the statistics interval it came in
};

// What one interval of --stats-file saw.
struct Interval {
    int started = 0, answered = 0, failed = 0;
    std::vector<double> setup_ms, loss_pct;
};

// --stats-file: a CSV row every --stats-interval, and one for the part
// interval at the end.
class StatsFile {
  public:
    bool open(const Options &opts, int64_t start_ms, std::string &err) {
        if (opts.stats_file.empty())
            return true;
        out_.open(opts.stats_file, std::ios::out | std::ios::trunc);
        if (!out_) {
            err = "cannot write statistics file " + opts.stats_file + ": " + std::strerror(errno);
            return false;
        }
        interval_ms_ = int64_t{opts.stats_interval} * 1000;
        start_ms_ = start_ms;
        next_ms_ = start_ms + interval_ms_;
        out_ << "time_s,started,answered,failed,active,setup_p50_ms,setup_p95_ms,setup_max_ms,"
                "loss_pct_mean,rate\n";
        out_.flush();
        return true;
    }
    bool enabled() const { return out_.is_open(); }
    Interval &now() { return current_; }
    // Writes the rows that are due (every one at the end).
    void tick(int64_t now, size_t active, double rate, bool final) {
        if (!enabled() || (!final && now < next_ms_))
            return;
        char row[256];
        auto ms = [](const std::vector<double> &v, double p) {
            char b[32] = "";
            if (!v.empty())
                std::snprintf(b, sizeof b, "%.1f", percentile(v, p));
            return std::string(b);
        };
        std::string loss;
        if (!current_.loss_pct.empty()) {
            double sum = 0;
            for (double v : current_.loss_pct)
                sum += v;
            char b[32];
            std::snprintf(b, sizeof b, "%.3f", sum / static_cast<double>(current_.loss_pct.size()));
            loss = b;
        }
        std::snprintf(row, sizeof row, "%.3f,%d,%d,%d,%zu,%s,%s,%s,%s,%g\n",
                      (now - start_ms_) / 1000.0, current_.started, current_.answered,
                      current_.failed, active, ms(current_.setup_ms, 50).c_str(),
                      ms(current_.setup_ms, 95).c_str(), ms(current_.setup_ms, 100).c_str(),
                      loss.c_str(), rate);
        out_ << row;
        out_.flush();
        current_ = Interval{};
        next_ms_ = std::max(next_ms_ + interval_ms_, now);
    }

  private:
    std::ofstream out_;
    int64_t interval_ms_ = 10000, start_ms_ = 0, next_ms_ = 0;
    Interval current_;
};

// --calls-from: lines DIAL[,USER[,SECRET]], each call taking the next in
// turn. An empty DIAL is the operand's; USER and SECRET replace those of the
// dial string.
bool read_calls_from(const std::string &path, const std::string &operand,
                     std::vector<std::string> &dials, std::string &err) {
    std::vector<std::pair<int, std::string>> lines;
    if (!read_list_file(path, "calls file", lines, err))
        return false;
    for (const auto &[number, line] : lines) {
        std::vector<std::string> fields;
        for (size_t start = 0;;) {
            size_t comma = line.find(',', start);
            std::string f = line.substr(start, comma - start);
            f.erase(0, f.find_first_not_of(' '));
            fields.push_back(f);
            if (comma == std::string::npos)
                break;
            start = comma + 1;
        }
        if (fields.size() > 3) {
            // The line may hold a secret: name its number only.
            err = "calls file " + path + ", line " + std::to_string(number) +
                  ": more than DIAL,USER,SECRET";
            return false;
        }
        if (number == 1 && fields[0] == "dial")
            continue; // a header row
        std::string dial = fields[0].empty() ? operand : fields[0];
        if (fields.size() >= 2 && !fields[1].empty()) {
            if (size_t at = dial_user_end(dial); at != std::string::npos)
                dial = dial.substr(at + 1);
            dial = fields[1] + (fields.size() == 3 ? ":" + fields[2] : std::string()) + "@" + dial;
        }
        dials.push_back(std::move(dial));
    }
    if (dials.empty()) {
        err = "calls file " + path + " names no call";
        return false;
    }
    return true;
}

// Sums over calls that have left the active table, except attempted, which rises as a call is
// started. The vectors gain one entry per answered call.
struct Totals {
    int attempted = 0, answered = 0, completed = 0, rejected = 0, timed_out = 0;
    std::vector<double> setup_ms, loss_pct, jitter_ms;
    double call_s = 0;
    // Counts calls still running as failed too, so it gives the true figure only once none is
    // active.
    int failed() const { return attempted - completed; }
};

// User plus system time of the whole process since it began; run_load() takes the difference of
// two readings.
double cpu_seconds() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    auto s = [](const timeval &t) { return t.tv_sec + t.tv_usec / 1e6; };
    return s(ru.ru_utime) + s(ru.ru_stime);
}

// To be called once per call, right after it ends, as the call's length is measured up to now. The
// strings must match those given to OutgoingCall::end(); "failed" and "interrupted" have no
// counter of their own and show up only in failed().
void count_end(const LoadCall &lc, Totals &t) {
    const OutgoingCall &c = lc.call;
    const std::string &result = c.outcome.result;
    if (result == "completed")
        t.completed++;
    else if (result == "rejected" || result == "busy")
        t.rejected++;
    else if (result == "no answer" || result == "lost")
        t.timed_out++;
    // Independent of the result above: a call lost after its answer counts both as timed out and
    // as answered.
    if (c.media.answered()) {
        t.answered++;
        // From placing the call to its answer: placed at 1000 and answered at 1180 gives 180 ms.
        t.setup_ms.push_back(static_cast<double>(c.media.answered_ms - c.start_ms));
        t.loss_pct.push_back(lc.report.inbound.percent());
        t.jitter_ms.push_back(lc.report.local.jitter);
        t.call_s += (now_ms() - c.media.answered_ms) / 1000.0;
    }
}

nlohmann::json report_json(const Options &opts, const Totals &t, const Outcome &o, double cpu_s,
                           double wall_s, const UdpTransport &net) {
    auto pct = [](const std::vector<double> &v, double p) { return percentile(v, p); };
    nlohmann::json j;
    j["command"] = "load";
    j["target"] = mask_secret(opts.target);
    j["codec"] = std::string(opts.codec->name);
    j["result"] = o.result;
    j["error"] = o.error.empty() ? nlohmann::json() : nlohmann::json(o.error);
    j["exit_status"] = o.status;
    j["asked"] = {{"calls", opts.calls},
                  {"rate", opts.rate},
                  {"concurrent", opts.concurrent},
                  {"duration_s", opts.duration}};
    j["calls"] = {{"attempted", t.attempted}, {"answered", t.answered}, {"completed", t.completed},
                  {"failed", t.failed()},     {"rejected", t.rejected}, {"timed_out", t.timed_out}};
    j["setup_ms"] = {{"p50", pct(t.setup_ms, 50)},
                     {"p95", pct(t.setup_ms, 95)},
                     {"p99", pct(t.setup_ms, 99)},
                     {"max", pct(t.setup_ms, 100)}};
    j["loss_pct"] = {{"p50", pct(t.loss_pct, 50)}, {"max", pct(t.loss_pct, 100)}};
    j["jitter_ms"] = {{"p95", pct(t.jitter_ms, 95)}};
    j["call_s"] = t.call_s;
    j["cpu_s"] = cpu_s;
    j["cpu_ms_per_call_s"] = t.call_s > 0 ? 1000 * cpu_s / t.call_s : 0.0;
    j["wall_s"] = wall_s;
    // Every datagram this process moved, signalling included: what a server
    // and the network carry for these calls.
    auto per_s = [wall_s](uint64_t n) { return wall_s > 0 ? n / wall_s : 0.0; };
    j["datagrams"] = {{"sent", net.datagrams_sent},
                      {"received", net.datagrams_received},
                      {"sent_per_s", per_s(net.datagrams_sent)},
                      {"media_sent", net.media_datagrams_sent},
                      {"media_sent_per_s", per_s(net.media_datagrams_sent)}};
    if (opts.trunk)
        j["trunk"] = trunk_figures_json();
    return j;
}

std::string report_text(const nlohmann::json &j) {
    char buf[1280];
    std::string trunk;
    if (j.contains("trunk"))
        trunk = "; " + std::to_string(j["trunk"]["datagrams_sent"].get<uint64_t>()) +
                " trunk datagrams sent, " +
                std::to_string(j["trunk"]["datagrams_received"].get<uint64_t>()) + " received";
    const auto &c = j["calls"], &s = j["setup_ms"];
    std::snprintf(
        buf, sizeof buf,
        "iaxphone load: %s\n"
        "  target   %s\n"
        "  calls    %d attempted, %d answered, %d completed, %d failed (%d rejected or busy, %d "
        "timed out)\n"
        "  set-up   p50 %.0f ms, p95 %.0f ms, p99 %.0f ms, max %.0f ms (NEW to ANSWER)\n"
        "  loss     p50 %.2f%%, max %.2f%% (inbound, per call, over what the far end sent)\n"
        "  jitter   p95 %.0f ms (the jitter buffer's estimate, per call)\n"
        "  cpu      %.2f s for %.0f call-seconds (%.3f ms per call-second), %.1f s wall time\n"
        "  network  %llu datagrams sent (%.0f a second; media %.0f a second), %llu received%s\n",
        j["result"].get<std::string>().c_str(), j["target"].get<std::string>().c_str(),
        c["attempted"].get<int>(), c["answered"].get<int>(), c["completed"].get<int>(),
        c["failed"].get<int>(), c["rejected"].get<int>(), c["timed_out"].get<int>(),
        s["p50"].get<double>(), s["p95"].get<double>(), s["p99"].get<double>(),
        s["max"].get<double>(), j["loss_pct"]["p50"].get<double>(),
        j["loss_pct"]["max"].get<double>(), j["jitter_ms"]["p95"].get<double>(),
        j["cpu_s"].get<double>(), j["call_s"].get<double>(), j["cpu_ms_per_call_s"].get<double>(),
        j["wall_s"].get<double>(), j["datagrams"]["sent"].get<unsigned long long>(),
        j["datagrams"]["sent_per_s"].get<double>(),
        j["datagrams"]["media_sent_per_s"].get<double>(),
        j["datagrams"]["received"].get<unsigned long long>(), trunk.c_str());
    return buf;
}

} // namespace

int run_load(const Options &opts) {
    std::string err;
    std::vector<int16_t> audio;
    if (!opts.audio.empty()) {
        if (!read_audio(opts.audio, audio, err)) {
            say(err);
            return kExitFailure;
        }
    }
    if (audio.empty())
        audio = make_test_signal("");
    // Every call plays the same audio: it is encoded once.
    EncodedPlay encoded(&audio);
    std::vector<std::string> dials;
    if (!opts.calls_from.empty() && !read_calls_from(opts.calls_from, opts.target, dials, err)) {
        say(err);
        return kExitFailure;
    }
    UdpTransport net;
    if (!net.open(opts.bind, opts.port < 0 ? 0 : opts.port, err) ||
        !start_library(net, opts, err)) {
        say(err);
        return kExitFailure;
    }
    install_signal_handlers();
    if (dials.empty())
        dials.push_back(opts.target);
    for (std::string &d : dials)
        d = with_env_secret(d);
    const std::string digits = opts.dtmf.empty() ? kDefaultDigits : opts.dtmf;
    double rate = opts.rate;
    int64_t interval_us = static_cast<int64_t>(1e6 / rate);
    const int64_t start = now_ms();
    StatsFile stats;
    if (!stats.open(opts, start, err)) {
        say(err);
        return kExitFailure;
    }
    // On a terminal: + and - change the rate, q stops placing calls.
    Keyboard keys(true);
    bool stop_placing = false;
    const double cpu_start = cpu_seconds();
    int64_t next_start_us = start * 1000;

    Totals totals;
    std::deque<std::unique_ptr<LoadCall>> active;
    std::unordered_map<iax_session *, LoadCall *> by_session;
    std::vector<std::pair<double, int>> active_over_time;
    std::vector<std::pair<double, double>> setup_over_time; // answer time, set-up ms
    auto on_event = [&by_session](iax_event *ev) {
        auto it = by_session.find(ev->session);
        if (it != by_session.end()) {
            it->second->call.on_event(ev);
            // Voice only adds to the figures; anything else may change what
            // the call does next, and gives it its turn at once.
            if (ev->kind != IAX_EV_VOICE)
                it->second->due = 0;
        }
    };
    StatusLine status(opts.verbosity() >= 0);
    int64_t next_status = 0, next_active_sample = 0, started_last_s = 0;
    std::deque<int64_t> recent_starts;
    Outcome outcome{0, "completed", ""};

    for (;;) {
        int64_t now = now_ms();
        if (pending_signal()) {
            outcome = interrupted();
            for (auto &lc : active) {
                lc->call.media.hangup("Interrupted");
                lc->call.end({outcome.status, "interrupted", ""});
            }
        }
        // New calls at the asked rate while lines are free; a rate the far
        // end holds back is not made up for in a burst later.
        while (!pending_signal() && !stop_placing && totals.attempted < opts.calls &&
               static_cast<int>(active.size()) < opts.concurrent && now * 1000 >= next_start_us) {
            auto lc = std::make_unique<LoadCall>(opts);
            OutgoingCall &c = lc->call;
            c.media.run_start_ms = start;
            c.media.play = &audio;
            c.media.encoded_play = &encoded;
            c.media.loop_play = true;
            c.media.dtmf_to_send = digits;
            // Nothing load reports reads a call's round trip or lag, and at
            // a few hundred calls the probes were a tenth of the datagrams.
            c.media.probe = false;
            c.answer_timeout_ms =
                int64_t{opts.timeout ? opts.timeout : kDefaultAnswerTimeoutS} * 1000;
            c.hold_ms = int64_t{opts.duration} * 1000;
            totals.attempted++;
            stats.now().started++;
            recent_starts.push_back(now);
            next_start_us = std::max(next_start_us + interval_us, now * 1000 - interval_us);
            const std::string &dial =
                dials[static_cast<size_t>(totals.attempted - 1) % dials.size()];
            if (c.place(dial, now)) {
                lc->session = c.media.session;
                by_session[lc->session] = lc.get();
            }
            active.push_back(std::move(lc));
        }
        // One walk over the calls. A call has its turn when something of its
        // own is due (a frame, a digit, its end) or an event came for it:
        // at a few hundred calls most have nothing to do at a given moment,
        // and a turn for each of them at every wake cost more than the
        // frames. A call sends what is due, then ends if its time is over
        // (its last frame is the one due as its time runs out); finished
        // calls leave the table, their figures go to the totals.
        int64_t next_frame = INT64_MAX;
        for (auto it = active.begin(); it != active.end();) {
            LoadCall &lc = **it;
            if (now >= lc.due && !lc.call.done) {
                CallMedia &m = lc.call.media;
                m.tick(now, lc.report);
                if (!lc.answer_counted && m.answered()) {
                    lc.answer_counted = true;
                    stats.now().answered++;
                    stats.now().setup_ms.push_back(
                        static_cast<double>(m.answered_ms - lc.call.start_ms));
                }
                lc.call.check(now);
                lc.due = std::min(lc.call.next_check_ms(), m.next_due_ms());
                lc.frame_due = m.answered() && m.session ? m.next_frame_ms : INT64_MAX;
            }
            if (!lc.call.done) {
                next_frame = std::min(next_frame, lc.frame_due);
                ++it;
                continue;
            }
            count_end(lc, totals);
            const LoadCall &done = lc;
            if (done.call.outcome.result != "completed")
                stats.now().failed++;
            if (done.call.media.answered())
                stats.now().loss_pct.push_back(done.report.inbound.percent());
            if (!done.answer_counted && done.call.media.answered()) {
                stats.now().answered++;
                stats.now().setup_ms.push_back(
                    static_cast<double>(done.call.media.answered_ms - done.call.start_ms));
            }
            if (!opts.plot.empty() && done.call.media.answered())
                setup_over_time.emplace_back(
                    (done.call.media.answered_ms - start) / 1000.0,
                    static_cast<double>(done.call.media.answered_ms - done.call.start_ms));
            by_session.erase(done.session);
            it = active.erase(it);
        }
        if ((totals.attempted >= opts.calls || stop_placing) && active.empty())
            break;
        if (pending_signal() && active.empty())
            break;

        // The wait ends for the next frame (or call) due; digits and the
        // calls' ends take the next wake, as they always did.
        int64_t wait = 10;
        if (next_frame != INT64_MAX)
            wait = std::min(wait, std::max<int64_t>(0, next_frame - now));
        if (totals.attempted < opts.calls && static_cast<int>(active.size()) < opts.concurrent)
            wait = std::min(wait, std::max<int64_t>(0, next_start_us / 1000 - now));
        pump_events(net, static_cast<int>(wait), on_event, kManyCallsEventBudget);
        now = now_ms();
        stats.tick(now, active.size(), rate, false);
        for (int key = keys.next(); key; key = keys.next()) {
            if (key == '+' || key == '-') {
                const double step = std::max(0.1, rate / 10);
                rate = std::clamp(key == '+' ? rate + step : rate - step, 0.01, 10000.0);
                interval_us = static_cast<int64_t>(1e6 / rate);
                next_start_us = std::min(next_start_us, now * 1000 + interval_us);
                char text[64];
                std::snprintf(text, sizeof text, "rate %.2f calls a second", rate);
                say(text);
            } else if (key == 'q' && !stop_placing) {
                stop_placing = true;
                say("no more calls are placed; waiting for " + count_of(active.size(), "call") +
                    " to end");
            } else if (key == '?') {
                say("keys: + and - raise and lower the rate, q stops placing calls");
            }
        }

        if (!opts.plot.empty() && now >= next_active_sample) {
            active_over_time.emplace_back((now - start) / 1000.0, static_cast<int>(active.size()));
            next_active_sample = now + kActiveSampleMs;
        }
        if (now >= next_status) {
            while (!recent_starts.empty() && now - recent_starts.front() >= 1000)
                recent_starts.pop_front();
            started_last_s = static_cast<int64_t>(recent_starts.size());
            int answered_now = totals.answered;
            for (auto &lc : active)
                answered_now += lc->call.media.answered() ? 1 : 0;
            char line[200];
            std::snprintf(line, sizeof line,
                          "started %d  answered %d  failed %d  active %zu  rate %lld/s",
                          totals.attempted, answered_now,
                          totals.attempted - totals.completed - static_cast<int>(active.size()),
                          active.size(), static_cast<long long>(started_last_s));
            status.update(line);
            next_status = now + kStatusEveryMs;
        }
    }
    status.clear();
    stats.tick(now_ms(), 0, rate, true);
    if (outcome.status == 0 && stop_placing && totals.failed() == 0)
        outcome = {0, "stopped", ""};
    if (outcome.status == 0 && totals.failed() > 0)
        outcome = {kExitFailure, "failed",
                   std::to_string(totals.failed()) + " of " + std::to_string(totals.attempted) +
                       " calls failed"};
    const double wall_s = (now_ms() - start) / 1000.0;
    nlohmann::json j = report_json(opts, totals, outcome, cpu_seconds() - cpu_start, wall_s, net);
    if (!opts.plot.empty() && !plot_load(opts.plot, "iaxphone load " + mask_secret(opts.target),
                                         totals.setup_ms, setup_over_time, active_over_time, err)) {
        say(err);
        if (outcome.status == 0)
            outcome = {kExitFailure, "failed", err};
        j["exit_status"] = outcome.status;
    }
    if (!outcome.error.empty())
        say(outcome.error);
    if (opts.json || opts.verbosity() >= 0)
        print_out(opts.json ? j.dump() + "\n" : report_text(j));
    std::fflush(stdout);
    return outcome.status;
}

} // namespace iaxphone
