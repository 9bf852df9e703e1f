// iaxphone load DIAL: places many calls at a set rate, at most so many at
// once, each holding voice both ways and a few digits for a set time, and
// reports how the far end coped: set-up times, loss, jitter and CPU.
#include "phone.h"
#include "plot.h"
#include "signal_check.h"

#include <nlohmann/json.hpp>

#include <sys/resource.h>

#include <cmath>
#include <deque>
#include <memory>
#include <unordered_map>

namespace iaxphone {
namespace {

constexpr int kDefaultAnswerTimeoutS = 30;
constexpr int64_t kStatusEveryMs = 250;
constexpr int64_t kActiveSampleMs = 100;
constexpr const char *kDefaultDigits = "123";

struct LoadCall {
    explicit LoadCall(const Options &opts) : call(opts, report) {}
    CallReport report;
    OutgoingCall call;
    iax_session *session = nullptr;
};

struct Totals {
    int attempted = 0, answered = 0, completed = 0, rejected = 0, timed_out = 0;
    std::vector<double> setup_ms, loss_pct, jitter_ms;
    double call_s = 0;
    int failed() const { return attempted - completed; }
};

double cpu_seconds() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    auto s = [](const timeval &t) { return t.tv_sec + t.tv_usec / 1e6; };
    return s(ru.ru_utime) + s(ru.ru_stime);
}

void count_end(const LoadCall &lc, Totals &t) {
    const OutgoingCall &c = lc.call;
    const std::string &result = c.outcome.result;
    if (result == "completed")
        t.completed++;
    else if (result == "rejected" || result == "busy")
        t.rejected++;
    else if (result == "no answer" || result == "lost")
        t.timed_out++;
    if (c.media.answered()) {
        t.answered++;
        t.setup_ms.push_back(static_cast<double>(c.media.answered_ms - c.start_ms));
        t.loss_pct.push_back(lc.report.inbound.percent());
        t.jitter_ms.push_back(lc.report.local.jitter);
        t.call_s += (now_ms() - c.media.answered_ms) / 1000.0;
    }
}

nlohmann::json report_json(const Options &opts, const Totals &t, const Outcome &o, double cpu_s,
                           double wall_s) {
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
    return j;
}

std::string report_text(const nlohmann::json &j) {
    char buf[1024];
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
        "  cpu      %.2f s for %.0f call-seconds (%.3f ms per call-second), %.1f s wall time\n",
        j["result"].get<std::string>().c_str(), j["target"].get<std::string>().c_str(),
        c["attempted"].get<int>(), c["answered"].get<int>(), c["completed"].get<int>(),
        c["failed"].get<int>(), c["rejected"].get<int>(), c["timed_out"].get<int>(),
        s["p50"].get<double>(), s["p95"].get<double>(), s["p99"].get<double>(),
        s["max"].get<double>(), j["loss_pct"]["p50"].get<double>(),
        j["loss_pct"]["max"].get<double>(), j["jitter_ms"]["p95"].get<double>(),
        j["cpu_s"].get<double>(), j["call_s"].get<double>(), j["cpu_ms_per_call_s"].get<double>(),
        j["wall_s"].get<double>());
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
    UdpTransport net;
    if (!net.open(opts.bind, opts.port < 0 ? 0 : opts.port, err) ||
        !start_library(net, opts, err)) {
        say(err);
        return kExitFailure;
    }
    install_signal_handlers();
    const std::string dial = with_env_secret(opts.target);
    const std::string digits = opts.dtmf.empty() ? kDefaultDigits : opts.dtmf;
    const int64_t interval_us = static_cast<int64_t>(1e6 / opts.rate);
    const int64_t start = now_ms();
    const double cpu_start = cpu_seconds();
    int64_t next_start_us = start * 1000;

    Totals totals;
    std::deque<std::unique_ptr<LoadCall>> active;
    std::unordered_map<iax_session *, LoadCall *> by_session;
    std::vector<std::pair<double, int>> active_over_time;
    auto on_event = [&by_session](iax_event *ev) {
        auto it = by_session.find(ev->session);
        if (it != by_session.end())
            it->second->call.on_event(ev);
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
        while (!pending_signal() && totals.attempted < opts.calls &&
               static_cast<int>(active.size()) < opts.concurrent && now * 1000 >= next_start_us) {
            auto lc = std::make_unique<LoadCall>(opts);
            OutgoingCall &c = lc->call;
            c.media.run_start_ms = start;
            c.media.play = &audio;
            c.media.loop_play = true;
            c.media.dtmf_to_send = digits;
            c.answer_timeout_ms =
                int64_t{opts.timeout ? opts.timeout : kDefaultAnswerTimeoutS} * 1000;
            c.hold_ms = int64_t{opts.duration} * 1000;
            totals.attempted++;
            recent_starts.push_back(now);
            next_start_us = std::max(next_start_us + interval_us, now * 1000 - interval_us);
            if (c.place(dial, now)) {
                lc->session = c.media.session;
                by_session[lc->session] = lc.get();
            }
            active.push_back(std::move(lc));
        }
        for (auto &lc : active)
            lc->call.check(now);
        // Finished calls leave the table; their figures go to the totals.
        for (auto it = active.begin(); it != active.end();) {
            if (!(*it)->call.done) {
                ++it;
                continue;
            }
            count_end(**it, totals);
            by_session.erase((*it)->session);
            it = active.erase(it);
        }
        if (totals.attempted >= opts.calls && active.empty())
            break;
        if (pending_signal() && active.empty())
            break;

        int64_t wait = 10;
        for (auto &lc : active)
            if (lc->call.media.answered())
                wait = std::min(wait, std::max<int64_t>(0, lc->call.media.next_frame_ms - now));
        if (totals.attempted < opts.calls && static_cast<int>(active.size()) < opts.concurrent)
            wait = std::min(wait, std::max<int64_t>(0, next_start_us / 1000 - now));
        pump_events(net, static_cast<int>(wait), on_event, kManyCallsEventBudget);
        now = now_ms();
        for (auto &lc : active)
            lc->call.media.tick(now, lc->report);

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
    if (outcome.status == 0 && totals.failed() > 0)
        outcome = {kExitFailure, "failed",
                   std::to_string(totals.failed()) + " of " + std::to_string(totals.attempted) +
                       " calls failed"};
    const double wall_s = (now_ms() - start) / 1000.0;
    nlohmann::json j = report_json(opts, totals, outcome, cpu_seconds() - cpu_start, wall_s);
    if (!opts.plot.empty() && !plot_load(opts.plot, "iaxphone load " + mask_secret(opts.target),
                                         totals.setup_ms, active_over_time, err)) {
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
