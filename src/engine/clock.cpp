/*
 * Keeps the function clock_now calls through; a null source becomes system_clock, so the pointer
 * stays callable.
 */
#include "engine/clock.h"

namespace iax {
namespace {
void system_clock(struct timeval *out) {
    gettimeofday(out, nullptr);
}
} // namespace

clock_source detail::g_clock_source = system_clock;

void clock_install(clock_source source) {
    detail::g_clock_source = source ? source : system_clock;
}

} // namespace iax
