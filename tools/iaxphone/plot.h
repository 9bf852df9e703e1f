// --plot: pictures of a run, drawn with cairo into a PNG or SVG file (chosen
// by the file's extension).
#pragma once

#include "report.h"

#include <string>
#include <utility>
#include <vector>

namespace iaxphone {

// True when the path ends in .png or .svg (any case).
bool plot_path_ok(const std::string &path);

// One timeline per call, panels stacked over one time axis: the playout
// delay, the jitter estimate, the round trip (PING/PONG and LAGRQ/LAGRP)
// and the frames found lost. Times are seconds since the run started.
bool plot_calls(const std::string &path, const std::string &title,
                const std::vector<const EndpointReport *> &calls, std::string &err);

// A load run: the distribution of set-up times, the set-up time of each call
// over time (seconds since the run started when it was answered, ms), and
// the calls active over time (seconds, count).
bool plot_load(const std::string &path, const std::string &title,
               const std::vector<double> &setup_ms,
               const std::vector<std::pair<double, double>> &setup_over_time,
               const std::vector<std::pair<double, int>> &active, std::string &err);

} // namespace iaxphone
