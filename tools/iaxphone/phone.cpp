#include "phone.h"

#include "keys.h"
#include "line_limit.h"
#include "plot.h"

#include <poll.h>
#include <signal.h>
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>

namespace iaxphone {
namespace {

volatile sig_atomic_t g_signal = 0;
// Set once from the options when the library starts; read by note_event.
int g_verbosity = 0;

void on_signal(int signo) {
    g_signal = signo;
}

struct EventName {
    int kind;
    const char *name;
};

constexpr EventName kEventNames[] = {
    {IAX_EV_NEW, "NEW"},
    {IAX_EV_ACCEPT, "ACCEPT"},
    {IAX_EV_HANGUP, "HANGUP"},
    {IAX_EV_REJECT, "REJECT"},
    {IAX_EV_VOICE, "VOICE"},
    {IAX_EV_DTMF, "DTMF"},
    {IAX_EV_TIMEOUT, "TIMEOUT"},
    {IAX_EV_LAGRQ, "LAGRQ"},
    {IAX_EV_LAGRP, "LAGRP"},
    {IAX_EV_RINGING, "RINGING"},
    {IAX_EV_PING, "PING"},
    {IAX_EV_PONG, "PONG"},
    {IAX_EV_BUSY, "BUSY"},
    {IAX_EV_ANSWER, "ANSWER"},
    {IAX_EV_IMAGE, "IMAGE"},
    {IAX_EV_AUTHREQ, "AUTHREQ"},
    {IAX_EV_REGACK, "REGACK"},
    {IAX_EV_URL, "URL"},
    {IAX_EV_LOADCOMPLETE, "LOADCOMPLETE"},
    {IAX_EV_TXREL, "TXREL"},
    {IAX_EV_DPREP, "DPREP"},
    {IAX_EV_QUELCH, "QUELCH"},
    {IAX_EV_UNQUELCH, "UNQUELCH"},
    {IAX_EV_UNLINK, "UNLINK"},
    {IAX_EV_LINKREJECT, "LINKREJECT"},
    {IAX_EV_TEXT, "TEXT"},
    {IAX_EV_REGREJ, "REGREJ"},
    {IAX_EV_LINKURL, "LINKURL"},
    {IAX_EV_CNG, "CNG"},
    {IAX_EV_POKE, "POKE"},
    {IAX_EV_VIDEO, "VIDEO"},
    {IAX_EV_TXREJ, "TXREJ"},
    {IAX_EV_TXREADY, "TXREADY"},
    {IAX_EV_NULL, "NULL"},
};

void trace_to_stderr(const char *text) {
    clear_status_line();
    std::fputs(text, stderr);
}
void discard_text(const char *) {}

// The wire code's warnings name malformed datagrams from anyone: a few a
// second are news, more would let a flood fill the error stream.
constexpr int kWarningsPerSecond = 5;
void warning_to_stderr(const char *text) {
    static LineLimit limit(kWarningsPerSecond);
    std::string out = limit.admit(std::string("WARNING: ") + text, now_ms());
    if (!out.empty()) {
        clear_status_line();
        std::fputs(out.c_str(), stderr);
    }
}

// Dropping further frames after falling this far behind keeps a stalled
// process from bursting a backlog of voice at the peer.
constexpr int64_t kMaxLagMs = 200;
constexpr int64_t kDtmfSpacingMs = 250;
// A PING and a LAGRQ this often keep the measured round trip fresh.
constexpr int64_t kProbeEveryMs = 2000;
constexpr int64_t kSampleEveryMs = 500;
// The library's round-trip estimate before any PONG.
constexpr int kLibraryStartRttMs = 100;
// How long the end of a run waits at most for the peer to acknowledge the
// final frame, and the poll step of that wait.
constexpr int64_t kSettleMs = 1000;
constexpr int kSettlePollMs = 20;
// How far ahead of the monotonic clock a sound device's capture may take
// the voice frames.
constexpr int64_t kDeviceLeadMs = 40;
// Echo at most this far behind what arrived; older audio is dropped.
constexpr size_t kMaxEchoSamples = kSampleRate / 5;
// Gaps longer than this in a recording are taken as a clock jump, not loss.
constexpr int64_t kMaxGapSamples = 2 * kSampleRate;

// The jitter buffer --jitter asks for, for every session made from now on.
void apply_jitter(const Options &opts) {
    switch (opts.jitter) {
    case Jitter::standard:
        break;
    case Jitter::fixed:
        iax_set_jb_target_extra(opts.jitter_ms);
        break;
    case Jitter::adaptive:
        iax_set_jb_adaptive(opts.jitter_loss_pct);
        break;
    case Jitter::off:
        iax_disable_jitterbuffer();
        break;
    }
}

} // namespace

int64_t now_ms() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

void install_signal_handlers() {
    struct sigaction sa {};
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0; // no SA_RESTART: poll returns at once
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
}

int pending_signal() {
    return g_signal;
}

const char *event_name(int kind) {
    for (const EventName &e : kEventNames)
        if (e.kind == kind)
            return e.name;
    return "UNKNOWN";
}

bool start_library(UdpTransport &net, const Options &opts, std::string &err) {
    g_verbosity = opts.verbosity();
    // The trace would otherwise go to standard output and mix with the report.
    iax_set_output(opts.debug ? trace_to_stderr : discard_text);
    if (opts.debug)
        iax_set_error(trace_to_stderr);
    else
        iax_set_error(opts.verbosity() < 0 ? discard_text : warning_to_stderr);
    if (opts.debug)
        iax_enable_debug();
    iax_set_auth_policy(opts.allow_plaintext ? IAX_AUTH_ALLOW_PLAINTEXT : IAX_AUTH_MD5_ONLY);
    apply_jitter(opts);
    iax_set_calltoken_policy(opts.calltoken_policy);
    if (!opts.pcap.empty() && !net.capture_to(opts.pcap, err))
        return false;
    return net.install(err);
}

std::string trimmed_errstr() {
    std::string e = iax_errstr;
    while (!e.empty() && (e.back() == '\n' || e.back() == '\r'))
        e.pop_back();
    return e;
}

bool trunk_toward(iax_session *session, std::string &err) {
    sockaddr_storage peer{};
    socklen_t len = sizeof peer;
    if (iax_get_peer_sockaddr(session, reinterpret_cast<sockaddr *>(&peer), &len) < 0 ||
        iax_trunk_enable(reinterpret_cast<const sockaddr *>(&peer), len, IAX_TRUNK_TIMESTAMPS) <
            0) {
        err = "cannot trunk toward the peer: " + trimmed_errstr();
        return false;
    }
    return true;
}

Json trunk_figures_json() {
    iax_trunk_stats st{};
    iax_get_trunk_stats(nullptr, 0, &st, sizeof st);
    return Json{
        {"datagrams_sent", st.datagrams_sent},
        {"entries_sent", st.entries_sent},
        {"datagrams_received", st.datagrams_received},
        {"entries_received", st.entries_received},
        // Queued, and dropped by a quelch, a hang-up or the call's end.
        {"entries_dropped", st.entries_dropped},
        // Received, but for no call we know (ended, or never ours)
        // or before the call's first voice frame.
        {"entries_refused", st.entries_unknown_call + st.entries_no_format + st.entries_no_memory}};
}

void pump_events(UdpTransport &net, int wait_ms, const std::function<void(iax_event *)> &on_event,
                 int budget) {
    // What the library and the calls sent since the last wait goes out now,
    // in as few system calls as it can.
    net.flush();
    int next = iax_time_to_next_event();
    if (next >= 0 && next < wait_ms)
        wait_ms = next;
    if (wait_ms > 0 && !net.pending()) {
        pollfd pfd{net.fd(), POLLIN, 0};
        poll(&pfd, 1, wait_ms);
    }
    // Bounded, so media pacing keeps its turn under a flood of datagrams.
    for (int i = 0; i < budget; ++i) {
        iax_event *ev = iax_get_event(0);
        if (!ev)
            break;
        // What the library answered the frame with (an ACK, say) leaves
        // before the application hears of it, as it would have unbatched:
        // a peer learns that its frame came as soon as it could. Voice
        // draws no answer, so this costs no system call a frame.
        net.flush();
        if (ev->kind != IAX_EV_NULL)
            on_event(ev);
        iax_event_free(ev);
    }
}

void CallMedia::start(int64_t now) {
    answered_ms = now;
    next_frame_ms = now;
    next_dtmf_ms = now;
    next_probe_ms = now + kProbeEveryMs / 2;
    next_sample_ms = now;
}

void CallMedia::next_voice_frame() {
    const size_t samples = static_cast<size_t>(codec->frame_samples);
    frame.assign(samples, 0);
    if (echo) {
        size_t n = std::min(samples, echo_queue.size());
        if (!muted && !on_hold)
            std::copy_n(echo_queue.begin(), n, frame.begin());
        echo_queue.erase(echo_queue.begin(), echo_queue.begin() + static_cast<ptrdiff_t>(n));
        return;
    }
    if (!play || play->empty())
        return;
    if (loop_play && play_pos >= play->size())
        play_pos = 0;
    if (play_pos < play->size()) {
        size_t n = std::min(samples, play->size() - play_pos);
        std::memcpy(frame.data(), play->data() + play_pos, n * sizeof(int16_t));
        play_pos += n;
    }
    if (muted || on_hold)
        std::fill(frame.begin(), frame.end(), 0);
}

std::span<const uint8_t> CallMedia::next_encoded_frame() {
    // What next_voice_frame would fill in, taken ready-made.
    if (!encoded_play || echo)
        return {};
    if (!play || play->empty())
        return encoded_play->silence(*codec);
    const size_t at = loop_play && play_pos >= play->size() ? 0 : play_pos;
    if (at >= play->size())
        return encoded_play->silence(*codec); // played to its end
    std::span<const uint8_t> bytes =
        muted || on_hold ? encoded_play->silence(*codec) : encoded_play->frame(*codec, at);
    if (!bytes.empty())
        play_pos = at + std::min(static_cast<size_t>(codec->frame_samples), play->size() - at);
    return bytes;
}

void CallMedia::tick(int64_t now, CallReport &report) {
    if (!session || !answered() || !codec)
        return;
    if (now - next_frame_ms > kMaxLagMs)
        next_frame_ms = now;
    if (encoder_codec != codec) {
        encoder = make_encoder(*codec);
        encoder_codec = codec;
    }
    // With a device, a frame goes as soon as the device has captured it,
    // ahead of this clock by a little at most: a device without a clock of
    // its own (a virtual one) cannot make the call run fast.
    const int64_t lead = device ? kDeviceLeadMs : 0;
    while (encoder && now + lead >= next_frame_ms) {
        std::span<const uint8_t> bytes;
        if (device) {
            if (!device->read_frame(frame, static_cast<size_t>(codec->frame_samples)))
                break;
            if (muted || on_hold)
                std::fill(frame.begin(), frame.end(), 0);
        } else {
            bytes = next_encoded_frame();
            if (bytes.empty())
                next_voice_frame();
        }
        next_frame_ms += codec->frame_ms();
        if (bytes.empty()) {
            wire.clear();
            encoder->encode(frame, wire);
            bytes = wire;
        }
        if (iax_send_voice(session, static_cast<int>(codec->format), bytes.data(),
                           static_cast<int>(bytes.size()), codec->frame_samples) >= 0) {
            report.frames_sent++;
            report.bytes_sent += bytes.size();
        }
    }
    if (!dtmf_to_send.empty() && now >= next_dtmf_ms) {
        char digit = dtmf_to_send.front();
        if (iax_send_dtmf(session, digit) >= 0)
            report.dtmf_sent += digit;
        dtmf_to_send.erase(0, 1);
        next_dtmf_ms = now + kDtmfSpacingMs;
    }
    if (probe && now >= next_probe_ms) {
        iax_send_ping(session);
        iax_lag_request(session);
        next_probe_ms = now + kProbeEveryMs;
    }
    if (now >= next_sample_ms) {
        // The library forgets a session with its HANGUP, so the figures the
        // report keeps are the last ones sampled here.
        sample_netstats(report);
        next_sample_ms = now + kSampleEveryMs;
    }
}

int64_t CallMedia::next_due_ms() const {
    if (!session || !answered() || !codec)
        return INT64_MAX;
    int64_t due = std::min(next_frame_ms - (device ? kDeviceLeadMs : 0), next_sample_ms);
    if (!dtmf_to_send.empty())
        due = std::min(due, next_dtmf_ms);
    if (probe)
        due = std::min(due, next_probe_ms);
    return due;
}

void CallMedia::record(const iax_event *ev, const Codec *c) {
    // pcm holds the decoded frame; a format iaxphone does not speak is
    // recorded as one frame of silence.
    if (!c)
        pcm.assign(kFrameSamples, 0);
    // Frames are placed by their timestamps, so that a lost frame leaves a
    // gap of its own length and the recording keeps the sender's timeline.
    // A frame that lies behind what is written (reordered, duplicated) or
    // far ahead of it (a clock jump) is appended instead.
    if (rec_first_ts < 0) {
        rec_first_ts = ev->ts;
        rec_base = recorder->samples_written();
    }
    int32_t offset_ms = static_cast<int32_t>(ev->ts - static_cast<uint32_t>(rec_first_ts));
    int64_t pos = rec_base + int64_t{offset_ms} * kSampleRate / 1000;
    int64_t gap = pos - recorder->samples_written();
    if (gap > 0 && gap <= kMaxGapSamples)
        recorder->write_silence(static_cast<int>(gap));
    recorder->write(pcm);
}

void CallMedia::on_voice(const iax_event *ev, CallReport &report) {
    // A voice event without payload is the jitter buffer's stand-in for a
    // frame that did not come in time; the timestamps fill that gap in a
    // recording, and a frame of silence keeps a device's playout in time.
    if (ev->datalen <= 0) {
        if (device) {
            pcm.assign(kFrameSamples, 0);
            device->write(pcm);
            if (device_next_ts >= 0)
                device_next_ts += kFrameMs;
        }
        return;
    }
    report.frames_received++;
    report.bytes_received += static_cast<uint64_t>(ev->datalen);
    const Codec *c = codec_by_format(static_cast<uint32_t>(ev->subclass));
    pcm.clear();
    if (c && decoder_codec != c) {
        decoder = make_decoder(*c);
        decoder_codec = c;
    }
    const std::span<const uint8_t> payload(ev->data, static_cast<size_t>(ev->datalen));
    // The audio itself is wanted only where it is recorded, played or
    // echoed; the loss count needs its length alone.
    const bool hear = recorder || device || echo;
    long samples = c && decoder && !hear ? decoder->samples_in(payload) : -1;
    if (samples < 0) {
        if (c && decoder)
            decoder->decode(payload, pcm);
        samples = static_cast<long>(pcm.size());
    }
    const int duration_ms = c ? static_cast<int>(samples * 1000 / kSampleRate) : kFrameMs;
    if (int lost = report.inbound.on_frame(ev->ts, duration_ms); lost > 0 && keep_timeline)
        report.losses.push_back(
            LossMark{static_cast<double>(now_ms() - run_start_ms) / 1000.0, lost});
    if (recorder)
        record(ev, c);
    if (device)
        play_on_device(ev->ts);
    if (echo && c) {
        echo_queue.insert(echo_queue.end(), pcm.begin(), pcm.end());
        if (echo_queue.size() > kMaxEchoSamples)
            echo_queue.erase(echo_queue.begin(),
                             echo_queue.end() - static_cast<ptrdiff_t>(kMaxEchoSamples));
    }
}

bool CallMedia::on_media_event(const iax_event *ev, CallReport &report) {
    switch (ev->kind) {
    case IAX_EV_VOICE:
        on_voice(ev, report);
        return true;
    case IAX_EV_DTMF:
        report.dtmf_received += static_cast<char>(ev->subclass);
        return true;
    case IAX_EV_LAGRP:
        // The library hands the measured lag in place of the timestamp.
        report.lag_ms = static_cast<int>(std::min<uint32_t>(ev->ts, INT32_MAX));
        report.lag_exchanges++;
        return true;
    case IAX_EV_PONG:
        on_pong(report);
        return true;
    default:
        return false;
    }
}

void CallMedia::on_pong(CallReport &report) {
    int rtt = 0;
    iax_netstat local{}, remote{};
    if (!session || iax_get_netstats(session, &rtt, &local, &remote) != 0)
        return;
    if (library_rtt < 0)
        library_rtt = kLibraryStartRttMs;
    // The library moved its estimate to (2 * before + trip) / 3.
    int trip = std::max(0, 3 * rtt - 2 * library_rtt);
    library_rtt = rtt;
    report.pongs++;
    report.rtt_last_ms = trip;
    report.rtt_smoothed_ms =
        report.rtt_smoothed_ms < 0 ? trip : (2 * report.rtt_smoothed_ms + trip) / 3;
}

void CallMedia::play_on_device(uint32_t ts) {
    // Kept on the sender's timeline, as a recording is: a frame the jitter
    // buffer already concealed comes too late to be played, and a gap the
    // sender's stamps show is played as silence.
    if (device_next_ts >= 0) {
        const int32_t ahead = static_cast<int32_t>(ts - static_cast<uint32_t>(device_next_ts));
        if (ahead < 0)
            return;
        if (ahead > 0 && ahead <= kMaxGapSamples * 1000 / kSampleRate) {
            std::vector<int16_t> silence(static_cast<size_t>(ahead) * kSampleRate / 1000, 0);
            device->write(silence);
        }
    }
    device->write(pcm);
    device_next_ts = (ts + pcm.size() * 1000 / kSampleRate) & 0xffffffffu;
}

bool CallMedia::on_key(int key, const CallReport &report) {
    if (key >= 'a' && key <= 'd')
        key = key - 'a' + 'A';
    const bool digit =
        (key >= '0' && key <= '9') || key == '*' || key == '#' || (key >= 'A' && key <= 'D');
    if (key == 'h' || key == 'q')
        return true;
    if (key == '?') {
        say(kCallKeysHelp);
    } else if (!session || !answered()) {
        if (digit || key == 'm' || key == 'p' || key == 's')
            say("the call is not answered yet");
    } else if (digit) {
        dtmf_to_send += static_cast<char>(key);
    } else if (key == 'm') {
        muted = !muted;
        say(muted ? "muted: silence goes out" : "unmuted");
    } else if (key == 'p') {
        if (on_hold ? iax_unquelch(session) >= 0 : iax_quelch(session) >= 0) {
            on_hold = !on_hold;
            say(on_hold ? "on hold: the far end is asked to stop sending" : "resumed");
        }
    } else if (key == 's') {
        say(status_line((now_ms() - answered_ms) / 1000.0, report));
    }
    return false;
}

void CallMedia::hangup(const char *cause) {
    if (session)
        iax_hangup(session, cause);
    session = nullptr;
}

void CallMedia::sample_netstats(CallReport &report) const {
    if (!session)
        return;
    int rtt = 0;
    iax_netstat local{}, remote{};
    if (iax_get_netstats(session, &rtt, &local, &remote) != 0)
        return;
    auto copy = [](const iax_netstat &s) {
        return DirectionStats{s.jitter, s.loss_percent, s.loss_count, s.packets,
                              s.delay,  s.dropped,      s.ooo};
    };
    iax_amplification_stats proof{};
    if (iax_get_amplification_stats(session, &proof, sizeof proof) == 0)
        report.withheld_datagrams = proof.withheld_datagrams;
    report.have_netstats = true;
    report.rtt_ms = rtt;
    report.local = copy(local);
    report.remote = copy(remote);
    if (keep_timeline && answered())
        report.timeline.push_back(TimelineSample{
            static_cast<double>(now_ms() - run_start_ms) / 1000.0, local.delay, local.jitter,
            report.rtt_last_ms, report.rtt_smoothed_ms, report.lag_ms});
}

void note_event(CallReport &report, const iax_event *ev, int64_t start_ms) {
    if (ev->kind == IAX_EV_VOICE) {
        report.voice_events++;
        return;
    }
    std::string detail;
    if (ev->kind == IAX_EV_DTMF)
        detail = std::string(1, static_cast<char>(ev->subclass));
    else if (ev->ies.cause)
        detail = ev->ies.cause;
    double at_s = static_cast<double>(now_ms() - start_ms) / 1000.0;
    if (g_verbosity >= 1) {
        char when[32];
        std::snprintf(when, sizeof when, "%8.3f s  ", at_s);
        say(when + std::string(event_name(ev->kind)) + (detail.empty() ? "" : "  ") +
            printable(detail.c_str()));
    }
    report.events.push_back(EventSeen{at_s, event_name(ev->kind), detail});
}

int finish(CallReport &report, const Options &opts, int status, const std::string &result,
           const std::string &error) {
    report.result = result;
    report.error = error;
    report.exit_status = status;
    if (!error.empty())
        say(error);
    // A run that failed before any traffic has nothing to report beyond the
    // error line.
    bool attempted = report.datagrams_sent || report.datagrams_received || !report.events.empty() ||
                     !report.far_ends.empty();
    if ((status == 0 || attempted) && (opts.json || opts.verbosity() >= 0))
        print_out(opts.json ? to_json(report) : to_text(report));
    std::fflush(stdout);
    return status;
}

bool MediaRun::prepare(const Options &opts, int default_port, std::string &err) {
    if (!opts.play.empty()) {
        if (!read_audio(opts.play, play, err))
            return false;
        if (play.empty()) {
            err = "audio file " + opts.play + " holds no samples";
            return false;
        }
        has_play = true;
    }
    if (!opts.record.empty() && !recorder.open(opts.record, err))
        return false;
    if (!opts.device.empty() && !device.open(opts.device, err))
        return false;
    if (!net.open(opts.bind, opts.port < 0 ? default_port : opts.port, err) ||
        !start_library(net, opts, err))
        return false;
    install_signal_handlers();
    return true;
}

int MediaRun::finish(CallReport &report, const Options &opts, const Outcome &o) {
    // A HANGUP or REJECT is sent again until the peer acknowledges it: give
    // that up to a second before the process, and the library with it, ends.
    const int64_t settle_until = now_ms() + kSettleMs;
    while (iax_time_to_next_event() >= 0 && now_ms() < settle_until)
        pump_events(net, kSettlePollMs, [](iax_event *) {});
    recorder.close();
    report.datagrams_sent = net.datagrams_sent;
    report.datagrams_received = net.datagrams_received;
    if (opts.command == Command::call)
        report.extra.emplace_back("call_token_exchange", net.call_tokens_received > 0);
    if (opts.trunk)
        report.extra.emplace_back("trunk", trunk_figures_json());
    std::string err;
    if (!plot_if_asked(opts, "iaxphone " + report.command + " " + report.peer, {&report}, err) &&
        o.status == 0)
        return iaxphone::finish(report, opts, kExitFailure, "failed", err);
    return iaxphone::finish(report, opts, o.status, o.result, o.error);
}

bool plot_if_asked(const Options &opts, const std::string &title,
                   const std::vector<const EndpointReport *> &calls, std::string &err) {
    return opts.plot.empty() || plot_calls(opts.plot, title, calls, err);
}

Outcome interrupted() {
    int sig = pending_signal();
    return Outcome{128 + sig, "interrupted", std::string("interrupted by ") + strsignal(sig)};
}

Outcome interrupted(CallMedia &media) {
    Outcome o = interrupted();
    media.hangup("Interrupted");
    return o;
}

} // namespace iaxphone
