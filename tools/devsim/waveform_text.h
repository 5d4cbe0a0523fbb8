// The waveform setting as text, the same on the command line, the control
// channel and in the report: "sawtooth", "constant:V", "sine:P:A".
#pragma once

#include <optional>
#include <string>

#include "waveform.h"

namespace vorn::devsim {

// Answers nothing for a malformed text or a value out of range.
std::optional<Waveform> ParseWaveform(const std::string& text);

std::string WaveformText(const Waveform& w);

}  // namespace vorn::devsim
