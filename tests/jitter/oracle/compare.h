// Runs the jitter buffer and the reference copy of its earlier form side by
// side on seeded random operations and reports the first disagreement.
#pragma once
#include <cstdint>
#include <string>

namespace jb_oracle {

struct CompareStats {
    int64_t operations = 0;
    int64_t frames_out = 0;     // frames handed out by jb_get or jb_getall
    int64_t lines = 0;          // output lines compared
    int64_t rebases = 0;        // times the compact history moved its base
    int64_t wide_scenarios = 0; // scenarios that needed the wide history
    std::string mismatch;       // empty when everything agreed
};

// Plays `scenarios` random scenarios of about `ops_per_scenario` operations
// each, starting from `seed`, and stops at the first disagreement.
CompareStats compare_random(uint64_t seed, int scenarios, int ops_per_scenario);

} // namespace jb_oracle
