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

// Milliseconds to wait from `now` for `due`: 0 once it is due (`due` not
// after `now`), otherwise the microseconds left rounded up, so that a wait
// of that many milliseconds never ends before it is due and never more than
// a millisecond after (rounding down would answer 0 for a deadline 0.3 ms
// away, and a caller waiting that long would spin). Capped at 999999999.
inline int clock_ms_until(const struct timeval &now, const struct timeval &due) {
    const long long us = (static_cast<long long>(due.tv_sec) - now.tv_sec) * 1000000LL +
                         (static_cast<long long>(due.tv_usec) - now.tv_usec);
    if (us <= 0)
        return 0;
    constexpr long long kMaxMs = 999999999;
    return us >= kMaxMs * 1000 ? static_cast<int>(kMaxMs) : static_cast<int>((us + 999) / 1000);
}

// True for a session clock that has not started yet (the all-zero time).
inline bool clock_unset(const struct timeval &tv) {
    return tv.tv_sec == 0 && tv.tv_usec == 0;
}

} // namespace iax
