// The demo's test signal and the checks that judge whether audio arrived:
// tones, a sweep and in-band DTMF digits, compared by normalised correlation
// at the best alignment, and digits recovered with a DTMF detector.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace iaxphone {

// Generates the demo signal at 8 kHz: a tone, a sweep, the digits as in-band
// DTMF, and a second tone. About 1 s plus 200 ms per digit.
std::vector<int16_t> make_test_signal(const std::string &digits);

struct Match {
    double correlation = 0; // normalised, -1..1, at the best lag
    int lag = 0;            // samples by which received lags sent
};

// Finds the lag in [0, max_lag] at which `received` best matches `sent`.
// The correlation is taken over the whole of `sent`, so a recording that
// holds only part of the signal scores low.
Match best_match(std::span<const int16_t> sent, std::span<const int16_t> received, int max_lag);

// Digits a DTMF detector hears in the audio.
std::string detect_dtmf(std::span<const int16_t> samples);

} // namespace iaxphone
