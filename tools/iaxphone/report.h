// What a call did, kept up to date while it runs: the status line on a
// terminal, and the final report as text or JSON.
#pragma once

#include "call_stats.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace iaxphone {

// Reports keep their keys in the order they are written.
using Json = nlohmann::ordered_json;

// One direction of iax_get_netstats, copied so the report outlives the session.
struct DirectionStats {
    int32_t jitter = 0, loss_percent = 0, loss_count = 0, packets = 0, delay = 0, dropped = 0,
            ooo = 0;
};

struct EventSeen {
    double at_s; // seconds since the start of the run
    std::string name;
    std::string detail;
};

// One sample of a call's timeline, for --plot.
struct TimelineSample {
    double at_s; // since the start of the run
    int delay_ms, jitter_ms;
    int rtt_last_ms;     // -1: no PONG yet
    int rtt_smoothed_ms; // -1: no PONG yet
    int lag_ms;          // -1: no LAGRP yet
};

// Frames found missing at one moment of a call.
struct LossMark {
    double at_s;
    int frames;
};

// What one endpoint of a call did, from its own side: "sent" is what it sent,
// "received" what reached it, and the network statistics are those of its
// own session.
struct EndpointReport {
    std::string role; // "caller" or "answerer" when a report covers both ends
    uint64_t frames_sent = 0, frames_received = 0, bytes_sent = 0, bytes_received = 0;
    uint64_t datagrams_sent = 0, datagrams_received = 0;
    std::string dtmf_sent, dtmf_received;
    bool datagrams_known = true; // false when the process held other calls too
    bool have_netstats = false;
    // Round trip, as the library measures it. Each PONG moves the library's
    // smoothed estimate (which starts at 100 ms, not at a measurement) by a
    // third of the way to that PONG's round trip; the trip itself is taken
    // back out of that step (to within 2 ms), and smoothed the same way from
    // the first PONG on. The lag is the latest LAGRQ/LAGRP exchange, which
    // includes the time the request waited in the peer's jitter buffer.
    int rtt_ms = 0;       // the library's estimate, as iax_get_netstats gives it
    int rtt_last_ms = -1; // -1: no PONG yet
    int rtt_smoothed_ms = -1;
    int pongs = 0;
    int lag_ms = -1; // -1: no LAGRP yet
    int lag_exchanges = 0;
    DirectionStats local, remote; // frames this end received / the peer received
    // Datagrams the library did not send to a caller that had not yet
    // proven its address (iax_get_amplification_stats).
    uint64_t withheld_datagrams = 0;
    InboundLoss inbound;                  // loss over what the peer sent, measured here
    std::vector<TimelineSample> timeline; // kept only for --plot
    std::vector<LossMark> losses;
    std::vector<EventSeen> events;
    uint64_t voice_events = 0;
    // The call was answered: voice, round trips and loss mean something.
    // Registrations and calls that never connected are reported without them.
    bool connected = false;

    // The peer's receiver report comes with its PONG; until then the library
    // holds zeros (a real report counts at least one packet).
    bool peer_reported() const { return have_netstats && remote.packets > 0; }
};

// The report of one run: this process's endpoint, plus the far end's own
// figures when the run holds both ends of the call (the demo).
struct CallReport : EndpointReport {
    std::string command;
    std::string peer;                       // dial string (secret masked), server or address
    std::string caller_number, caller_name; // as the caller sent them (answer)
    std::string codec;
    std::string result; // "completed", "rejected", ...
    std::string error;  // empty on success
    int exit_status = 0;
    double duration_s = 0; // from answer to hang-up
    std::vector<EndpointReport> far_ends;
    // Extra lines for the text form and key/value pairs for JSON.
    std::vector<std::pair<std::string, Json>> extra;
};

// Seconds and ratios are given to the millisecond (three decimals).
double round3(double v);

// "1 call", "2 calls": the count and the noun, plural when it is not 1.
std::string count_of(uint64_t n, const std::string &noun);

// The events seen, one entry a kind in the order each first came, with its
// count when it came more than once: "NEW, PONG x3, HANGUP".
std::string events_summary(const std::vector<EventSeen> &events);

Json report_json(const CallReport &r);
// The inverse of report_json for one endpoint's keys: what the demo's
// answering process hands its parent. False (with r as far as it got) when
// a key is missing or of the wrong type.
bool endpoint_from_json(const Json &j, EndpointReport &r);
// report_json as one line, with a line end.
std::string to_json(const CallReport &r);
std::string to_text(const CallReport &r);

// The one-line status, without line control characters.
std::string status_line(double elapsed_s, const CallReport &r);

// Keeps one line up to date in place on standard error, only when it is a
// terminal. Every other line iaxphone writes goes through say() or
// print_out(), which clear it first, so nothing is ever appended to it.
class StatusLine {
  public:
    // Shown only when enabled and standard error is a terminal.
    explicit StatusLine(bool enabled = true);
    ~StatusLine();
    StatusLine(const StatusLine &) = delete;
    StatusLine &operator=(const StatusLine &) = delete;
    void update(const std::string &text);
    void clear();

  private:
    bool tty_;
    bool shown_ = false;
};

// Writes "iaxphone: TEXT" as one line on standard error, after clearing the
// status line.
void say(const std::string &text);
// Writes text to standard output (and flushes it), after clearing the
// status line.
void print_out(const std::string &text);
// Clears the status line, if one is shown, before other output.
void clear_status_line();

// Network text made safe for a terminal: control characters (a peer could
// send escape sequences) become '?'.
std::string printable(const char *text);

// Where the [user[:secret]@] part of a dial string ([user[:secret]@]host...)
// ends: the position of its '@' (one before any '/'), else npos.
size_t dial_user_end(const std::string &dial);

// Replaces the secret of a dial string with "***".
std::string mask_secret(const std::string &dial);

} // namespace iaxphone
