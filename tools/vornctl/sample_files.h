// The files an acquisition is written to.
//
// CSV: a header "time_s,ch<k>,..." and one row per frame: the time in
// seconds from the first sample, then each enabled channel's sample as the
// signed 16-bit code the ring holds (volts = code x the channel's step,
// which `vornctl info` prints).
// WAV: 16-bit PCM, one WAV channel per enabled channel, at the measured
// frame rate rounded to whole hertz.
#pragma once

#include <string>

#include "acquisition.h"

namespace vornctl {

// Throw std::runtime_error when the file cannot be written.
void WriteCsv(const std::string& path, const Acquisition& acquisition);
void WriteWav(const std::string& path, const Acquisition& acquisition);

}  // namespace vornctl
