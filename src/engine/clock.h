// The one place the engine reads the time of day. Entry points read it once
// and pass `now` down; tests install a manual clock and step it.
#pragma once
#include <sys/time.h>

namespace iax {

using clock_source = void (*)(struct timeval *out);

namespace detail {
extern clock_source g_clock_source; // set through clock_install only
}

// The current time of day through the installed source (gettimeofday by
// default). Inline: every frame reads it.
inline struct timeval clock_now() {
    struct timeval tv {};
    detail::g_clock_source(&tv);
    return tv;
}

// Installs a clock source; nullptr restores gettimeofday.
void clock_install(clock_source source);

// Whole milliseconds from `from` to `to` (negative when `to` is earlier).
inline long long clock_ms_between(const struct timeval &from, const struct timeval &to) {
    return (static_cast<long long>(to.tv_sec) - from.tv_sec) * 1000LL +
           (static_cast<long long>(to.tv_usec) - from.tv_usec) / 1000LL;
}

// True for a session clock that has not started yet (the all-zero time).
inline bool clock_unset(const struct timeval &tv) {
    return tv.tv_sec == 0 && tv.tv_usec == 0;
}

} // namespace iax
