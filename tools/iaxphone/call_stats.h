// Figures iaxphone measures itself from what arrives, rather than taking
// the library's running averages: inbound loss counted only over the frames
// the peer actually sent, and percentiles for the load report.
#pragma once

#include <cstdint>
#include <vector>

namespace iaxphone {

// Loss seen by this end, from the timestamps of the voice frames handed out
// in playout order. A gap between two frames is loss; the frames after the
// last one that arrived are not, since nothing tells whether the peer sent
// them. A gap longer than kPauseMs is taken as the peer pausing (a hold, a
// clock jump), not as loss.
class InboundLoss {
  public:
    static constexpr int kPauseMs = 2000;

    // Counts one frame of duration_ms at timestamp ts; returns how many
    // frames went missing just before it. Repeated or older timestamps are
    // ignored.
    int on_frame(uint32_t ts, int duration_ms);

    uint64_t received() const { return received_; }
    uint64_t lost() const { return lost_; }
    // lost / (received + lost), in percent; 0 before any frame.
    double percent() const;
    // The counts of another measurement (the demo's answering side).
    void restore(uint64_t received, uint64_t lost) {
        received_ = received;
        lost_ = lost;
    }

  private:
    bool started_ = false;
    uint32_t last_ts_ = 0;
    int last_duration_ms_ = 20;
    uint64_t received_ = 0, lost_ = 0;
};

// The nearest-rank percentile p (0..100) of the values; 0 when empty.
double percentile(std::vector<double> values, double p);

} // namespace iaxphone
