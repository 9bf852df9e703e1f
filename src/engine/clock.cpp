#include "engine/clock.h"

namespace iax {
namespace {
void system_clock(struct timeval *out) {
    gettimeofday(out, nullptr);
}
clock_source g_source = system_clock;
} // namespace

struct timeval clock_now() {
    struct timeval tv {};
    g_source(&tv);
    return tv;
}

void clock_install(clock_source source) {
    g_source = source ? source : system_clock;
}

} // namespace iax
