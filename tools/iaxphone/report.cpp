/*
 * Turns the figures of a run into a JSON object, an indented text report or a one-line status.
 * Both reports follow the same path: fields of the whole run, this process's endpoint, the far
 * ends, then the extra pairs. A CallReport is passed on as its EndpointReport base, so both ends
 * of a call share one set of helpers. Figures not measured yet arrive as -1 or as a zero count,
 * and leave as null in JSON and as words or a dash in text. Report functions change nothing they
 * are given; only StatusLine keeps state, to know whether a line must be wiped.
 */
#include "report.h"

#include <unistd.h>

#include <cmath>
#include <cstdio>

namespace iaxphone {
namespace {

// Used for the peer's report only; the local direction goes through inbound_json, which takes its
// loss from another source.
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
    // snprintf cuts a longer line instead of overrunning. Seven ints of at most 11 characters, the
    // fixed words and the short indents and label used here stay below the limit.
    char buf[256];
    std::snprintf(buf, sizeof buf,
                  "%s%s jitter %d ms, loss %d%% (%d frames), packets %d, delay %d ms, "
                  "dropped %d, out of order %d\n",
                  indent.c_str(), label, d.jitter, d.loss_percent, d.loss_count, d.packets, d.delay,
                  d.dropped, d.ooo);
    return buf;
}

// A default-built Json is null, so -1 becomes null while 0 stays the number 0: a round trip below
// one millisecond is not mistaken for a missing one.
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
    // Two sources meet here: the loss figures and frames_received come from r.inbound, the other
    // five from r.local. The loss fields of r.local are left out, and "packets" need not equal
    // "frames_received".
    const DirectionStats &d = r.local;
    return Json{{"jitter_ms", d.jitter},          {"loss_percent", round3(r.inbound.percent())},
                {"loss_count", r.inbound.lost()}, {"frames_received", r.inbound.received()},
                {"packets", d.packets},           {"delay_ms", d.delay},
                {"dropped", d.dropped},           {"ooo", d.ooo}};
}

std::string rtt_text(const EndpointReport &r) {
    std::string out = r.pongs == 0 ? std::string("none measured yet (no PONG came back)")
                                   : "last " + std::to_string(r.rtt_last_ms) + " ms, smoothed " +
                                         std::to_string(r.rtt_smoothed_ms) + " ms (PING/PONG, " +
                                         std::to_string(r.pongs) + " PONGs)";
    // Tested apart from the PONGs, as either exchange can complete without the other: the text may
    // say that no PONG came back and still give a lag.
    if (r.lag_exchanges > 0)
        out += "; lag " + std::to_string(r.lag_ms) +
               " ms (LAGRQ/LAGRP, with the peer's jitter buffer)";
    return out;
}

std::string inbound_text(const std::string &indent, const EndpointReport &r) {
    char buf[256];
    const DirectionStats &d = r.local;
    // The total is lost plus received: 3 lost and 297 received print as "3 of 300 frames". The
    // casts match %llu on platforms where uint64_t is unsigned long.
    std::snprintf(buf, sizeof buf,
                  "%sinbound  (measured here)   jitter %d ms, loss %.1f%% (%llu of %llu frames the "
                  "peer sent), delay %d ms, dropped %d, out of order %d\n",
                  indent.c_str(), d.jitter, r.inbound.percent(),
                  static_cast<unsigned long long>(r.inbound.lost()),
                  static_cast<unsigned long long>(r.inbound.lost() + r.inbound.received()), d.delay,
                  d.dropped, d.ooo);
    return buf;
}

// Adds one endpoint's keys to `out`.
void endpoint_json(const EndpointReport &r, Json &out) {
    if (!r.role.empty())
        out["role"] = r.role;
    // With other calls in the process the datagram counts cannot be pinned to this one, so both
    // become null rather than a misleading number.
    auto datagrams = [&r](uint64_t n) { return r.datagrams_known ? Json(n) : Json(); };
    out["sent"] = Json{{"frames", r.frames_sent},
                       {"bytes", r.bytes_sent},
                       {"datagrams", datagrams(r.datagrams_sent)},
                       {"dtmf", r.dtmf_sent}};
    out["received"] = Json{{"frames", r.frames_received},
                           {"bytes", r.bytes_received},
                           {"datagrams", datagrams(r.datagrams_received)},
                           {"dtmf", r.dtmf_received}};
    // Null appears at two levels: the whole of "netstats" when no statistics were taken, and
    // "remote" alone while the peer has not reported. Neither case shows up as zeros.
    if (r.have_netstats)
        out["netstats"] = Json{{"rtt", rtt_json(r)},
                               {"rtt_measured", r.pongs > 0},
                               {"local", inbound_json(r)},
                               {"remote", r.peer_reported() ? direction_json(r.remote) : Json()}};
    else
        out["netstats"] = nullptr;
    // Made an array explicitly, so a run without events gives [] and not null.
    Json events = Json::array();
    for (const EventSeen &e : r.events) {
        Json ev{{"at_s", round3(e.at_s)}, {"event", e.name}};
        if (!e.detail.empty())
            ev["detail"] = e.detail;
        events.push_back(std::move(ev));
    }
    out["events"] = std::move(events);
    out["voice_events"] = r.voice_events;
}

// One endpoint's figures, each line saying whose and which way: "sent" and
// "received" count voice frames and their bytes, datagrams count every
// frame of any kind.
std::string endpoint_text(const EndpointReport &r, const std::string &indent) {
    std::string out;
    // One pass per direction; "sent" is padded to the width of "received" so that the counts line
    // up.
    for (bool sent : {true, false}) {
        char buf[160];
        std::snprintf(buf, sizeof buf, "%s%s %llu voice frames, %llu bytes of voice",
                      indent.c_str(), sent ? "sent    " : "received",
                      static_cast<unsigned long long>(sent ? r.frames_sent : r.frames_received),
                      static_cast<unsigned long long>(sent ? r.bytes_sent : r.bytes_received));
        out += buf;
        if (r.datagrams_known)
            out += "; " + std::to_string(sent ? r.datagrams_sent : r.datagrams_received) +
                   " datagrams in all";
        out += "\n";
    }
    // Left out only when both directions are empty; if one side has digits, the other shows as ''.
    if (!r.dtmf_sent.empty() || !r.dtmf_received.empty())
        out += indent + "dtmf     sent '" + r.dtmf_sent + "', received '" + r.dtmf_received + "'\n";
    if (r.have_netstats) {
        out += indent + "rtt      " + rtt_text(r) + "\n";
        out += inbound_text(indent, r);
        // Outbound: frames the peer received, as the peer reported them.
        if (r.peer_reported())
            out += direction_text(indent, "outbound (peer's report)  ", r.remote);
        else
            out += indent + "outbound (peer's report)   none yet (it comes with the peer's PONG)\n";
    }
    // Only names are listed here; the times and details of events are given in the JSON form.
    out += indent + "events  ";
    for (const EventSeen &e : r.events)
        out += " " + e.name;
    out += "; " + std::to_string(r.voice_events) + " voice events\n";
    return out;
}

} // namespace

// Halves round away from zero: 1.23456 becomes 1234.56, then 1235, then 1.235. Percentages pass
// through here too.
double round3(double v) {
    return std::round(v * 1000.0) / 1000.0;
}

Json report_json(const CallReport &r) {
    // The Json type keeps insertion order, so the order of the statements below is the order of
    // keys in the output.
    Json out{{"command", r.command}, {"peer", r.peer}};
    if (!r.caller_number.empty() || !r.caller_name.empty())
        out["caller"] = Json{{"number", r.caller_number}, {"name", r.caller_name}};
    out["codec"] = r.codec;
    out["result"] = r.result;
    out["error"] = r.error.empty() ? Json() : Json(r.error);
    out["exit_status"] = r.exit_status;
    out["duration_s"] = round3(r.duration_s);
    // This endpoint's keys go to the top level, beside "command" and "result"; those of a far end
    // are nested under its role.
    endpoint_json(r, out);
    for (const EndpointReport &far : r.far_ends) {
        Json f;
        endpoint_json(far, f);
        // The role serves as the key, so far ends in one report need distinct roles: a repeated
        // one replaces the earlier entry.
        out[far.role.empty() ? "far_end" : far.role] = std::move(f);
    }
    // Assigned last, so an extra pair with the name of a key already written replaces its value.
    for (const auto &[key, value] : r.extra)
        out[key] = value;
    return out;
}

std::string to_json(const CallReport &r) {
    // Peer texts are not always UTF-8: bad bytes are replaced, not thrown.
    return report_json(r).dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
}

std::string to_text(const CallReport &r) {
    std::string out = "iaxphone " + r.command + ": " + r.result;
    if (!r.error.empty())
        out += " (" + r.error + ")";
    out += "\n";
    if (!r.peer.empty())
        out += "  peer     " + r.peer + "\n";
    // The caller's number and name come from the network, so they pass through printable. The JSON
    // form needs no such step, as dump escapes control characters.
    if (!r.caller_number.empty() || !r.caller_name.empty())
        out += "  caller   " + printable(r.caller_number.c_str()) +
               (r.caller_name.empty() ? "" : " \"" + printable(r.caller_name.c_str()) + "\"") +
               "\n";
    if (!r.codec.empty())
        out += "  codec    " + r.codec + "\n";
    char buf[64];
    std::snprintf(buf, sizeof buf, "  duration %.2f s from answer to hang-up\n", r.duration_s);
    out += buf;
    // A report with a role covers both ends, so the figures get a heading and a deeper indent to
    // tell them from the far end's.
    if (r.role.empty()) {
        out += endpoint_text(r, "  ");
    } else {
        out += "  " + r.role + " (this process):\n" + endpoint_text(r, "    ");
    }
    for (const EndpointReport &far : r.far_ends)
        out += "  " + (far.role.empty() ? std::string("far end") : far.role) + ":\n" +
               endpoint_text(far, "    ");
    // Strings are printed bare, since dump would put them in quotes; numbers, arrays and objects
    // appear as compact JSON.
    for (const auto &[key, value] : r.extra)
        out += "  " + key + ": " +
               (value.is_string() ? printable(value.get<std::string>().c_str())
                                  : value.dump(-1, ' ', false, Json::error_handler_t::replace)) +
               "\n";
    return out;
}

std::string status_line(double elapsed_s, const CallReport &r) {
    char buf[200];
    // Held as text so that a dash can stand in until the first PONG.
    std::string rtt = r.pongs == 0 ? std::string("-") : std::to_string(r.rtt_last_ms);
    std::snprintf(buf, sizeof buf,
                  "%6.1f s  sent %llu  recv %llu  rtt %s ms  jitter %d ms  loss %.1f%%", elapsed_s,
                  static_cast<unsigned long long>(r.frames_sent),
                  static_cast<unsigned long long>(r.frames_received), rtt.c_str(), r.local.jitter,
                  r.inbound.percent());
    return buf;
}

// Decided once, here. When standard error is redirected, both methods return at once and no escape
// sequences reach the file.
StatusLine::StatusLine(bool enabled) : tty_(enabled && isatty(STDERR_FILENO) == 1) {}

void StatusLine::update(const std::string &text) {
    if (!tty_)
        return;
    // The carriage return goes back to the first column and ESC[K erases from the end of the new
    // text, so a shorter line leaves no tail of a longer one. Without a newline the flush is
    // needed for the text to appear at once.
    std::fprintf(stderr, "\r%s\033[K", text.c_str());
    std::fflush(stderr);
    shown_ = true;
}

void StatusLine::clear() {
    // Prints nothing unless a line is showing, so it can be called before any ordinary output, and
    // more than once.
    if (!tty_ || !shown_)
        return;
    std::fprintf(stderr, "\r\033[K");
    std::fflush(stderr);
    shown_ = false;
}

// Null gives an empty string. The cast matters where char is signed: bytes from 0x80 up would be
// negative, fall below 0x20, and turn UTF-8 letters into '?'. Newlines and tabs are replaced as
// well.
std::string printable(const char *text) {
    std::string out = text ? text : "";
    for (char &c : out)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
            c = '?';
    return out;
}

// In "bob:pw@host/ext" the '@' at 6 comes before the '/' at 11, so the result is 6; in "host/a@b"
// it comes after, giving npos. A missing '/' is npos, the largest size_t, so any '@' passes; a
// missing '@' is never less than anything.
size_t dial_user_end(const std::string &dial) {
    size_t at = dial.find('@');
    return at < dial.find('/') ? at : std::string::npos;
}

std::string mask_secret(const std::string &dial) {
    size_t at = dial_user_end(dial);
    if (at == std::string::npos)
        return dial;
    // Only a colon before the '@' starts a secret; in "bob@host:4569" it belongs to the port and
    // the string is returned unchanged. "bob:pw@host" becomes "bob:***@host", whatever the
    // secret's length.
    size_t colon = dial.find(':');
    if (colon == std::string::npos || colon > at)
        return dial;
    return dial.substr(0, colon + 1) + "***" + dial.substr(at);
}

} // namespace iaxphone
