/*
 * Renders a finished or running call's figures as JSON, text or a status line, reads an endpoint's
 * figures back from that JSON, and prints messages. report_json and to_text take the same path:
 * this process's own endpoint, then the far ends, then the extra values. endpoint_json and
 * endpoint_from_json are a pair, so their keys must change together. A round trip or lag that was
 * not measured is negative in the report, null in JSON and n/a in text. g_shown points at the
 * status line now on the terminal, and say and print_out erase it before they write, so their text
 * starts on a clean line.
 */
#include "report.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace iaxphone {
namespace {

// The keys shared with inbound_json are the ones direction_from_json reads for both directions.
Json direction_json(const DirectionStats &d) {
    return Json{{"jitter_ms", d.jitter},
                {"loss_percent", d.loss_percent},
                {"loss_count", d.loss_count},
                {"packets", d.packets},
                {"delay_ms", d.delay},
                {"dropped", d.dropped},
                {"ooo", d.ooo}};
}

std::string direction_text(const std::string &indent, const char *label, const DirectionStats &d) {
    char buf[256];
    // snprintf cuts a text that is too long instead of overrunning the buffer; a cut one would
    // also lose its line end.
    std::snprintf(buf, sizeof buf,
                  "%s%s jitter %d ms, loss %d%% (%d frames), packets %d, delay %d ms, "
                  "dropped %d, out of order %d\n",
                  indent.c_str(), label, d.jitter, d.loss_percent, d.loss_count, d.packets, d.delay,
                  d.dropped, d.ooo);
    return buf;
}

// A null keeps "not measured" apart from a true 0 ms; ms_or_unmeasured turns it back into -1.
Json optional_ms(int v) {
    return v < 0 ? Json() : Json(v);
}

Json rtt_json(const EndpointReport &r) {
    return Json{{"last_ms", optional_ms(r.rtt_last_ms)},
                {"smoothed_ms", optional_ms(r.rtt_smoothed_ms)},
                {"pongs", r.pongs},
                {"lag_ms", optional_ms(r.lag_ms)},
                {"lag_exchanges", r.lag_exchanges}};
}

// The frames this end received: loss as measured here over what the peer
// sent, the rest as its jitter buffer saw them.
Json inbound_json(const EndpointReport &r) {
    // The jitter buffer's own loss figures in d are passed over for those of inbound.
    // frames_received is written because endpoint_from_json needs it, with loss_count, to restore
    // the inbound counter.
    const DirectionStats &d = r.local;
    return Json{{"jitter_ms", d.jitter},          {"loss_percent", round3(r.inbound.percent())},
                {"loss_count", r.inbound.lost()}, {"frames_received", r.inbound.received()},
                {"packets", d.packets},           {"delay_ms", d.delay},
                {"dropped", d.dropped},           {"ooo", d.ooo}};
}

std::string rtt_text(const EndpointReport &r) {
    // The count of PONGs decides, so the -1 of an unmeasured round trip does not reach the text.
    std::string out = r.pongs == 0 ? std::string("n/a (no PONG came back)")
                                   : "last " + std::to_string(r.rtt_last_ms) + " ms, smoothed " +
                                         std::to_string(r.rtt_smoothed_ms) + " ms (PING/PONG, " +
                                         count_of(static_cast<uint64_t>(r.pongs), "PONG") + ")";
    // Lag has its own count of exchanges and may be known when no PONG came, or the other way
    // round.
    if (r.lag_exchanges > 0)
        out += "; lag " + std::to_string(r.lag_ms) +
               " ms (LAGRQ/LAGRP, with the peer's jitter buffer)";
    return out;
}

std::string inbound_text(const std::string &indent, const EndpointReport &r) {
    const std::string label = indent + "inbound  (measured here)   ";
    // Jitter and delay describe frames that arrived; with none they are
    // not measured, whatever the jitter buffer's starting values say.
    if (r.inbound.received() == 0)
        return label + "n/a (no voice frame arrived)\n";
    char buf[256];
    const DirectionStats &d = r.local;
    // Lost and received together are what the peer sent: 2 lost and 98 received print as "2 of 100
    // frames".
    std::snprintf(buf, sizeof buf,
                  "jitter %d ms, loss %.1f%% (%llu of %llu frames the peer sent), delay %d ms, "
                  "dropped %d, out of order %d\n",
                  d.jitter, r.inbound.percent(), static_cast<unsigned long long>(r.inbound.lost()),
                  static_cast<unsigned long long>(r.inbound.lost() + r.inbound.received()), d.delay,
                  d.dropped, d.ooo);
    return label + buf;
}

// Adds one endpoint's keys to `out`.
void endpoint_json(const EndpointReport &r, Json &out) {
    // The role is left out when empty, and endpoint_from_json reads a missing one as empty.
    if (!r.role.empty())
        out["role"] = r.role;
    // One flag covers both directions, so the two counts are either both numbers or both null. The
    // reader relies on this and looks only at the sent one.
    auto datagrams = [&r](uint64_t n) { return r.datagrams_known ? Json(n) : Json(); };
    out["sent"] = Json{{"frames", r.frames_sent},
                       {"bytes", r.bytes_sent},
                       {"datagrams", datagrams(r.datagrams_sent)},
                       {"dtmf", r.dtmf_sent}};
    out["received"] = Json{{"frames", r.frames_received},
                           {"bytes", r.bytes_received},
                           {"datagrams", datagrams(r.datagrams_received)},
                           {"dtmf", r.dtmf_received}};
    // Without netstats the key is still there, as null, because the reader asks for it with at(),
    // which throws on a missing key. The same holds for "remote" before the peer has reported.
    if (r.have_netstats)
        out["netstats"] = Json{{"rtt", rtt_json(r)},
                               {"rtt_measured", r.pongs > 0},
                               {"local", inbound_json(r)},
                               {"remote", r.peer_reported() ? direction_json(r.remote) : Json()},
                               {"withheld_datagrams", r.withheld_datagrams}};
    else
        out["netstats"] = nullptr;
    Json events = Json::array();
    for (const EventSeen &e : r.events) {
        Json ev{{"at_s", round3(e.at_s)}, {"event", e.name}};
        if (!e.detail.empty())
            ev["detail"] = e.detail;
        events.push_back(std::move(ev));
    }
    out["events"] = std::move(events);
    // Voice events are only counted; the list above holds the others.
    out["voice_events"] = r.voice_events;
    out["connected"] = r.connected;
}

// -1 for a null (not measured), as the report keeps it.
int ms_or_unmeasured(const Json &v) {
    return v.is_null() ? -1 : v.get<int>();
}

DirectionStats direction_from_json(const Json &d) {
    // The values go in by position, so their order must match the fields of DirectionStats. Asking
    // for loss_percent with an integer default makes it an integer: the 1.234 of an inbound block
    // becomes 1. The exact inbound loss comes back through restore instead.
    return DirectionStats{d.at("jitter_ms").get<int32_t>(), d.value("loss_percent", 0),
                          d.value("loss_count", 0),         d.at("packets").get<int32_t>(),
                          d.at("delay_ms").get<int32_t>(),  d.at("dropped").get<int32_t>(),
                          d.at("ooo").get<int32_t>()};
}

// One endpoint's figures, each line saying whose and which way: "sent" and
// "received" count voice frames and their bytes, datagrams count every
// frame of any kind. An endpoint whose call never connected has only its
// datagrams and events to show.
std::string endpoint_text(const EndpointReport &r, const std::string &indent) {
    std::string out;
    if (!r.connected) {
        if (r.datagrams_known)
            out += indent + "datagrams sent " + std::to_string(r.datagrams_sent) + ", received " +
                   std::to_string(r.datagrams_received) + "\n";
    } else {
        // Goes round twice, first for what was sent and then for what was received, so both lines
        // have the same form.
        for (bool sent : {true, false}) {
            const uint64_t frames = sent ? r.frames_sent : r.frames_received;
            const uint64_t bytes = sent ? r.bytes_sent : r.bytes_received;
            out += indent + (sent ? "sent     " : "received ") + count_of(frames, "voice frame") +
                   ", " + count_of(bytes, "byte") + " of voice";
            if (r.datagrams_known)
                out += "; " + count_of(sent ? r.datagrams_sent : r.datagrams_received, "datagram") +
                       " in all";
            out += "\n";
        }
    }
    // Digits are shown whether or not the call connected.
    if (!r.dtmf_sent.empty() || !r.dtmf_received.empty())
        out += indent + "dtmf     sent '" + r.dtmf_sent + "', received '" + r.dtmf_received + "'\n";
    if (r.connected && r.have_netstats) {
        out += indent + "rtt      " + rtt_text(r) + "\n";
        out += inbound_text(indent, r);
        // Outbound: frames the peer received, as the peer reported them.
        if (r.peer_reported())
            out += direction_text(indent, "outbound (peer's report)  ", r.remote);
        else
            out += indent + "outbound (peer's report)   n/a (it comes with the peer's PONG)\n";
    }
    // Stands outside the connected block, so an endpoint whose call did not connect still tells of
    // datagrams held back.
    if (r.have_netstats && r.withheld_datagrams > 0)
        out += indent + "withheld " + count_of(r.withheld_datagrams, "datagram") +
               " (the caller had not yet proven its address)\n";
    if (!r.events.empty() || r.voice_events > 0) {
        // The voice count follows the summary after "; ", or stands alone when there were no other
        // events.
        out += indent + "events   " + events_summary(r.events);
        if (r.voice_events > 0)
            out +=
                std::string(r.events.empty() ? "" : "; ") + count_of(r.voice_events, "voice event");
        out += "\n";
    }
    return out;
}

} // namespace

// Three decimals are enough for milliseconds in a time given in seconds: 1.23456 becomes 1.235.
double round3(double v) {
    return std::round(v * 1000.0) / 1000.0;
}

// Only an s is added, so the noun must form its plural that way: "1 byte", "0 bytes", "2 bytes".
std::string count_of(uint64_t n, const std::string &noun) {
    return std::to_string(n) + " " + noun + (n == 1 ? "" : "s");
}

std::string events_summary(const std::vector<EventSeen> &events) {
    // A vector keeps the kinds in the order they first came, which a map would sort away. The
    // events A, B, A give "A x2, B".
    std::vector<std::pair<std::string, int>> kinds;
    for (const EventSeen &e : events) {
        auto it = std::find_if(kinds.begin(), kinds.end(),
                               [&e](const auto &k) { return k.first == e.name; });
        if (it == kinds.end())
            kinds.emplace_back(e.name, 1);
        else
            it->second++;
    }
    std::string out;
    for (const auto &[name, n] : kinds)
        out += (out.empty() ? "" : ", ") + name + (n > 1 ? " x" + std::to_string(n) : "");
    return out;
}

Json report_json(const CallReport &r) {
    Json out{{"command", r.command}, {"peer", r.peer}};
    if (!r.caller_number.empty() || !r.caller_name.empty())
        out["caller"] = Json{{"number", r.caller_number}, {"name", r.caller_name}};
    out["codec"] = r.codec;
    out["result"] = r.result;
    // The key is present on success too, as null, so a reader can test it without looking whether
    // it exists.
    out["error"] = r.error.empty() ? Json() : Json(r.error);
    out["exit_status"] = r.exit_status;
    out["duration_s"] = round3(r.duration_s);
    // Puts this process's own endpoint at the top level, beside the call's keys, while a far end
    // gets an object of its own.
    endpoint_json(r, out);
    for (const EndpointReport &far : r.far_ends) {
        Json f;
        endpoint_json(far, f);
        // The role is the key, so far ends need roles that differ from one another and from the
        // keys above; a repeated one replaces the earlier entry.
        out[far.role.empty() ? "far_end" : far.role] = std::move(f);
    }
    // Written last, so an extra value with the name of a key above takes its place.
    for (const auto &[key, value] : r.extra)
        out[key] = value;
    return out;
}

bool endpoint_from_json(const Json &j, EndpointReport &r) {
    // The fields are filled as they are read, so after false r may hold part of the new figures
    // and should not be used. A missing key or a wrong type throws and ends here; only a few, such
    // as role and connected, have a default.
    try {
        r.role = j.value("role", std::string());
        const Json &sent = j.at("sent"), &received = j.at("received");
        r.frames_sent = sent.at("frames").get<uint64_t>();
        r.bytes_sent = sent.at("bytes").get<uint64_t>();
        r.dtmf_sent = sent.at("dtmf").get<std::string>();
        r.frames_received = received.at("frames").get<uint64_t>();
        r.bytes_received = received.at("bytes").get<uint64_t>();
        r.dtmf_received = received.at("dtmf").get<std::string>();
        // A null count means unknown. The received count is then not read, and the numbers in r
        // stay as they were.
        r.datagrams_known = !sent.at("datagrams").is_null();
        if (r.datagrams_known) {
            r.datagrams_sent = sent.at("datagrams").get<uint64_t>();
            r.datagrams_received = received.at("datagrams").get<uint64_t>();
        }
        const Json &net = j.at("netstats");
        r.have_netstats = !net.is_null();
        if (r.have_netstats) {
            const Json &rtt = net.at("rtt"), &local = net.at("local");
            r.rtt_last_ms = ms_or_unmeasured(rtt.at("last_ms"));
            r.rtt_smoothed_ms = ms_or_unmeasured(rtt.at("smoothed_ms"));
            r.pongs = rtt.at("pongs").get<int>();
            r.lag_ms = ms_or_unmeasured(rtt.at("lag_ms"));
            r.lag_exchanges = rtt.at("lag_exchanges").get<int>();
            r.local = direction_from_json(local);
            // Loss is restored from its two counts, not from the rounded percentage, so the text
            // made from r shows the same frames as the sender's.
            r.inbound.restore(local.at("frames_received").get<uint64_t>(),
                              local.at("loss_count").get<uint64_t>());
            // A null leaves r.remote untouched, so r should be fresh when it is passed in.
            if (!net.at("remote").is_null())
                r.remote = direction_from_json(net.at("remote"));
            r.withheld_datagrams = net.at("withheld_datagrams").get<uint64_t>();
        }
        // Without this a report that is filled a second time would keep its earlier events in
        // front of the new ones.
        r.events.clear();
        for (const Json &e : j.at("events"))
            r.events.push_back(EventSeen{e.at("at_s").get<double>(),
                                         e.at("event").get<std::string>(),
                                         e.value("detail", std::string())});
        r.voice_events = j.at("voice_events").get<uint64_t>();
        r.connected = j.value("connected", false);
        return true;
    } catch (const Json::exception &) {
        return false;
    }
}

// An indent of -1 puts the whole report on one line, ended by the line feed, so a reader can take
// it line by line.
std::string to_json(const CallReport &r) {
    // Peer texts are not always UTF-8: bad bytes are replaced, not thrown.
    return report_json(r).dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
}

std::string to_text(const CallReport &r) {
    // The error itself went to standard error: the report names the result.
    std::string out = "iaxphone " + r.command + ": " + r.result + "\n";
    if (!r.peer.empty())
        out += "  peer     " + r.peer + "\n";
    // Number and name may hold control characters that would disturb the terminal, so both go
    // through printable. The name is quoted only when there is one.
    if (!r.caller_number.empty() || !r.caller_name.empty())
        out += "  caller   " + printable(r.caller_number.c_str()) +
               (r.caller_name.empty() ? "" : " \"" + printable(r.caller_name.c_str()) + "\"") +
               "\n";
    // A register run shows a codec only if a call connected; other commands show it whenever one
    // is set.
    if (!r.codec.empty() && (r.connected || r.command != "register"))
        out += "  codec    " + r.codec + "\n";
    if (r.connected) {
        char buf[64];
        std::snprintf(buf, sizeof buf, "  duration %.2f s from answer to hang-up\n", r.duration_s);
        out += buf;
    }
    // A run with a role gets a heading, and its figures are indented below it like those of the
    // far ends. Without one they line up with the peer and codec lines.
    if (r.role.empty()) {
        out += endpoint_text(r, "  ");
    } else {
        out += "  " + r.role + " (this process):\n" + endpoint_text(r, "    ");
    }
    for (const EndpointReport &far : r.far_ends)
        out += "  " + (far.role.empty() ? std::string("far end") : far.role) + ":\n" +
               endpoint_text(far, "    ");
    // A string is printed bare, without the quotes and escapes that dump would add; other values
    // appear as JSON.
    for (const auto &[key, value] : r.extra)
        out += "  " + key + ": " +
               (value.is_string() ? printable(value.get<std::string>().c_str())
                                  : value.dump(-1, ' ', false, Json::error_handler_t::replace)) +
               "\n";
    return out;
}

// Has no line end, since StatusLine draws it again in place. The round trip is n/a until the first
// PONG and the jitter until the first voice frame, and the padded time keeps the columns still up
// to 9999.9 s.
std::string status_line(double elapsed_s, const CallReport &r) {
    char buf[200];
    std::string rtt = r.pongs == 0 ? std::string("n/a") : std::to_string(r.rtt_last_ms) + " ms";
    std::string jitter =
        r.inbound.received() == 0 ? std::string("n/a") : std::to_string(r.local.jitter) + " ms";
    std::snprintf(buf, sizeof buf, "%6.1f s  sent %llu  recv %llu  rtt %s  jitter %s  loss %.1f%%",
                  elapsed_s, static_cast<unsigned long long>(r.frames_sent),
                  static_cast<unsigned long long>(r.frames_received), rtt.c_str(), jitter.c_str(),
                  r.inbound.percent());
    return buf;
}

namespace {
// The one status line shown now, if any: standard error has one place for it.
StatusLine *g_shown = nullptr;
} // namespace

// Stays silent unless standard error is a terminal, so a log file gets no escape codes.
StatusLine::StatusLine(bool enabled) : tty_(enabled && isatty(STDERR_FILENO) == 1) {}

// Clearing also takes this object out of g_shown, which would otherwise point at a destroyed line.
StatusLine::~StatusLine() {
    clear();
}

void StatusLine::update(const std::string &text) {
    if (!tty_)
        return;
    // The other line is cleared through its own method so that its shown_ goes false as well;
    // otherwise it would later erase a line that is no longer its own.
    if (g_shown && g_shown != this)
        g_shown->clear();
    // The carriage return goes back to the start of the line, and the escape code after the text
    // erases what is left of a longer earlier one. There is no line end, so the next update lands
    // in the same place.
    std::fprintf(stderr, "\r%s\033[K", text.c_str());
    std::fflush(stderr);
    shown_ = true;
    g_shown = this;
}

void StatusLine::clear() {
    // Done before the early return, so that g_shown is let go even if nothing is on the screen.
    if (g_shown == this)
        g_shown = nullptr;
    if (!tty_ || !shown_)
        return;
    std::fprintf(stderr, "\r\033[K");
    std::fflush(stderr);
    // A second clear then prints nothing, so text written since the first one is left alone.
    shown_ = false;
}

void clear_status_line() {
    if (g_shown)
        g_shown->clear();
}

// Adds the program's name and the line end, so text should be one line without its own.
void say(const std::string &text) {
    clear_status_line();
    std::fprintf(stderr, "iaxphone: %s\n", text.c_str());
    std::fflush(stderr);
}

// Standard output often shares the terminal with the status line on standard error, so that line
// has to go first. The text brings its own line end; the flush keeps its place among the messages
// on standard error.
void print_out(const std::string &text) {
    clear_status_line();
    std::fputs(text.c_str(), stdout);
    std::fflush(stdout);
}

// A null pointer gives an empty string. Control characters, line feed and escape among them,
// become question marks, while bytes from 0x80 up stay, so UTF-8 text comes through whole.
std::string printable(const char *text) {
    std::string out = text ? text : "";
    for (char &c : out)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
            c = '?';
    return out;
}

// Gives the position of the @ that ends the user part, or npos when there is none. An @ counts
// only before the first slash: "user@host/100" gives 4, "host/a@b" gives npos. With no slash, find
// returns npos, the largest value, so an @ anywhere counts.
size_t dial_user_end(const std::string &dial) {
    size_t at = dial.find('@');
    return at < dial.find('/') ? at : std::string::npos;
}

// "user:secret@host/100" becomes "user:***@host/100". The fixed three stars do not tell the
// secret's length.
std::string mask_secret(const std::string &dial) {
    size_t at = dial_user_end(dial);
    if (at == std::string::npos)
        return dial;
    size_t colon = dial.find(':');
    // A colon after the @ belongs to the host, as the port in "user@host:4569/100", so there is no
    // secret to hide and the string is returned as it is.
    if (colon == std::string::npos || colon > at)
        return dial;
    return dial.substr(0, colon + 1) + "***" + dial.substr(at);
}

} // namespace iaxphone
