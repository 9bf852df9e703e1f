#include "engine/log.h"

#include <cstdarg>
#include <cstdio>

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

} // namespace iax
