// Timestamps of sent frames by kind, and the unwrap of received ones.
#include "engine/timestamps.h"

#include "engine/log.h"

namespace iax {
// Keeps the clock arithmetic that steps outside a simple range: moving a session origin across
// second boundaries, and moving a received stamp into the neighbouring 65,536 ms span.
void shift_origin(struct timeval &origin, long long delta_us) {
    long long usec = static_cast<long long>(origin.tv_usec) + delta_us;
    long long carry = usec / 1000000;
    usec %= 1000000;
    // Division truncates towards zero, so a negative remainder borrows one second: 200 - 30000
    // becomes 970200 with carry -1.
    if (usec < 0) {
        usec += 1000000;
        --carry;
    }
    origin.tv_sec += carry;
    origin.tv_usec = usec;
}

uint32_t unwrap_timestamp_far(uint32_t ts, uint32_t last) {
    if (timestamp_diff(ts, last) < 0) {
        IAX_LOG("unwrap_timestamp", "schedule_delivery: pushed forward timestamp\n");
        // With last 0x0001FFF0, a ts of 0x00010010 lies 65,504 ms behind and becomes 0x00020010.
        return (ts & 0xFFFFu) | ((last & 0xFFFF0000u) + 0x10000u);
    }
    IAX_LOG("unwrap_timestamp", "schedule_delivery: pushed back timestamp\n");
    return (ts & 0xFFFFu) | ((last & 0xFFFF0000u) - 0x10000u);
}

} // namespace iax
