/*
 * Drives a jitter buffer on a simulated millisecond clock and records what it decides. The
 * buffer's output hooks append formatted lines to one shared capture, and the debug lines of a
 * single character form the playout trace. Each get notes the capture's length first, so its
 * outcome holds just the letters that call produced. Setup clears the capture before a new buffer
 * exists, so traces don't leak between tests.
 */
#include "fixture.h"

#include "jitter/hooks.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>

namespace jbtest {
namespace {

std::string format(const char *fmt, va_list ap) {
    // Longer messages are cut to 511 characters.
    char line[512];
    std::vsnprintf(line, sizeof line, fmt, ap);
    return line;
}

// One capturing hook per list of lines.
template <std::vector<std::string> Captured::*Lines>
void capture(const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    (captured().*Lines).push_back(format(fmt, ap));
    va_end(ap);
}

// The one-letter playout traces among the debug lines from index `from` on.
std::string letters_since(size_t from) {
    const std::vector<std::string> &debug = captured().debug;
    std::string s;
    for (size_t i = from; i < debug.size(); ++i)
        if (debug[i].size() == 1)
            s += debug[i];
    return s;
}

} // namespace

Captured &captured() {
    static Captured c;
    return c;
}

std::string trace_text() {
    return letters_since(0);
}

void JitterTest::SetUp() {
    jb::reset_hooks();
    captured() = Captured{};
    jb_setoutput(capture<&Captured::errors>, capture<&Captured::warnings>,
                 capture<&Captured::debug>);
    jb = jb_new();
    ASSERT_NE(jb, nullptr);
    configure(0, 1000, 0);
}

void JitterTest::TearDown() {
    jb_frame f;
    while (jb_getall(jb, &f) == JB_RESULT_OK) {
    }
    jb_destroy(jb);
    // Comes last, so messages logged while draining and destroying still reach the capture.
    jb::reset_hooks();
}

void JitterTest::configure(int64_t jitter_cap, int64_t resync_limit, int64_t max_interp_run,
                           int64_t target_extra) {
    const jb_conf c{jitter_cap, resync_limit, max_interp_run, target_extra};
    ASSERT_EQ(jb_setconf(jb, &c), 0);
}

int JitterTest::put_voice(int64_t ts, int64_t now, int64_t length_ms) {
    // The added 1 keeps the token for timestamp 0 from being zero.
    return jb_put(jb, token(static_cast<uintptr_t>(ts) + 1), JB_FRAME_VOICE, length_ms, ts, now);
}

Outcome JitterTest::get(int64_t now, int64_t interp_ms) {
    const size_t before = captured().debug.size();
    jb_frame f{};
    // A marker that shows up in the outcome if jb_get leaves the timestamp unwritten.
    f.ts = -12345;
    const int result = jb_get(jb, &f, now, interp_ms);
    return Outcome{now, result, f.ts, f.data, letters_since(before)};
}

jb_info JitterTest::info() {
    jb_info i{};
    EXPECT_EQ(jb_getinfo(jb, &i), 0);
    return i;
}

// Arrivals must be sorted by `at`, as the put loop stops at the first one not yet due. Tokens are
// positions counted from 1. Frames due in a millisecond are put before any get.
std::vector<Outcome> JitterTest::run(const std::vector<Arrival> &arrivals, int64_t from,
                                     int64_t until) {
    std::vector<Outcome> out;
    size_t next = 0;
    for (int64_t now = from; now <= until; ++now) {
        for (; next < arrivals.size() && arrivals[next].at <= now; ++next) {
            const Arrival &a = arrivals[next];
            jb_put(jb, token(next + 1), a.type, a.length_ms, a.ts, now);
        }
        // Bounded like any event loop pass; NOFRAME means wait for the clock.
        for (int i = 0; i < 16 && jb_next(jb) <= now; ++i) {
            out.push_back(get(now));
            if (out.back().result == JB_RESULT_NOFRAME)
                break;
        }
    }
    return out;
}

// For example, stream(1000, 3, 10) gives timestamps 1000, 1020 and 1040, arriving at 1010, 1030
// and 1050.
std::vector<Arrival> JitterTest::stream(int64_t first_ts, int count, int64_t delay) {
    std::vector<Arrival> v;
    for (int i = 0; i < count; ++i) {
        const int64_t ts = first_ts + 20 * i;
        v.push_back({ts, ts + delay});
    }
    return v;
}

} // namespace jbtest
