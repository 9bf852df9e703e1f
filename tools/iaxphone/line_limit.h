// A cap on how many lines a second reach a stream that outside input can
// fill (the wire code's warnings about malformed datagrams, which anyone may
// send): a flood of datagrams must not become a flood of lines.
#pragma once

#include <cstdint>
#include <string>

namespace iaxphone {

class LineLimit {
  public:
    explicit LineLimit(int per_second) : per_second_(per_second) {}

    // What to write for `line` at `now_ms`: the line itself, preceded after
    // a burst by a note of how many were held back; empty to hold it back.
    std::string admit(const std::string &line, int64_t now_ms) {
        if (lines_ == 0 || now_ms - window_start_ms_ >= 1000 || now_ms < window_start_ms_) {
            window_start_ms_ = now_ms;
            lines_ = 0;
        }
        if (lines_ >= per_second_) {
            ++held_back_;
            return {};
        }
        ++lines_;
        std::string out;
        if (held_back_ > 0)
            out = "iaxphone: " + std::to_string(held_back_) + " more warnings held back\n";
        held_back_ = 0;
        return out + line;
    }

  private:
    int per_second_;
    int lines_ = 0;
    long long held_back_ = 0;
    int64_t window_start_ms_ = 0;
};

} // namespace iaxphone
