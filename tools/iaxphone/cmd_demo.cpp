// iaxphone demo: a whole call on this machine. A child process answers on a
// loopback port and records; this process calls it and sends a generated
// signal (tones, a sweep and DTMF digits, in-band and as DTMF frames). The
// audio counts as arrived when at least 95% of the frames sent were
// received, the recording correlates with what was sent (after the same codec
// here) at 0.9 or better at its best alignment, the digits came through as
// DTMF frames, and a DTMF detector hears in the recording the digits it hears
// in the locally coded signal.
#include "phone.h"
#include "signal_check.h"

#include <arpa/inet.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>

namespace iaxphone {
namespace {

constexpr const char *kDefaultRecording = "demo-received.wav";
constexpr const char *kDefaultDigits = "159#";
constexpr int kDefaultDemoTimeoutS = 10;
constexpr double kMinFrameShare = 0.95;
constexpr double kMinCorrelation = 0.9;
constexpr int kChildGraceMs = 5000;

// The answering child tells its parent how it went with the JSON report it
// would print itself (the parent reads the pipe to its end), so every figure
// the report has reaches the parent, and none is copied by hand.
struct ChildResult {
    int status = kExitFailure;
    std::string error;
    EndpointReport report;
};

[[noreturn]] void run_answerer(const Options &opts, int fd, int report_fd,
                               const std::string &recording, int64_t timeout_ms) {
    Options child = opts;
    child.max_calls = 1;
    child.pcap.clear(); // the caller's capture holds every datagram of the call
    child.echo = false;
    std::string err;
    AudioWriter rec;
    UdpTransport net;
    CallReport report;
    Outcome o;
    child.plot.clear();
    CallEnded keep = [&report](CallReport &r) { report = r; };
    AnswerTotals totals;
    if (!rec.open(recording, err) || !net.adopt(fd, err) || !start_library(net, child, err))
        o = {kExitFailure, "failed", err};
    else
        o = answer_calls(net, child, nullptr, &rec, timeout_ms, keep, totals);
    rec.close();
    // The socket carried this one call only.
    report.datagrams_known = true;
    report.datagrams_sent = net.datagrams_sent;
    report.datagrams_received = net.datagrams_received;
    report.result = o.result;
    report.error = o.error;
    report.exit_status = o.status;
    const std::string text = to_json(report);
    for (size_t done = 0; done < text.size();) {
        ssize_t n = write(report_fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        done += static_cast<size_t>(n);
    }
    _exit(o.status);
}

// Reads the answering side's report to the end of the pipe. The caller's
// socket is read meanwhile, so what the answering side sends after the
// hang-up (its ACK) reaches the caller's counts as well.
bool read_child(int fd, UdpTransport &net, ChildResult &res) {
    const int64_t until = now_ms() + kChildGraceMs;
    std::string text;
    for (int64_t now = now_ms(); now < until; now = now_ms()) {
        net.flush();
        pollfd pfd[2] = {{fd, POLLIN, 0}, {net.fd(), POLLIN, 0}};
        const int wait = net.pending() ? 0 : static_cast<int>(until - now);
        if (poll(pfd, 2, wait) < 0 && errno != EINTR)
            return false;
        if ((pfd[1].revents & POLLIN) || net.pending())
            pump_events(net, 0, [](iax_event *) {});
        if (!(pfd[0].revents & (POLLIN | POLLHUP)))
            continue;
        char buf[4096];
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n > 0) {
            text.append(buf, static_cast<size_t>(n));
            continue;
        }
        Json j = Json::parse(text, nullptr, false);
        if (j.is_discarded() || !endpoint_from_json(j, res.report) || !j.contains("exit_status") ||
            !j["exit_status"].is_number_integer())
            return false;
        res.status = j["exit_status"].get<int>();
        res.error = j["error"].is_string() ? j["error"].get<std::string>() : std::string();
        res.report.role = "answerer";
        return true;
    }
    return false;
}

std::string fixed(double v) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.3f", v);
    return buf;
}

} // namespace

int run_demo(const Options &opts_in) {
    Options opts = opts_in;
    if (opts.dtmf.empty())
        opts.dtmf = kDefaultDigits;
    const std::string recording = opts.record.empty() ? kDefaultRecording : opts.record;
    const int64_t timeout_ms = int64_t{opts.timeout ? opts.timeout : kDefaultDemoTimeoutS} * 1000;
    CallReport report;
    report.command = "demo";
    report.role = "caller";
    report.codec = std::string(opts.codec->name);
    std::string err;

    std::vector<int16_t> signal = make_test_signal(opts.dtmf);
    int answer_fd = bind_udp(INADDR_LOOPBACK, 0, err);
    if (answer_fd < 0)
        return finish(report, opts, kExitFailure, "failed", err);
    sockaddr_in bound{};
    socklen_t len = sizeof bound;
    getsockname(answer_fd, reinterpret_cast<sockaddr *>(&bound), &len);
    const int answer_port = ntohs(bound.sin_port);
    int pipefd[2];
    if (pipe(pipefd) != 0) {
        close(answer_fd);
        return finish(report, opts, kExitFailure, "failed", "cannot create a pipe");
    }
    install_signal_handlers();
    std::fflush(nullptr);
    pid_t pid = fork();
    if (pid < 0) {
        close(answer_fd);
        return finish(report, opts, kExitFailure, "failed", "cannot start the answering side");
    }
    if (pid == 0) {
        close(pipefd[0]);
        run_answerer(opts, answer_fd, pipefd[1], recording, timeout_ms);
    }
    close(answer_fd);
    close(pipefd[1]);

    UdpTransport net;
    Outcome call;
    int caller_fd = bind_udp(INADDR_LOOPBACK, opts.port < 0 ? 0 : opts.port, err);
    if (caller_fd < 0 || !net.adopt(caller_fd, err) || !start_library(net, opts, err)) {
        call = {kExitFailure, "failed", err};
    } else {
        std::string dial = "127.0.0.1:" + std::to_string(answer_port) + "/demo";
        report.peer = dial;
        call = place_call(net, opts, dial, &signal, nullptr, report);
    }

    ChildResult child;
    bool child_reported = read_child(pipefd[0], net, child);
    report.datagrams_sent = net.datagrams_sent;
    report.datagrams_received = net.datagrams_received;
    close(pipefd[0]);
    if (!child_reported)
        kill(pid, SIGTERM);
    int wstatus = 0;
    waitpid(pid, &wstatus, 0);
    if (child_reported)
        report.far_ends.push_back(child.report);
    // The caller's side of the call: what it received from the answering
    // side, and the round trips it measured.
    if (std::string plot_err; !plot_if_asked(opts, "iaxphone demo (caller)", {&report}, plot_err))
        return finish(report, opts, kExitFailure, "failed", plot_err);
    if (call.status != 0)
        return finish(report, opts, call.status, call.result, call.error);
    if (!child_reported || child.status != 0)
        return finish(
            report, opts, kExitFailure, "failed",
            std::string("the answering side failed") +
                (child_reported && !child.error.empty() ? ": " + child.error : std::string()));

    // Compare with what the codec makes of the signal, not the signal itself:
    // the answering side's decoder, fed every frame in order, makes exactly
    // what a local one makes, however much a low-rate codec changes the
    // waveform. Digits heard in the recording must be those heard in the
    // locally coded signal: LPC-10 carries no DTMF tones, the others do.
    std::vector<int16_t> expected = through_codec(*opts.codec, signal), received;
    if (!read_audio(recording, received, err))
        return finish(report, opts, kExitFailure, "failed", err);
    Match match = best_match(expected, received, kSampleRate);
    std::string inband = detect_dtmf(received);
    std::string inband_expected = detect_dtmf(expected);
    double share = report.frames_sent ? static_cast<double>(child.report.frames_received) /
                                            static_cast<double>(report.frames_sent)
                                      : 0.0;
    bool arrived = share >= kMinFrameShare && match.correlation >= kMinCorrelation &&
                   opts.dtmf == child.report.dtmf_received && inband == inband_expected;

    // The verdict judges the caller-to-answerer direction: what the caller
    // sent against what the answering side received and recorded.
    report.extra.emplace_back("recording", recording);
    report.extra.emplace_back("frames_share", round3(share));
    report.extra.emplace_back("correlation", round3(match.correlation));
    report.extra.emplace_back("lag_ms", round3(match.lag * 1000.0 / kSampleRate));
    report.extra.emplace_back("dtmf_frames", child.report.dtmf_received);
    report.extra.emplace_back("dtmf_inband", inband);
    report.extra.emplace_back("dtmf_inband_expected", inband_expected);
    report.extra.emplace_back("audio_arrived", arrived);
    if (!arrived)
        return finish(report, opts, kExitFailure, "audio lost",
                      "the audio did not arrive intact (frames " + fixed(share) + ", correlation " +
                          fixed(match.correlation) + ", digits '" + child.report.dtmf_received +
                          "' / '" + inband + "' of '" + opts.dtmf + "', in-band '" +
                          inband_expected + "' expected)");
    return finish(report, opts, 0, "completed", "");
}

} // namespace iaxphone
