// The debug log: two writes to stderr ("%s line %d in %s: " then the
// message) while debugging is on, nothing otherwise.
#pragma once

#include "engine/state.h"

namespace iax {

void iax_log(const char *source, int line, const char *function, const char *fmt, ...)
    __attribute__((format(printf, 4, 5)));

// Where the debug log's lines go. With no sink (the default) they are
// written to stderr as above; an installed sink gets each line formatted
// whole (cut at kLogLineMax - 1 characters), so fuzz targets and benchmarks
// can run the formatting without writing gigabytes. Null restores stderr.
inline constexpr int kLogLineMax = 1024;
using log_sink = void (*)(const char *line);
void log_install(log_sink sink);

// A warning that hostile or confused peers can trigger for every datagram.
// It goes through the debug log like everything else, but at most
// kWarningsPerSecond lines per second; the first line after a quiet spell
// says how many were held back.
inline constexpr int kWarningsPerSecond = 5;
void warn_peercallno_mismatch(int peercallno, int srccallno, int dcallno);

} // namespace iax

// IAX_LOG("operation_name", "format\n", args...): the operation name is the
// one the line must show, which is not always the C++ function's name. The
// switch is read in line: with debugging off (as nearly always) a line costs
// one test, not a call that sets up its variable arguments, and its
// arguments are not evaluated.
#define IAX_LOG(function, ...)                                                                     \
    do {                                                                                           \
        if (::iax::state().debug) [[unlikely]]                                                     \
            ::iax::iax_log("iax", __LINE__, function, __VA_ARGS__);                                \
    } while (0)
