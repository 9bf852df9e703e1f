// What a call did, kept up to date while it runs: the status line on a
// terminal, and the final report as text or JSON.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace iaxphone {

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

struct CallReport {
    std::string command;
    std::string peer; // dial string (secret masked), server or address
    std::string codec;
    std::string result; // "completed", "rejected", ...
    std::string error;  // empty on success
    int exit_status = 0;
    double duration_s = 0; // from answer to hang-up
    uint64_t frames_sent = 0, frames_received = 0, bytes_sent = 0, bytes_received = 0;
    uint64_t datagrams_sent = 0, datagrams_received = 0;
    std::string dtmf_sent, dtmf_received;
    bool have_netstats = false;
    int rtt_ms = 0;
    DirectionStats local, remote;
    std::vector<EventSeen> events;
    uint64_t voice_events = 0, null_events = 0;
    // Extra lines for the text form and key/value pairs for JSON (each value
    // already JSON-encoded).
    std::vector<std::pair<std::string, std::string>> extra;
};

std::string json_string(const std::string &s);
std::string to_json(const CallReport &r);
std::string to_text(const CallReport &r);

// The one-line status, without line control characters.
std::string status_line(double elapsed_s, const CallReport &r);

// Keeps one line up to date in place on standard error, only when it is a
// terminal.
class StatusLine {
  public:
    StatusLine();
    void update(const std::string &text);
    void clear();

  private:
    bool tty_;
    bool shown_ = false;
};

// Replaces the secret of a dial string ([user[:secret]@]host...) with "***".
std::string mask_secret(const std::string &dial);

} // namespace iaxphone
