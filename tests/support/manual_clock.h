// A clock the test steps by hand; installed through the engine's clock seam.
#pragma once
#include <cstdint>
#include <sys/time.h>

namespace iaxtest {

class ManualClock {
  public:
    // Installs the manual clock at `start` (a fixed, far-from-zero epoch by
    // default so that differences never depend on the real time).
    static void install(int64_t start_sec = 1'700'000'000, int64_t start_usec = 0);
    // Restores the real clock.
    static void uninstall();
    static void set(int64_t sec, int64_t usec);
    static void advance_ms(int64_t ms);
    static void advance_us(int64_t us);
    static struct timeval now();
    // Milliseconds since install().
    static int64_t elapsed_ms();
};

} // namespace iaxtest
