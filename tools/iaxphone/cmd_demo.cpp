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

// What the answering child tells its parent through a pipe: its outcome and
// its own endpoint's figures, as plain data (one write below PIPE_BUF, so it
// arrives whole).
struct ChildEvent {
    double at_s;
    char name[16];
    char detail[40];
};

struct ChildResult {
    int status;
    uint64_t frames_sent, frames_received, bytes_sent, bytes_received;
    uint64_t datagrams_sent, datagrams_received, voice_events;
    bool have_netstats;
    int rtt_ms, pongs, rtt_last_ms, lag_exchanges;
    uint64_t inbound_received, inbound_lost;
    DirectionStats local, remote;
    uint32_t event_count; // of those listed below; the rest are left out
    ChildEvent events[24];
    char dtmf_sent[32], dtmf_received[32];
    char error[256];
};
static_assert(sizeof(ChildResult) <= PIPE_BUF);

template <size_t N>
void copy_text(char (&to)[N], const std::string &from) {
    std::snprintf(to, N, "%s", from.c_str());
}

void pack(const EndpointReport &r, ChildResult &res) {
    res.frames_sent = r.frames_sent;
    res.frames_received = r.frames_received;
    res.bytes_sent = r.bytes_sent;
    res.bytes_received = r.bytes_received;
    res.datagrams_sent = r.datagrams_sent;
    res.datagrams_received = r.datagrams_received;
    res.voice_events = r.voice_events;
    res.have_netstats = r.have_netstats;
    res.rtt_ms = r.rtt_ms;
    res.pongs = r.pongs;
    res.rtt_last_ms = r.rtt_last_ms;
    res.lag_exchanges = r.lag_exchanges;
    res.inbound_received = r.inbound.received();
    res.inbound_lost = r.inbound.lost();
    res.local = r.local;
    res.remote = r.remote;
    for (const EventSeen &e : r.events) {
        if (res.event_count == std::size(res.events))
            break;
        ChildEvent &c = res.events[res.event_count++];
        c.at_s = e.at_s;
        copy_text(c.name, e.name);
        copy_text(c.detail, e.detail);
    }
    copy_text(res.dtmf_sent, r.dtmf_sent);
    copy_text(res.dtmf_received, r.dtmf_received);
}

EndpointReport unpack(const ChildResult &res) {
    EndpointReport r;
    r.role = "answerer";
    r.frames_sent = res.frames_sent;
    r.frames_received = res.frames_received;
    r.bytes_sent = res.bytes_sent;
    r.bytes_received = res.bytes_received;
    r.datagrams_sent = res.datagrams_sent;
    r.datagrams_received = res.datagrams_received;
    r.voice_events = res.voice_events;
    r.have_netstats = res.have_netstats;
    r.rtt_ms = res.rtt_ms;
    r.pongs = res.pongs;
    r.rtt_last_ms = res.rtt_last_ms;
    r.lag_exchanges = res.lag_exchanges;
    r.inbound.restore(res.inbound_received, res.inbound_lost);
    r.local = res.local;
    r.remote = res.remote;
    for (uint32_t i = 0; i < res.event_count && i < std::size(res.events); ++i)
        r.events.push_back(EventSeen{res.events[i].at_s, res.events[i].name, res.events[i].detail});
    r.dtmf_sent = res.dtmf_sent;
    r.dtmf_received = res.dtmf_received;
    return r;
}

[[noreturn]] void run_answerer(const Options &opts, int fd, int report_fd,
                               const std::string &recording, int64_t timeout_ms) {
    ChildResult res{};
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
    report.datagrams_sent = net.datagrams_sent;
    report.datagrams_received = net.datagrams_received;
    res.status = o.status;
    pack(report, res);
    copy_text(res.error, o.error);
    ssize_t ignored = write(report_fd, &res, sizeof res);
    (void)ignored;
    _exit(o.status);
}

// Waits for the answering side's report. The caller's socket is read
// meanwhile, so what the answering side sends after the hang-up (its ACK)
// reaches the caller's counts as well.
bool read_child(int fd, UdpTransport &net, ChildResult &res) {
    const int64_t until = now_ms() + kChildGraceMs;
    for (int64_t now = now_ms(); now < until; now = now_ms()) {
        pollfd pfd[2] = {{fd, POLLIN, 0}, {net.fd(), POLLIN, 0}};
        if (poll(pfd, 2, static_cast<int>(until - now)) < 0 && errno != EINTR)
            return false;
        if (pfd[1].revents & POLLIN)
            pump_events(net, 0, [](iax_event *) {});
        if (pfd[0].revents & (POLLIN | POLLHUP))
            return read(fd, &res, sizeof res) == static_cast<ssize_t>(sizeof res);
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

    ChildResult child{};
    bool child_reported = read_child(pipefd[0], net, child);
    report.datagrams_sent = net.datagrams_sent;
    report.datagrams_received = net.datagrams_received;
    close(pipefd[0]);
    if (!child_reported)
        kill(pid, SIGTERM);
    int wstatus = 0;
    waitpid(pid, &wstatus, 0);
    if (child_reported)
        report.far_ends.push_back(unpack(child));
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
                (child_reported && child.error[0] ? std::string(": ") + child.error : ""));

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
    double share = report.frames_sent ? static_cast<double>(child.frames_received) /
                                            static_cast<double>(report.frames_sent)
                                      : 0.0;
    bool arrived = share >= kMinFrameShare && match.correlation >= kMinCorrelation &&
                   opts.dtmf == child.dtmf_received && inband == inband_expected;

    // The verdict judges the caller-to-answerer direction: what the caller
    // sent against what the answering side received and recorded.
    report.extra.emplace_back("recording", recording);
    report.extra.emplace_back("frames_share", round3(share));
    report.extra.emplace_back("correlation", round3(match.correlation));
    report.extra.emplace_back("lag_ms", round3(match.lag * 1000.0 / kSampleRate));
    report.extra.emplace_back("dtmf_frames", std::string(child.dtmf_received));
    report.extra.emplace_back("dtmf_inband", inband);
    report.extra.emplace_back("dtmf_inband_expected", inband_expected);
    report.extra.emplace_back("audio_arrived", arrived);
    if (!arrived)
        return finish(report, opts, kExitFailure, "audio lost",
                      "the audio did not arrive intact (frames " + fixed(share) + ", correlation " +
                          fixed(match.correlation) + ", digits '" + child.dtmf_received + "' / '" +
                          inband + "' of '" + opts.dtmf + "', in-band '" + inband_expected +
                          "' expected)");
    return finish(report, opts, 0, "completed", "");
}

} // namespace iaxphone
