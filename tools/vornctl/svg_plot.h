// A plot of an acquisition as an SVG file, written directly: time in seconds
// on the x axis, the input in volts on the y axis, one trace per channel
// (the first kMaxTraces channels), a legend and a title. Thousands of
// samples per pixel column are drawn as the column's smallest and largest
// value in the order they came, so the plot stays small and shows every
// peak.
#pragma once

#include <string>

#include "acquisition.h"

namespace vornctl {

inline constexpr std::size_t kMaxTraces = 4;

// Throws std::runtime_error when the file cannot be written.
void WriteSvgPlot(const std::string& path, const Acquisition& acquisition);

}  // namespace vornctl
