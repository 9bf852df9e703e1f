#include "call_stats.h"

#include <algorithm>
#include <cmath>

namespace iaxphone {

int InboundLoss::on_frame(uint32_t ts, int duration_ms) {
    if (duration_ms <= 0)
        duration_ms = 20;
    if (!started_) {
        started_ = true;
        last_ts_ = ts;
        last_duration_ms_ = duration_ms;
        received_ = 1;
        return 0;
    }
    // Timestamps wrap after 49 days; their difference does not.
    const int32_t step = static_cast<int32_t>(ts - last_ts_);
    if (step <= 0)
        return 0;
    int missing = 0;
    if (step <= kPauseMs) {
        // Rounded, so a sender whose stamps wobble by a millisecond or two
        // does not count a frame lost.
        missing = (step + last_duration_ms_ / 2) / last_duration_ms_ - 1;
        if (missing < 0)
            missing = 0;
    }
    lost_ += static_cast<uint64_t>(missing);
    received_++;
    last_ts_ = ts;
    last_duration_ms_ = duration_ms;
    return missing;
}

double InboundLoss::percent() const {
    const uint64_t total = received_ + lost_;
    return total ? 100.0 * static_cast<double>(lost_) / static_cast<double>(total) : 0.0;
}

double percentile(std::vector<double> values, double p) {
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    const double rank = std::ceil(p / 100.0 * static_cast<double>(values.size()));
    size_t i = rank < 1 ? 0 : static_cast<size_t>(rank) - 1;
    return values[std::min(i, values.size() - 1)];
}

} // namespace iaxphone
