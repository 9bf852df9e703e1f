/*
 * Keeps a hand-stepped time in process-wide values: the engine reads the current one through an
 * installed callback, and elapsed time counts from the copy saved at install.
 */
#include "support/manual_clock.h"

#include "engine/clock.h"

namespace iaxtest {
namespace {
struct timeval g_now {};
struct timeval g_start {};
void read_manual(struct timeval *out) {
    *out = g_now;
}
} // namespace

void ManualClock::install(int64_t start_sec, int64_t start_usec) {
    set(start_sec, start_usec);
    g_start = g_now;
    iax::clock_install(read_manual);
}

void ManualClock::uninstall() {
    iax::clock_install(nullptr);
}

void ManualClock::set(int64_t sec, int64_t usec) {
    g_now.tv_sec = sec;
    g_now.tv_usec = usec;
}

void ManualClock::advance_us(int64_t us) {
    int64_t total = static_cast<int64_t>(g_now.tv_usec) + us;
    int64_t carry = total / 1'000'000;
    total %= 1'000'000;
    // Division truncates toward zero, so a negative remainder borrows a second: from tv_usec 0, a
    // step of -1 gives 999999 and carry -1.
    if (total < 0) {
        total += 1'000'000;
        --carry;
    }
    g_now.tv_sec += carry;
    g_now.tv_usec = total;
}

void ManualClock::advance_ms(int64_t ms) {
    advance_us(ms * 1000);
}

struct timeval ManualClock::now() {
    return g_now;
}

int64_t ManualClock::elapsed_ms() {
    return iax::clock_ms_between(g_start, g_now);
}

} // namespace iaxtest
