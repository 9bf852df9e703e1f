// iaxphone call DIAL: places one call and runs it to its end.
#include "keys.h"
#include "phone.h"

#include <cstdlib>
#include <cstring>

namespace iaxphone {
namespace {

// Carries one outgoing call from dialling to a single Outcome. OutgoingCall::place() opens the
// session and sends the call; after that on_event() reacts to the far end and check() applies the
// time limits, and both finish the call through end(). place_call() is the loop around them: each
// round it looks for a signal, runs check(), pumps the socket into on_event() and ticks the media.
// The state they share is media (session, codec, answer time), done and outcome, with the
// CallReport filled along the way.
constexpr int kDefaultCallTimeoutS = 30;
constexpr int64_t kStatusEveryMs = 250;

// The secret inside [user[:secret]@]host..., empty when there is none.
std::string dial_secret(const std::string &dial) {
    size_t at = dial_user_end(dial);
    if (at == std::string::npos)
        return {};
    size_t colon = dial.find(':');
    // A colon after the @ belongs to the port, and npos is larger than any position, so both yield
    // an empty secret. In "bob:pw@host:4569" the colon is at 3 and the @ at 6, giving the 2
    // characters from 4; in "bob@host:4569" the colon is at 8, past the @ at 3.
    return colon < at ? dial.substr(colon + 1, at - colon - 1) : std::string();
}

// Keeps the port but drops user, secret and extension, since the result goes into error messages:
// "bob:pw@host:4569/100" becomes "host:4569".
std::string host_of(const std::string &dial) {
    std::string head = dial.substr(0, dial.find('/'));
    size_t at = dial_user_end(dial);
    return at == std::string::npos ? head : head.substr(at + 1);
}

} // namespace

// Takes a secret from IAXPHONE_SECRET when DIAL names a user but no secret,
// so that it need not appear on the command line.
std::string with_env_secret(const std::string &dial) {
    const char *env = std::getenv("IAXPHONE_SECRET");
    size_t at = dial_user_end(dial);
    if (!env || !*env || at == std::string::npos || dial.find(':') < at)
        return dial;
    // The tail starts at the @ itself, so "bob@host/100" turns into "bob:", the secret, then
    // "@host/100".
    return dial.substr(0, at) + ":" + env + dial.substr(at);
}

void OutgoingCall::stage(const std::string &text) const {
    if (announce)
        say(text);
}

// The first outcome stands and later ones are dropped. This does not hang up; callers do that
// themselves where a session is still open.
void OutgoingCall::end(Outcome o) {
    if (!done)
        outcome = std::move(o);
    done = true;
}

void OutgoingCall::on_auth_request(const iax_event *ev) {
    // The library answers by itself when the challenge names the user of
    // the dial string; what reaches here it could not answer.
    if (secret.empty()) {
        media.hangup("Authentication required");
        end({kExitFailure, "failed",
             "the server asks for authentication; give user:secret in DIAL"});
    } else if (!(ev->ies.authmethods & 2) || !ev->ies.challenge) {
        // A plaintext password would cross the network readable.
        media.hangup("Plaintext authentication refused");
        end({kExitFailure, "failed",
             "the server offers no MD5 challenge; iaxphone does not send plaintext passwords"});
    } else {
        // The call stays open after the reply; a later event or the answer timeout decides it.
        iax_auth_reply(media.session, secret.c_str(), ev->ies.challenge, ev->ies.authmethods);
    }
}

bool OutgoingCall::place(const std::string &dial, int64_t now) {
    secret = dial_secret(dial);
    host = host_of(dial);
    start_ms = now;
    iax_session *session = iax_session_new();
    if (!session) {
        end({kExitFailure, "failed", "out of memory"});
        return false;
    }
    // The preferences: the chosen codec, then the others in table order.
    iax_pref_codec_add(session, opts.codec->format);
    for (const Codec &c : kCodecs)
        if (&c != opts.codec)
            iax_pref_codec_add(session, c.format);
    const char *number = opts.caller_number.empty() ? nullptr : opts.caller_number.c_str();
    const char *name = opts.caller_name.empty() ? nullptr : opts.caller_name.c_str();
    if (iax_call(session, number, name, dial.c_str(), nullptr, 0,
                 static_cast<int>(opts.codec->format), static_cast<int>(all_formats())) < 0) {
        std::string why = trimmed_errstr();
        iax_destroy(session);
        end({kExitFailure, "failed", "cannot call " + host + ": " + why});
        return false;
    }
    media.session = session;
    std::string err;
    if (opts.trunk && !trunk_toward(session, err)) {
        iax_destroy(session);
        media.session = nullptr;
        end({kExitFailure, "failed", err});
        return false;
    }
    stage("calling " + mask_secret(dial));
    return true;
}

void OutgoingCall::on_event(iax_event *ev) {
    note_event(report, ev, media.run_start_ms);
    if (!media.session || ev->session != media.session || media.on_media_event(ev, report))
        return;
    std::string cause = printable(ev->ies.cause);
    switch (ev->kind) {
    case IAX_EV_ACCEPT: {
        const Codec *c = ev->ies.format ? codec_by_format(ev->ies.format) : opts.codec;
        if (!c) {
            media.hangup("Unsupported format");
            end({kExitFailure, "failed",
                 "the far end chose a format iaxphone does not speak (" +
                     std::to_string(ev->ies.format) + ")"});
            return;
        }
        media.codec = c;
        report.codec = std::string(c->name);
        break;
    }
    case IAX_EV_RINGING:
        if (!ringing && !media.answered())
            stage("ringing");
        ringing = true;
        break;
    case IAX_EV_ANSWER:
        if (!media.codec) {
            media.codec = opts.codec;
            report.codec = std::string(opts.codec->name);
        }
        if (!media.answered()) {
            media.start(now_ms());
            report.connected = true;
            stage("answered (" + report.codec + ")");
        }
        break;
    case IAX_EV_AUTHREQ:
        on_auth_request(ev);
        break;
    case IAX_EV_HANGUP:
        media.session = nullptr; // the library destroys it with this event
        if (media.answered()) {
            if (!done)
                stage("ended: the far end hung up" + (cause.empty() ? "" : " (" + cause + ")"));
            end({0, "completed", ""});
        } else
            end({kExitFailure, "failed",
                 "the far end hung up before answering" + (cause.empty() ? "" : ": " + cause)});
        break;
    case IAX_EV_REJECT:
        media.session = nullptr;
        end({kExitFailure, "rejected", "call rejected" + (cause.empty() ? "" : ": " + cause)});
        break;
    case IAX_EV_BUSY:
        media.hangup("Busy");
        end({kExitFailure, "busy", "the far end is busy"});
        break;
    case IAX_EV_TIMEOUT:
        media.hangup("Timeout");
        if (media.answered())
            end({kExitFailure, "lost", "lost contact with " + host + " (request timed out)"});
        else
            end({kExitFailure, "no answer",
                 "no answer from " + host +
                     (cause.empty() ? " (request timed out)" : ": " + cause)});
        break;
    default:
        break;
    }
}

void OutgoingCall::check(int64_t now) {
    if (done)
        return;
    if (!media.answered()) {
        if (now - start_ms >= answer_timeout_ms) {
            media.hangup("No answer");
            end({kExitFailure, "no answer",
                 "no answer from " + host + " within " + std::to_string(answer_timeout_ms / 1000) +
                     " s"});
        }
        return;
    }
    bool file_over = media.play_done() && media.dtmf_to_send.empty();
    bool time_over = hold_ms && now - media.answered_ms >= hold_ms;
    if (file_over || time_over) {
        media.sample_netstats(report);
        media.hangup(nullptr);
        stage(time_over ? "ended: hung up here after " + count_of(hold_ms / 1000, "second")
                        : std::string("ended: hung up here, everything was sent"));
        end({0, "completed", ""});
    }
}

int64_t OutgoingCall::next_check_ms() const {
    if (done)
        return 0;
    if (!media.answered())
        return start_ms + answer_timeout_ms;
    if (media.play_done() && media.dtmf_to_send.empty())
        return 0;
    return hold_ms ? media.answered_ms + hold_ms : INT64_MAX;
}

Outcome place_call(UdpTransport &net, const Options &opts, const std::string &dial,
                   const std::vector<int16_t> *play, AudioWriter *recorder, CallReport &report,
                   AudioDevice *device) {
    OutgoingCall call(opts, report);
    call.media.run_start_ms = now_ms();
    call.media.play = play;
    call.media.recorder = recorder;
    call.media.device = device;
    call.media.dtmf_to_send = opts.dtmf;
    call.media.keep_timeline = !opts.plot.empty();
    call.answer_timeout_ms = int64_t{opts.timeout ? opts.timeout : kDefaultCallTimeoutS} * 1000;
    call.hold_ms = int64_t{opts.seconds} * 1000;
    call.announce = opts.verbosity() >= 0 && !opts.json;
    if (!call.place(dial, call.media.run_start_ms))
        return call.outcome;
    StatusLine status(opts.verbosity() >= 0);
    Keyboard keys(true);
    if (keys.active() && call.announce)
        say(kCallKeysHelp);
    int64_t next_status = 0;
    auto on_event = [&call](iax_event *ev) { call.on_event(ev); };

    while (!call.done) {
        int64_t now = now_ms();
        CallMedia &m = call.media;
        if (pending_signal()) {
            m.sample_netstats(report);
            call.end(interrupted(m));
            break;
        }
        call.check(now);
        if (call.done)
            break;
        int wait =
            m.answered() ? static_cast<int>(std::max<int64_t>(0, m.next_frame_ms - now)) : 20;
        pump_events(net, std::min(wait, 10), on_event);
        for (int key = keys.next(); key && !call.done; key = keys.next())
            if (m.on_key(key, report)) {
                m.sample_netstats(report);
                m.hangup(nullptr);
                call.stage("ended: hung up here (key h)");
                call.end({0, m.answered() ? "completed" : "cancelled", ""});
            }
        if (call.done)
            break;
        m.tick(now_ms(), report);
        if (now >= next_status) {
            m.sample_netstats(report);
            if (m.answered()) {
                status.update(status_line((now - m.answered_ms) / 1000.0, report));
            } else {
                // Before the answer the clock shows how long the far end
                // has kept us waiting, not a call that seems to stand still.
                char wait_text[32];
                std::snprintf(wait_text, sizeof wait_text, "%6.1f s  ",
                              (now - call.start_ms) / 1000.0);
                status.update(wait_text + std::string(call.ringing ? "ringing " : "calling ") +
                              call.host);
            }
            next_status = now + kStatusEveryMs;
        }
    }
    status.clear();
    if (call.media.answered())
        report.duration_s = (now_ms() - call.media.answered_ms) / 1000.0;
    return call.outcome;
}

int run_call(const Options &opts) {
    CallReport report;
    report.command = "call";
    report.peer = mask_secret(opts.target);
    report.codec = std::string(opts.codec->name);
    MediaRun run;
    std::string err;
    if (!run.prepare(opts, 0, err))
        return finish(report, opts, kExitFailure, "failed", err);
    Outcome o = place_call(run.net, opts, with_env_secret(opts.target), run.play_source(),
                           run.recording(), report, run.live_audio());
    return run.finish(report, opts, o);
}

} // namespace iaxphone
