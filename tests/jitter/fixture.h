// A configured jitter buffer with captured output hooks, and a small event
// loop that streams frames through it the way the library's loop does.
#pragma once
#include "iaxkit/jitter.h"
#include "jitter/buffer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace jbtest {

// Lines given to each hook since the fixture started.
struct Captured {
    std::vector<std::string> errors;
    std::vector<std::string> warnings;
    std::vector<std::string> debug;
};
Captured &captured();

// The debug lines joined, handy for one-letter traces ("VvvL").
std::string trace_text();

// Arbitrary distinct data pointers; the buffer never dereferences them.
inline void *token(uintptr_t n) {
    return reinterpret_cast<void *>(n);
}

struct Arrival {
    int64_t ts;
    int64_t at; // arrival time
    int32_t type = JB_FRAME_VOICE;
    int64_t length_ms = 20;
};

// What one jb_get call returned.
struct Outcome {
    int64_t now;
    int result;
    int64_t ts; // of the frame, for results 0 and 4
    void *data; // likewise
    std::string trace;
};

class JitterTest : public ::testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override;

    // Reconfigures the buffer (target_extra -1 means the default 40).
    void configure(int64_t jitter_cap, int64_t resync_limit, int64_t max_interp_run,
                   int64_t target_extra = -1);

    int put_voice(int64_t ts, int64_t now, int64_t length_ms = 20);
    Outcome get(int64_t now, int64_t interp_ms = 20);
    jb_info info();

    // Polls the buffer every millisecond from `from` to `until`, putting each
    // arrival in at its time and calling jb_get whenever jb_next is due.
    // Arrivals must be sorted by arrival time. Data pointers are 1 + index.
    std::vector<Outcome> run(const std::vector<Arrival> &arrivals, int64_t from, int64_t until);

    // A steady stream of 20 ms voice frames: ts first, first + 20, ...
    // each arriving `delay` ms after its timestamp.
    static std::vector<Arrival> stream(int64_t first_ts, int count, int64_t delay);

    jb_buffer *jb = nullptr;
};

} // namespace jbtest
