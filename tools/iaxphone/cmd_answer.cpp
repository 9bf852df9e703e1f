// iaxphone answer: waits for calls and answers them, many at once.
#include "heap_trim.h"
#include "keys.h"
#include "list_file.h"
#include "phone.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cerrno>
#include <utility>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <memory>
#include <unordered_map>

namespace iaxphone {
namespace {

constexpr int64_t kStatusEveryMs = 250;
// A call that finds every line taken waits this long for one to free before
// it hears "Busy here": the hang-up of the call before it may still be on
// its way through the jitter buffer when a caller's next call arrives.
constexpr int64_t kBusyGraceMs = 1000;
// A call answered this long ago whose caller has still acknowledged nothing
// gives its line to the newest call that waits for one: a NEW from a forged
// address never acknowledges and would hold the line until the answer's
// retransmissions time out (some 36 s; after a storm of such NEWs every
// line, for that long). A real caller acknowledges the ACCEPT, RINGING or
// ANSWER within a round trip; the three are sent again 200 and 600 ms
// later (twice the first round-trip estimate, then doubled), so by 1 s a
// caller with a round trip under 400 ms has had three chances for each of
// them, and at 20% loss each way all nine go unacknowledged about once in
// 10,000 calls, which would then lose the line only while every line is
// taken and a call waits.
constexpr int64_t kUnprovenLineMs = 1000;
// Lines so taken over go one at a time, at most one this often: the newest
// call that waits takes each, and during a storm the newest is the storm's
// own; spread out, the lines that fall due come free one by one, and a
// real caller that comes after the storm finds one within this, instead of
// every line having gone to the storm's last calls at once (to come free
// again only a whole kUnprovenLineMs later).
constexpr int64_t kTakeOverEveryMs = 10;

// A format both sides have: the caller's preferred one when iaxphone speaks
// it, else the first of the caller's codec preferences iaxphone speaks, else
// the one given with --codec when the caller can take it, else any shared
// one.
const Codec *choose_codec(const Options &opts, iax_session *s, uint32_t caller_capability,
                          uint32_t caller_format) {
    if (caller_capability == 0 && caller_format == 0)
        return opts.codec;
    if (const Codec *c = codec_by_format(caller_format))
        return c;
    unsigned prefs[32];
    int n = iax_pref_codec_get(s, prefs, static_cast<int>(std::size(prefs)));
    for (int i = 0; i < n; ++i)
        if (const Codec *c = codec_by_format(prefs[i]); c && (caller_capability & c->format))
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
    return peer_of(s).text(); // 1.2.3.4:4569 or [2001:db8::1]:4569
}

// Keeps this process registered while it answers: a fresh REGREQ (on a
// new session) well before the refresh the server granted runs out, and
// again some time after a rejection or a time-out.
class Registration {
  public:
    explicit Registration(const Options &opts) : quiet_(opts.verbosity() < 0) {
        const std::string &spec = opts.register_at;
        size_t at = dial_user_end(spec);
        if (spec.empty() || at == std::string::npos)
            return;
        std::string who = spec.substr(0, at);
        server_ = spec.substr(at + 1);
        size_t colon = who.find(':');
        user_ = who.substr(0, colon);
        if (colon != std::string::npos)
            secret_ = who.substr(colon + 1);
        else if (const char *env = std::getenv("IAXPHONE_SECRET"))
            secret_ = env;
        refresh_s_ = opts.refresh;
        enabled_ = true;
    }
    ~Registration() { drop(); }
    Registration(const Registration &) = delete;
    Registration &operator=(const Registration &) = delete;

    void tick(int64_t now) {
        if (!enabled_ || now < next_ms_)
            return;
        drop();
        session_ = iax_session_new();
        const char *secret = secret_.empty() ? nullptr : secret_.c_str();
        if (!session_ ||
            iax_register(session_, server_.c_str(), user_.c_str(), secret, refresh_s_) < 0) {
            warn("cannot register with " + server_ + ": " + std::string(iax_errstr));
            drop();
            next_ms_ = now + kRetryMs;
            return;
        }
        // Retransmissions end in IAX_EV_TIMEOUT; this is only a backstop.
        next_ms_ = now + kRetryMs;
    }

    // Takes the registration's own events; false for any other.
    bool on_event(const iax_event *ev, int64_t now) {
        if (!session_ || ev->session != session_)
            return false;
        switch (ev->kind) {
        case IAX_EV_REGACK: {
            int granted = ev->ies.refresh > 0 ? ev->ies.refresh : refresh_s_;
            if (!registered_)
                warn("registered with " + server_ + " as " + user_ + ", refresh " +
                     std::to_string(granted) + " s");
            registered_ = true;
            // Three quarters of the way, so a lost REGREQ can still be resent
            // before the server forgets us.
            next_ms_ = now + std::max<int64_t>(500, int64_t{granted} * 750);
            drop();
            break;
        }
        case IAX_EV_REGREJ:
            warn("registration with " + server_ + " rejected" +
                 (ev->ies.cause ? ": " + printable(ev->ies.cause) : std::string()) +
                 "; trying again in " + std::to_string(kRetryMs / 1000) + " s");
            registered_ = false;
            next_ms_ = now + kRetryMs;
            drop();
            break;
        case IAX_EV_TIMEOUT:
            warn("no answer from " + server_ + " to the registration; trying again in " +
                 std::to_string(kRetryMs / 1000) + " s");
            registered_ = false;
            next_ms_ = now + kRetryMs;
            drop();
            break;
        default:
            break;
        }
        return true;
    }

  private:
    static constexpr int64_t kRetryMs = 30000;

    void drop() {
        if (session_)
            iax_destroy(session_);
        session_ = nullptr;
    }
    void warn(const std::string &text) const {
        if (!quiet_)
            say(text);
    }

    bool enabled_ = false, registered_ = false, quiet_;
    std::string server_, user_, secret_;
    int refresh_s_ = 60;
    iax_session *session_ = nullptr;
    int64_t next_ms_ = 0;
};

// What answer knows as a small server: its users and their secrets, how it
// challenges callers, and, with --registrar, the registrations it serves.
// The secrets stay in this process: callers and registrations prove them
// with an MD5 digest of a fresh challenge (or, with --auth plaintext, send
// them in clear).
class LocalServer {
  public:
    // Reads --user, --users-file and --secret; false with err set when the
    // file cannot be read or holds a line that is not NAME:SECRET.
    bool load(const Options &opts, std::string &err) {
        methods_ = opts.auth_methods;
        quiet_ = opts.verbosity() < 0;
        registrar_ = opts.registrar;
        // Not from IAXPHONE_SECRET: that is the secret of --register, and
        // must not quietly start challenging every caller.
        secret_ = opts.secret;
        for (const std::string &u : opts.users)
            add_user(u);
        if (!opts.users_file.empty() && !read_users_file(opts.users_file, err))
            return false;
        if (registrar_)
            iax_set_registrar(1);
        return true;
    }

    // Callers must prove a secret before their call is accepted.
    bool challenges() const { return !users_.empty() || !secret_.empty(); }

    // The secret a caller or registration naming `user` must prove; null
    // when there is none it could prove.
    const std::string *secret_for(const std::string &user) const {
        if (auto it = users_.find(user); it != users_.end())
            return &it->second;
        return secret_.empty() ? nullptr : &secret_;
    }

    int methods() const { return methods_; }

    // A challenge no one can foresee: the library's random source.
    static std::string new_challenge() {
        return std::to_string(iax_random()) + std::to_string(iax_random());
    }

    // Takes the registrations' events (REGREQ, REGREL, and the time-out of a
    // challenge that went unanswered); false for any other.
    bool on_event(const iax_event *ev) {
        if (!registrar_)
            return false;
        auto pending = pending_.find(ev->session);
        if (ev->kind == IAX_EV_TIMEOUT && pending != pending_.end()) {
            pending_.erase(pending);
            iax_destroy(ev->session);
            return true;
        }
        if (ev->kind != IAX_EV_REGREQ && ev->kind != IAX_EV_REGREL)
            return false;
        iax_session *s = ev->session;
        const bool release = ev->kind == IAX_EV_REGREL;
        const std::string user = printable(ev->ies.username);
        const std::string from = peer_text(s);
        if (user.empty()) {
            refuse(s, pending, "No user name", "a registration from " + from + " named no user");
            return true;
        }
        if (challenges()) {
            const std::string *secret = secret_for(user);
            if (!secret) {
                refuse(s, pending, "No such user",
                       "registration of " + user + " from " + from + " refused: no such user");
                return true;
            }
            if (pending == pending_.end()) {
                std::string challenge = new_challenge();
                if (iax_reg_challenge(s, user.c_str(), methods_, challenge.c_str()) < 0)
                    iax_destroy(s);
                else
                    pending_[s] = std::move(challenge);
                return true;
            }
            if (!iax_auth_verify(ev, secret->c_str(), pending->second.c_str(), methods_)) {
                refuse(s, pending, "Authentication failed",
                       "registration of " + user + " from " + from + " refused: wrong secret");
                return true;
            }
            pending_.erase(pending);
        }
        // What the peer asked for, within bounds a small server can keep.
        const int refresh =
            release ? 0 : std::clamp<int>(ev->ies.refresh ? ev->ies.refresh : 60, 10, 3600);
        if (iax_reg_ack(s, user.c_str(), refresh) < 0) {
            iax_destroy(s);
            return true;
        }
        tell(release ? user + " unregistered from " + from
                     : user + " registered from " + from + " for " +
                           count_of(static_cast<uint64_t>(refresh), "second"));
        if (!release)
            registered_.emplace_back(user, from);
        return true;
    }

    // The registrations acknowledged since the last look: user and address.
    std::vector<std::pair<std::string, std::string>> take_registered() {
        return std::exchange(registered_, {});
    }

  private:
    void add_user(const std::string &entry) {
        const size_t colon = entry.find(':');
        users_[entry.substr(0, colon)] = entry.substr(colon + 1);
    }

    bool read_users_file(const std::string &path, std::string &err) {
        std::vector<std::pair<int, std::string>> lines;
        if (!read_list_file(path, "users file", lines, err))
            return false;
        for (const auto &[number, line] : lines) {
            const size_t colon = line.find(':');
            if (colon == 0 || colon == std::string::npos) {
                // The line itself may hold a secret: name its number only.
                err =
                    "users file " + path + ", line " + std::to_string(number) + ": not NAME:SECRET";
                return false;
            }
            add_user(line);
        }
        return true;
    }

    void refuse(iax_session *s, std::unordered_map<iax_session *, std::string>::iterator pending,
                const char *cause, const std::string &line) {
        if (pending != pending_.end())
            pending_.erase(pending);
        if (iax_reg_reject(s, cause) < 0)
            iax_destroy(s);
        tell(line);
    }

    void tell(const std::string &line) const {
        if (!quiet_)
            say(line);
    }

    std::unordered_map<std::string, std::string> users_;
    std::string secret_;
    int methods_ = 2;
    bool registrar_ = false, quiet_ = false;
    // Registrations challenged and not yet answered, with their challenge.
    std::unordered_map<iax_session *, std::string> pending_;
    std::vector<std::pair<std::string, std::string>> registered_;
};

// A call answer places itself (--ring): to a user where it registered from.
struct RingCall {
    explicit RingCall(const Options &opts) : call(opts, report) {}
    CallReport report;
    OutgoingCall call;
    bool reported = false;
};

struct AnswerCall {
    iax_session *key = nullptr; // its entry in Answerer::by_session
    // When its media next has something to do (0: at once, after an event
    // or a key), and when its next frame is due (INT64_MAX: none); with
    // the flags, first, so that a walk over many calls reads one cache
    // line of each.
    int64_t due = 0;
    int64_t frame_due = INT64_MAX;
    bool accepted = false;
    bool ended = false;
    CallReport report;
    CallMedia media;
    const Codec *codec = nullptr;
    int64_t arrived_ms = 0;
    // Challenged: waits for the caller's proof before a line is its.
    std::string user, challenge;
    bool awaiting_proof = false;
};

struct Answerer {
    const Options &opts;
    const std::vector<int16_t> *play;
    AudioWriter *recorder;
    const CallEnded &on_end;
    AnswerTotals &totals;
    int64_t start_ms;
    // Calls in order of arrival, and the same by session for the events.
    std::vector<std::unique_ptr<AnswerCall>> calls;
    std::unordered_map<iax_session *, AnswerCall *> by_session;
    Registration &registration;
    LocalServer &server;
    AnswerCall *recording = nullptr; // the call that holds the recorder
    AudioDevice *device = nullptr;   // the sound device, for one call at a time
    AnswerCall *live = nullptr;      // the call that holds it
    int held = 0;                    // accepted calls not yet ended
    const UdpTransport *net = nullptr;
    // A line as each call arrives and ends (answer in a terminal, not the
    // demo's answering side or --json).
    bool announce = false;
    std::vector<std::unique_ptr<RingCall>> rings = {}; // calls placed by --ring
    // Calls that wait for a line, in order of arrival (their arrived_ms
    // rises), and accepted calls in order of answer whose caller was not
    // yet seen to prove its address: each is looked at from its front, so
    // no wake walks every call. Entries of ended calls are skipped, and
    // dropped with them in sweep.
    std::deque<AnswerCall *> waiting = {};
    std::deque<AnswerCall *> unproven = {};
    int64_t next_take_over_ms = 0; // kTakeOverEveryMs apart
    bool swept = true;             // no ended call is left in `calls`
    // What the calls play (or silence), encoded once for all of them.
    EncodedPlay encoded{nullptr};

    void stage(const AnswerCall &c, const std::string &text) const {
        if (announce)
            say("call from " + c.report.peer + ": " + text);
    }

    bool quota_left() const { return !opts.max_calls || totals.calls + held < opts.max_calls; }

    void end_call(AnswerCall &c, const std::string &result, const std::string &error = {}) {
        if (c.ended)
            return;
        c.ended = true;
        swept = false;
        // By the key, not media.session: a hang-up clears that first, and
        // a stale entry would hand a later session's events to freed memory.
        by_session.erase(c.key);
        c.media.session = nullptr;
        if (c.accepted)
            held--;
        if (live == &c)
            live = nullptr;
        if (recording == &c)
            recording = nullptr;
        CallReport &r = c.report;
        if (c.media.answered()) {
            r.duration_s = (now_ms() - c.media.answered_ms) / 1000.0;
            totals.answered++;
            totals.talk_s += r.duration_s;
        }
        if (result == "rejected")
            totals.rejected++;
        totals.calls++;
        r.result = result;
        r.error = error;
        r.exit_status = result == "completed" ? 0 : kExitFailure;
        if (opts.trunk)
            r.extra.emplace_back("trunk", trunk_figures_json()); // the process's, so far
        std::string how = result + (error.empty() ? "" : " (" + printable(error.c_str()) + ")");
        if (c.media.answered()) {
            char secs[32];
            std::snprintf(secs, sizeof secs, " after %.1f s", r.duration_s);
            how += secs;
        }
        stage(c, "ended: " + how);
        on_end(r);
    }

    void reject(AnswerCall &c, const char *cause) {
        iax_reject(c.media.session, cause);
        // The library keeps the session until the REJECT is acknowledged.
        end_call(c, "rejected", cause);
    }

    void accept(AnswerCall &c, int64_t now) {
        iax_session *s = c.media.session;
        if (iax_accept(s, static_cast<int>(c.codec->format)) < 0 || iax_ring_announce(s) < 0 ||
            iax_answer(s) < 0) {
            c.media.hangup("Temporary failure");
            end_call(c, "failed", "cannot answer the call");
            return;
        }
        c.accepted = true;
        c.report.connected = true;
        held++;
        c.media.codec = c.codec;
        c.media.play = play;
        c.media.encoded_play = &encoded;
        c.media.echo = opts.echo;
        if (device && !live) {
            c.media.device = device;
            live = &c;
        }
        if (recorder && !recording) {
            c.media.recorder = recorder;
            recording = &c;
        }
        c.media.start(now);
        unproven.push_back(&c);
        c.due = c.frame_due = now;
        stage(c, "answered (" + std::string(c.codec->name) + ")");
    }

    void on_new(iax_event *ev) {
        auto call = std::make_unique<AnswerCall>();
        AnswerCall &c = *call;
        c.arrived_ms = now_ms();
        c.key = ev->session;
        c.media.session = ev->session;
        c.media.run_start_ms = start_ms;
        c.media.keep_timeline = !opts.plot.empty();
        c.report.command = "answer";
        c.report.peer = peer_text(ev->session);
        c.report.caller_number = printable(ev->ies.calling_number);
        c.report.caller_name = printable(ev->ies.calling_name);
        c.report.datagrams_known = false; // the socket carries every call
        // The caller had to show a call token first when we sent it one.
        c.report.extra.emplace_back("call_token_exchange",
                                    net && net->sent_call_token_to(peer_of(ev->session)));
        c.report.events.push_back(EventSeen{(c.arrived_ms - start_ms) / 1000.0, "NEW", ""});
        std::string err;
        if (opts.trunk && !trunk_toward(ev->session, err))
            say("call from " + c.report.peer + ": " + err);
        c.codec = choose_codec(opts, ev->session, ev->ies.capability, ev->ies.format);
        if (c.codec)
            c.report.codec = std::string(c.codec->name);
        by_session[ev->session] = &c;
        calls.push_back(std::move(call));
        std::string who = c.report.caller_number;
        if (!c.report.caller_name.empty())
            who += (who.empty() ? "\"" : " \"") + c.report.caller_name + "\"";
        stage(c, who.empty() ? std::string("arrived") : "arrived, " + who);
        c.user = printable(ev->ies.username);
        if (!c.codec) {
            reject(c, "No common codec");
        } else if (server.challenges()) {
            challenge(c);
        } else if (held < opts.max_concurrent && quota_left()) {
            accept(c, c.arrived_ms);
        } else {
            waiting.push_back(&c); // for a line (admit_waiting)
        }
    }

    // Asks the caller to prove the secret of the user it named (or the
    // --secret of anyone); the call waits for the answer.
    void challenge(AnswerCall &c) {
        if (!server.secret_for(c.user)) {
            reject(c, "No such user");
            return;
        }
        c.challenge = LocalServer::new_challenge();
        if (iax_auth_request(c.media.session, c.user.empty() ? nullptr : c.user.c_str(),
                             server.methods(), c.challenge.c_str()) < 0) {
            c.media.hangup("Temporary failure");
            end_call(c, "failed", "cannot challenge the caller");
            return;
        }
        c.awaiting_proof = true;
    }

    void on_proof(AnswerCall &c, const iax_event *ev) {
        if (!c.awaiting_proof)
            return;
        c.awaiting_proof = false;
        const std::string *secret = server.secret_for(c.user);
        if (!secret ||
            !iax_auth_verify(ev, secret->c_str(), c.challenge.c_str(), server.methods())) {
            reject(c, "Authentication failed");
            return;
        }
        stage(c, "authenticated" + (c.user.empty() ? std::string() : " as " + c.user));
        // The grace for a free line counts from here.
        c.arrived_ms = now_ms();
        if (held < opts.max_concurrent && quota_left())
            accept(c, c.arrived_ms);
        else
            waiting.push_back(&c);
    }

    // Calls each --ring user that has just registered.
    void ring_registered(int64_t now) {
        for (const auto &[user, from] : server.take_registered()) {
            if (std::find(opts.ring.begin(), opts.ring.end(), user) == opts.ring.end() ||
                !quota_left())
                continue;
            auto r = std::make_unique<RingCall>(opts);
            RingCall &rc = *r;
            rc.report.command = "answer";
            rc.report.peer = from + "/" + user;
            rc.report.datagrams_known = false; // the socket carries every call
            rc.call.announce = announce;
            rc.call.media.run_start_ms = start_ms;
            rc.call.media.play = play;
            rc.call.media.encoded_play = &encoded;
            rc.call.media.echo = opts.echo;
            rc.call.hold_ms = int64_t{opts.seconds} * 1000;
            rc.report.codec = std::string(opts.codec->name);
            if (!rc.call.place(from + "/" + user, now))
                say("cannot call " + user + ": " + rc.call.outcome.error);
            rings.push_back(std::move(r));
        }
    }

    // The --ring calls: their events, clock and end.
    bool on_ring_event(iax_event *ev) {
        for (auto &r : rings)
            if (!r->call.done && r->call.media.session == ev->session) {
                r->call.on_event(ev);
                return true;
            }
        return false;
    }

    void tick_rings(int64_t now) {
        for (auto &r : rings) {
            if (!r->call.done) {
                r->call.media.tick(now, r->report);
                r->call.check(now);
            }
            if (r->call.done && !r->reported) {
                r->reported = true;
                CallReport &rep = r->report;
                if (r->call.media.answered()) {
                    rep.duration_s = (now - r->call.media.answered_ms) / 1000.0;
                    totals.answered++;
                    totals.talk_s += rep.duration_s;
                }
                rep.result = r->call.outcome.result;
                rep.error = r->call.outcome.error;
                rep.exit_status = r->call.outcome.status;
                if (!rep.error.empty())
                    stage_text("call to " + rep.peer + " failed: " + rep.error);
                totals.calls++;
                on_end(rep);
            }
        }
        std::erase_if(rings, [](const std::unique_ptr<RingCall> &r) { return r->reported; });
    }

    void hang_up_rings(const char *cause) {
        for (auto &r : rings)
            r->call.media.hangup(cause);
        rings.clear();
    }

    void stage_text(const std::string &text) const {
        if (announce)
            say(text);
    }

    void on_event(iax_event *ev) {
        if (registration.on_event(ev, now_ms()) || server.on_event(ev) || on_ring_event(ev))
            return;
        if (ev->kind == IAX_EV_NEW) {
            if (by_session.count(ev->session) == 0)
                on_new(ev);
            return;
        }
        auto it = by_session.find(ev->session);
        if (it == by_session.end())
            return;
        AnswerCall &c = *it->second;
        // Voice only adds to the figures; anything else may change what the
        // call does next.
        if (ev->kind != IAX_EV_VOICE)
            c.due = 0;
        note_event(c.report, ev, start_ms);
        if (c.media.on_media_event(ev, c.report))
            return;
        switch (ev->kind) {
        case IAX_EV_AUTHREP:
            on_proof(c, ev);
            break;
        case IAX_EV_HANGUP:
        case IAX_EV_REJECT:
            c.media.sample_netstats(c.report);
            c.media.session = nullptr; // destroyed by the library with this event
            end_call(c, c.accepted ? "completed" : "abandoned",
                     c.accepted ? "" : "the caller hung up before the answer");
            break;
        case IAX_EV_TIMEOUT:
            c.media.sample_netstats(c.report);
            c.media.hangup("Timeout");
            end_call(c, "lost", "lost contact with " + c.report.peer);
            break;
        default:
            break;
        }
    }

    // The call on a line whose caller has not proven its address that was
    // answered longest ago (null: none). Proof never goes away, so a call
    // found proven leaves the queue for good.
    AnswerCall *oldest_unproven_line() {
        while (!unproven.empty()) {
            AnswerCall &c = *unproven.front();
            iax_amplification_stats st{};
            if (!c.ended && c.media.session &&
                iax_get_amplification_stats(c.media.session, &st, sizeof st) == 0 && st.limited)
                return &c;
            unproven.pop_front();
        }
        return nullptr;
    }

    // The first call of the queue still waiting (null: none), and the last.
    static AnswerCall *live_end(std::deque<AnswerCall *> &q, bool front) {
        while (!q.empty()) {
            AnswerCall *c = front ? q.front() : q.back();
            if (!c->ended && !c->accepted)
                return c;
            front ? q.pop_front() : q.pop_back();
        }
        return nullptr;
    }

    // Accepts the calls that wait, in order, while lines are free. A call
    // that waited out the grace hears "Busy here", but for the newest: while
    // a line is held by a caller not yet proven, it waits up to
    // kUnprovenLineMs more for that line. Only the newest, since after a
    // storm of forged NEWs the calls that wait are the storm's, thousands of
    // them ahead of a real caller that came after it: were they to wait
    // too, each would take a line that falls due in its turn (and be hung
    // up in its own), and the real caller would wait behind them all.
    void admit_waiting(int64_t now) {
        while (AnswerCall *c = live_end(waiting, true)) {
            if (held < opts.max_concurrent && quota_left()) {
                waiting.pop_front();
                accept(*c, now);
            } else if (now - c->arrived_ms >= kBusyGraceMs && c != live_end(waiting, false)) {
                waiting.pop_front();
                reject(*c, "Busy here");
            } else {
                break;
            }
        }
        AnswerCall *newest = live_end(waiting, false);
        if (!newest)
            return;
        const int64_t waited = now - newest->arrived_ms;
        if (waited < kBusyGraceMs)
            return;
        AnswerCall *line = oldest_unproven_line();
        if (!line || waited >= kBusyGraceMs + kUnprovenLineMs) {
            waiting.pop_back();
            reject(*newest, "Busy here");
        }
    }

    // Every line taken: a line whose caller has not proven its address
    // kUnprovenLineMs after the answer is hung up and given to the newest
    // waiting call, one line each kTakeOverEveryMs at most.
    void take_over_unproven_line(int64_t now) {
        if (now < next_take_over_ms || !quota_left())
            return;
        AnswerCall *newest = live_end(waiting, false);
        if (!newest)
            return;
        AnswerCall *v = oldest_unproven_line();
        if (!v || now - v->media.answered_ms < kUnprovenLineMs)
            return;
        next_take_over_ms = now + kTakeOverEveryMs;
        unproven.pop_front();
        waiting.pop_back();
        v->media.sample_netstats(v->report);
        v->media.hangup(nullptr);
        end_call(*v, "lost",
                 "the caller never acknowledged the answer: its line went to a waiting call");
        accept(*newest, now);
    }

    // The moment an answered call's time is over (INT64_MAX: no limit).
    int64_t time_over_ms(const AnswerCall &c) const {
        return opts.seconds ? c.media.answered_ms + int64_t{opts.seconds} * 1000 : INT64_MAX;
    }

    // Hangs up a call whose file has played or whose time is over.
    void end_if_over(AnswerCall &c, int64_t now) {
        if (c.ended || !c.media.answered())
            return;
        if (c.media.play_done() || now >= time_over_ms(c)) {
            c.media.sample_netstats(c.report);
            c.media.hangup(nullptr);
            end_call(c, "completed");
        }
    }

    void on_key(int key) {
        AnswerCall *target = nullptr;
        for (auto &call : calls)
            if (!call->ended && call->accepted)
                target = call.get();
        if (!target) {
            if (key == '?')
                say(kCallKeysHelp);
            else
                say("no call is up");
            return;
        }
        target->due = 0;
        if (target->media.on_key(key, target->report)) {
            target->media.sample_netstats(target->report);
            target->media.hangup(nullptr);
            end_call(*target, "completed");
        }
    }

    void end_all(const char *cause, const std::string &result) {
        for (auto &call : calls) {
            AnswerCall &c = *call;
            if (c.ended)
                continue;
            c.media.sample_netstats(c.report);
            c.media.hangup(cause);
            end_call(c, result);
        }
    }

    void sweep() {
        if (swept)
            return;
        auto gone = [](const AnswerCall *c) { return c->ended; };
        std::erase_if(waiting, gone);
        std::erase_if(unproven, gone);
        std::erase_if(calls, [](const std::unique_ptr<AnswerCall> &c) { return c->ended; });
        swept = true;
    }

    // The calls whose turn it is (something of their own is due, or an
    // event came): they send their frames, digits and probes, then hang up
    // if their file has played or their time is over. The others have
    // nothing to do, and are not visited beyond their first cache line.
    void tick(int64_t now) {
        for (auto &call : calls) {
            AnswerCall &c = *call;
            if (c.ended || now < c.due)
                continue;
            c.media.tick(now, c.report);
            end_if_over(c, now);
            c.due = c.media.answered() ? std::min(c.media.next_due_ms(), time_over_ms(c))
                                       : c.media.next_due_ms();
            c.frame_due = c.media.answered() && c.media.session ? c.media.next_frame_ms : INT64_MAX;
        }
    }

    int64_t wait_ms(int64_t now) const {
        int64_t wait = 50;
        for (const auto &c : calls)
            if (!c->ended && c->frame_due != INT64_MAX)
                wait = std::min(wait, std::max<int64_t>(0, c->frame_due - now));
        return wait;
    }
};

} // namespace

Outcome answer_calls(UdpTransport &net, const Options &opts, const std::vector<int16_t> *play,
                     AudioWriter *recorder, int64_t first_call_timeout_ms, const CallEnded &on_end,
                     AnswerTotals &totals, AudioDevice *device) {
    Registration registration(opts);
    LocalServer server;
    if (std::string err; !server.load(opts, err))
        return {kExitFailure, "failed", err};
    Answerer st{opts,         play,   recorder, on_end, totals,  now_ms(), {},  {},
                registration, server, nullptr,  device, nullptr, 0,        &net};
    st.encoded = EncodedPlay(play);
    st.announce = opts.command == Command::answer && opts.verbosity() >= 0 && !opts.json;
    StatusLine status(opts.verbosity() >= 0);
    // Keys on a terminal act on the call last answered.
    Keyboard keys(opts.command == Command::answer);
    if (keys.active() && st.announce)
        say(std::string(kCallKeysHelp) + " (on the call last answered)");
    int64_t next_status = 0;
    auto on_event = [&st](iax_event *ev) { st.on_event(ev); };
    // A storm of calls, once ended, leaves its memory to the system.
    HeapTrimmer heap;
    Outcome outcome;
    for (;;) {
        int64_t now = now_ms();
        if (pending_signal()) {
            outcome = interrupted();
            st.end_all("Interrupted", "interrupted");
            st.hang_up_rings("Interrupted");
            break;
        }
        if (opts.max_calls && totals.calls >= opts.max_calls) {
            st.end_all(nullptr, "completed");
            st.hang_up_rings(nullptr);
            outcome = {0, "completed", ""};
            break;
        }
        if (first_call_timeout_ms && totals.calls == 0 && st.calls.empty() &&
            now - st.start_ms >= first_call_timeout_ms) {
            outcome = {kExitFailure, "no call",
                       "no call arrived within " + std::to_string(first_call_timeout_ms / 1000) +
                           " s"};
            break;
        }
        registration.tick(now);
        st.admit_waiting(now);
        st.take_over_unproven_line(now);
        st.sweep();
        pump_events(net, static_cast<int>(std::min<int64_t>(st.wait_ms(now), 10)), on_event,
                    kManyCallsEventBudget);
        for (int key = keys.next(); key; key = keys.next())
            st.on_key(key);
        now = now_ms();
        st.tick(now);
        st.ring_registered(now);
        st.tick_rings(now);
        heap.tick(now);
        if (now >= next_status) {
            if (st.held == 1) {
                for (auto &c : st.calls)
                    if (!c->ended && c->accepted) {
                        c->media.sample_netstats(c->report);
                        status.update(
                            status_line((now - c->media.answered_ms) / 1000.0, c->report));
                    }
            } else if (st.held > 1) {
                status.update(std::to_string(st.held) + " calls active, " +
                              std::to_string(totals.calls) + " ended");
            } else {
                // No call: nothing to show, rather than the last figures.
                status.clear();
            }
            next_status = now + kStatusEveryMs;
        }
    }
    status.clear();
    return outcome;
}

int run_answer(const Options &opts) {
    MediaRun run;
    std::string err;
    if (!run.prepare(opts, 4569, err)) {
        say(err);
        return kExitFailure;
    }
    if (!opts.json && opts.verbosity() >= 0)
        say("waiting for calls on UDP port " + std::to_string(run.net.port()));
    std::vector<CallReport> plotted;
    // Each call is reported as it ends: with --json one object a line.
    CallEnded on_end = [&opts, &plotted](CallReport &r) {
        if (opts.json || opts.verbosity() >= 0)
            print_out(opts.json ? to_json(r) : to_text(r));
        if (!opts.plot.empty())
            plotted.push_back(r);
    };
    AnswerTotals totals;
    int64_t timeout_ms = int64_t{opts.timeout} * 1000;
    Outcome o = answer_calls(run.net, opts, run.play_source(), run.recording(), timeout_ms, on_end,
                             totals, run.live_audio());
    run.recorder.close();
    std::vector<const EndpointReport *> calls;
    for (const CallReport &r : plotted)
        calls.push_back(&r);
    if (!plot_if_asked(opts, "iaxphone answer, " + std::to_string(calls.size()) + " calls", calls,
                       err) &&
        o.status == 0)
        o = {kExitFailure, "failed", err};
    if (!o.error.empty())
        say(o.error);
    if (!opts.json && opts.verbosity() >= 0 && totals.calls > 0)
        print_out("iaxphone answer: " + o.result + ", " +
                  count_of(static_cast<uint64_t>(totals.calls), "call") + " ended (" +
                  std::to_string(totals.answered) + " answered, " +
                  std::to_string(totals.rejected) + " rejected)\n");
    std::fflush(stdout);
    return o.status;
}

} // namespace iaxphone
