/*
 * Writes debug lines to the installed sink or to stderr, and nothing while the state's debug flag
 * is off. The peercallno warning takes the same path after a one-second window, kept in the
 * library state, has limited it.
 */
#include "engine/log.h"

#include <cstdarg>
#include <cstdio>

#include "engine/clock.h"
#include "engine/state.h"

namespace iax {

namespace {
log_sink g_log_sink = nullptr;
} // namespace

void log_install(log_sink sink) {
    g_log_sink = sink;
}

void iax_log(const char *source, int line, const char *function, const char *fmt, ...) {
    if (!state().debug)
        return;
    va_list ap;
    va_start(ap, fmt);
    if (g_log_sink) {
        char text[kLogLineMax];
        int n = std::snprintf(text, sizeof text, "%s line %d in %s: ", source, line, function);
        if (n < 0)
            n = 0;
        // snprintf returns the length the prefix needed, so at 1024 or more the buffer is already
        // full and the size left would wrap round.
        if (static_cast<size_t>(n) < sizeof text)
            std::vsnprintf(text + n, sizeof text - static_cast<size_t>(n), fmt, ap);
        g_log_sink(text);
    } else {
        std::fprintf(stderr, "%s line %d in %s: ", source, line, function);
        std::vfprintf(stderr, fmt, ap);
    }
    va_end(ap);
}

void warn_peercallno_mismatch(int peercallno, int srccallno, int dcallno) {
    library_state &st = state();
    if (!st.debug)
        return;
    warning_limit &lim = st.mismatch_warnings;
    const struct timeval now = clock_now();
    const long long now_ms = static_cast<long long>(now.tv_sec) * 1000 + now.tv_usec / 1000;
    // A clock set back also opens a window, or warnings could stay muted until it caught up. From
    // 5000, 5999 is still inside and 6000 starts anew.
    if (lim.lines == 0 || now_ms - lim.window_start_ms >= 1000 || now_ms < lim.window_start_ms) {
        lim.window_start_ms = now_ms;
        lim.lines = 0;
    }
    if (lim.lines >= kWarningsPerSecond) {
        ++lim.held_back;
        return;
    }
    ++lim.lines;
    // The count outlives the window that built it, so the next window's first warning reports it.
    if (lim.held_back > 0) {
        IAX_LOG("iax_find_session", "WARNING: %d more peercallno warnings held back\n",
                lim.held_back);
        lim.held_back = 0;
    }
    IAX_LOG("iax_find_session",
            "WARNING: peercallno does not match callno, peercallno => %d, callno => %d, "
            "dcallno => %d\n",
            peercallno, srccallno, dcallno);
}

} // namespace iax
