/*
 * Builds a signal that can be recognised after a call, and measures how much of it came back. The
 * sending side appends its parts to one vector of 16-bit samples; the receiving side slides that
 * signal along the recording for the best correlation, and separately runs a DTMF detector over
 * the audio. No state is kept between calls.
 */
#include "signal_check.h"

#include "codec.h"

#include <cmath>
#include <numbers>

#include <spandsp.h>

namespace iaxphone {
namespace {

// About a quarter of the 16-bit peak of 32767, so the casts below cannot overflow.
constexpr double kAmplitude = 8000.0;

void append_tone(std::vector<int16_t> &out, double hz, int ms) {
    int n = kSampleRate * ms / 1000;
    for (int i = 0; i < n; ++i)
        out.push_back(static_cast<int16_t>(kAmplitude *
                                           std::sin(2 * std::numbers::pi * hz * i / kSampleRate)));
}

// A linear sweep is aperiodic, so the alignment search has one clear peak.
void append_sweep(std::vector<int16_t> &out, double from_hz, double to_hz, int ms) {
    int n = kSampleRate * ms / 1000;
    double seconds = ms / 1000.0;
    for (int i = 0; i < n; ++i) {
        double t = static_cast<double>(i) / kSampleRate;
        // The phase is the integral of the rising frequency. For 300 to 3000 Hz over 0.4 s it ends
        // at 120 + 540 = 660 cycles, the mean 1650 Hz times 0.4 s. Without the halving the sweep
        // would end at 5700 Hz, beyond what 8 kHz sampling can hold.
        double phase =
            2 * std::numbers::pi * (from_hz * t + (to_hz - from_hz) * t * t / (2 * seconds));
        out.push_back(static_cast<int16_t>(kAmplitude * std::sin(phase)));
    }
}

void append_dtmf(std::vector<int16_t> &out, const std::string &digits) {
    if (digits.empty())
        return;
    dtmf_tx_state_t *tx = dtmf_tx_init(nullptr);
    if (!tx)
        return;
    // 100 ms of tone and 100 ms of silence make the 200 ms per digit.
    dtmf_tx_set_timing(tx, 100, 100);
    dtmf_tx_put(tx, digits.c_str(), static_cast<int>(digits.size()));
    int16_t block[kFrameSamples];
    for (;;) {
        int n = dtmf_tx(tx, block, kFrameSamples);
        if (n <= 0)
            break;
        out.insert(out.end(), block, block + n);
    }
    dtmf_tx_free(tx);
}

} // namespace

std::vector<int16_t> make_test_signal(const std::string &digits) {
    std::vector<int16_t> out;
    append_tone(out, 440.0, 300);
    append_sweep(out, 300.0, 3000.0, 400);
    append_dtmf(out, digits);
    append_tone(out, 1000.0, 300);
    return out;
}

Match best_match(std::span<const int16_t> sent, std::span<const int16_t> received, int max_lag) {
    Match best;
    if (sent.empty() || max_lag < 0)
        return best;
    // Taken over all of `sent`, even where the overlap is shorter. A recording that holds an exact
    // part with half the energy scores 0.5 / sqrt(0.5), about 0.71, not 1.
    double sent_energy = 0;
    for (int16_t s : sent)
        sent_energy += static_cast<double>(s) * s;
    for (int lag = 0; lag <= max_lag; ++lag) {
        if (static_cast<size_t>(lag) >= received.size())
            break;
        // The check above keeps lag below the size, so this subtraction cannot wrap.
        size_t n = std::min(sent.size(), received.size() - lag);
        double dot = 0, recv_energy = 0;
        for (size_t i = 0; i < n; ++i) {
            double r = received[lag + i];
            dot += sent[i] * r;
            recv_energy += r * r;
        }
        // Silence has no energy and would divide by zero.
        if (sent_energy <= 0 || recv_energy <= 0)
            continue;
        double c = dot / std::sqrt(sent_energy * recv_energy);
        // Starts from 0, so only positive correlations count, and a tie keeps the smaller lag.
        if (c > best.correlation) {
            best.correlation = c;
            best.lag = lag;
        }
    }
    return best;
}

std::string detect_dtmf(std::span<const int16_t> samples) {
    std::string digits;
    // The detector calls back from within dtmf_rx, while `digits` is still in scope.
    dtmf_rx_state_t *rx = dtmf_rx_init(
        nullptr,
        [](void *user, const char *d, int len) {
            static_cast<std::string *>(user)->append(d, len);
        },
        &digits);
    if (!rx)
        return digits;
    // Feed in frame-sized blocks, as audio arrives in a call.
    for (size_t off = 0; off < samples.size(); off += kFrameSamples) {
        size_t n = std::min<size_t>(kFrameSamples, samples.size() - off);
        dtmf_rx(rx, samples.data() + off, static_cast<int>(n));
    }
    dtmf_rx_free(rx);
    return digits;
}

} // namespace iaxphone
