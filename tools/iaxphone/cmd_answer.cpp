// iaxphone answer: waits for calls and answers them, one at a time.
#include "phone.h"

#include <arpa/inet.h>

namespace iaxphone {
namespace {

constexpr int64_t kStatusEveryMs = 250;

// A format both sides have: the caller's preferred one when iaxphone speaks
// it, else the one given with --codec when the caller can take it, else any
// shared one.
const Codec *choose_codec(const Options &opts, uint32_t caller_capability, uint32_t caller_format) {
    if (caller_capability == 0 && caller_format == 0)
        return opts.codec;
    if (const Codec *c = codec_by_format(caller_format))
        return c;
    uint32_t caller = caller_capability | caller_format;
    if (caller & opts.codec->format)
        return opts.codec;
    for (const Codec &c : kCodecs)
        if (caller & c.format)
            return &c;
    return nullptr;
}

std::string peer_text(iax_session *s) {
    sockaddr_in a = iax_get_peer_addr(s);
    char ip[INET_ADDRSTRLEN] = "?";
    inet_ntop(AF_INET, &a.sin_addr, ip, sizeof ip);
    return std::string(ip) + ":" + std::to_string(ntohs(a.sin_port));
}

struct AnswerState {
    const Options &opts;
    const std::vector<int16_t> *play;
    AudioWriter *recorder;
    CallReport &report;
    int64_t start_ms;
    CallMedia media;
    int calls_done = 0;
    double talk_s = 0;

    void call_ended() {
        if (media.answered())
            talk_s += (now_ms() - media.answered_ms) / 1000.0;
        media = CallMedia{};
        calls_done++;
    }

    void on_new(iax_event *ev) {
        if (media.session) {
            iax_reject(ev->session, "Busy here");
            return;
        }
        const Codec *c = choose_codec(opts, ev->ies.capability, ev->ies.format);
        if (!c) {
            iax_reject(ev->session, "No common codec");
            return;
        }
        iax_session *s = ev->session;
        if (iax_accept(s, static_cast<int>(c->format)) < 0 || iax_ring_announce(s) < 0 ||
            iax_answer(s) < 0) {
            iax_hangup(s, "Temporary failure");
            return;
        }
        media = CallMedia{};
        media.session = s;
        media.codec = c;
        media.play = play;
        media.echo = opts.echo;
        media.recorder = recorder;
        media.start(now_ms());
        report.codec = std::string(c->name);
        report.peer = peer_text(s);
    }

    void on_event(iax_event *ev) {
        note_event(report, ev, start_ms);
        if (ev->kind == IAX_EV_NEW) {
            on_new(ev);
            return;
        }
        if (!media.session || ev->session != media.session || media.on_media_event(ev, report))
            return;
        switch (ev->kind) {
        case IAX_EV_HANGUP:
        case IAX_EV_REJECT:
            media.session = nullptr; // destroyed by the library with this event
            call_ended();
            break;
        case IAX_EV_TIMEOUT:
            media.hangup("Timeout");
            call_ended();
            break;
        default:
            break;
        }
    }
};

} // namespace

Outcome answer_calls(UdpTransport &net, const Options &opts, const std::vector<int16_t> *play,
                     AudioWriter *recorder, int64_t first_call_timeout_ms, CallReport &report) {
    AnswerState st{opts, play, recorder, report, now_ms(), {}, 0, 0};
    StatusLine status;
    int64_t next_status = 0;
    auto on_event = [&st](iax_event *ev) { st.on_event(ev); };
    Outcome outcome;
    for (;;) {
        int64_t now = now_ms();
        CallMedia &m = st.media;
        if (pending_signal()) {
            m.sample_netstats(report);
            outcome = interrupted(m);
            if (m.answered())
                st.call_ended();
            break;
        }
        if (opts.max_calls && st.calls_done >= opts.max_calls) {
            outcome = {0, "completed", ""};
            break;
        }
        if (first_call_timeout_ms && st.calls_done == 0 && !m.session &&
            now - st.start_ms >= first_call_timeout_ms) {
            outcome = {kExitFailure, "no call",
                       "no call arrived within " + std::to_string(first_call_timeout_ms / 1000) +
                           " s"};
            break;
        }
        if (m.session && m.answered()) {
            bool file_over = play && m.play_done();
            bool time_over = opts.seconds && now - m.answered_ms >= int64_t{opts.seconds} * 1000;
            if (file_over || time_over) {
                m.sample_netstats(report);
                m.hangup(nullptr);
                st.call_ended();
                continue;
            }
        }
        int wait = m.session ? static_cast<int>(std::max<int64_t>(0, m.next_frame_ms - now)) : 50;
        pump_events(net, std::min(wait, 10), on_event);
        st.media.tick(now_ms(), report);
        if (now >= next_status && st.media.session) {
            st.media.sample_netstats(report);
            status.update(status_line((now - st.media.answered_ms) / 1000.0, report));
            next_status = now + kStatusEveryMs;
        }
    }
    status.clear();
    report.duration_s = st.talk_s;
    report.extra.emplace_back("calls", std::to_string(st.calls_done));
    return outcome;
}

int run_answer(const Options &opts) {
    CallReport report;
    report.command = "answer";
    MediaRun run;
    std::string err;
    if (!run.prepare(opts, 4569, err))
        return finish(report, opts, kExitFailure, "failed", err);
    if (!opts.json)
        std::fprintf(stderr, "iaxphone: waiting for calls on UDP port %d\n", run.net.port());
    int64_t timeout_ms = int64_t{opts.timeout} * 1000;
    Outcome o = answer_calls(run.net, opts, run.play_source(), run.recording(), timeout_ms, report);
    return run.finish(report, opts, o);
}

} // namespace iaxphone
