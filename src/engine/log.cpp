#include "engine/log.h"

#include <cstdarg>
#include <cstdio>

#include "engine/clock.h"
#include "engine/state.h"

namespace iax {

void iax_log(const char *source, int line, const char *function, const char *fmt, ...) {
    if (!state().debug)
        return;
    std::fprintf(stderr, "%s line %d in %s: ", source, line, function);
    va_list ap;
    va_start(ap, fmt);
    std::vfprintf(stderr, fmt, ap);
    va_end(ap);
}

void warn_peercallno_mismatch(int peercallno, int srccallno, int dcallno) {
    library_state &st = state();
    if (!st.debug)
        return;
    warning_limit &lim = st.mismatch_warnings;
    const struct timeval now = clock_now();
    const long long now_ms = static_cast<long long>(now.tv_sec) * 1000 + now.tv_usec / 1000;
    if (lim.lines == 0 || now_ms - lim.window_start_ms >= 1000 || now_ms < lim.window_start_ms) {
        lim.window_start_ms = now_ms;
        lim.lines = 0;
    }
    if (lim.lines >= kWarningsPerSecond) {
        ++lim.held_back;
        return;
    }
    ++lim.lines;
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
