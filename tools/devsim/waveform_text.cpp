/*
 * Turns a waveform setting from text into a Waveform and back. ParseWaveform splits the text at
 * its colons, converts the number fields strictly and checks their ranges, and WaveformText writes
 * the form that ParseWaveform accepts.
 */
#include "waveform_text.h"

#include <charconv>
#include <cstdio>
#include <vector>

namespace vorn::devsim {

namespace {

// Yields at least one part, even for empty text, so parts[0] exists. Empty fields are kept:
// "sine:1000:" gives "sine", "1000" and "", and the last then fails in Number.
std::vector<std::string> SplitColons(const std::string& text) {
  std::vector<std::string> parts;
  std::size_t at = 0;
  for (;;) {
    const std::size_t colon = text.find(':', at);
    parts.push_back(text.substr(at, colon - at));
    if (colon == std::string::npos) return parts;
    at = colon + 1;
  }
}

template <typename T>
std::optional<T> Number(const std::string& text) {
  T value{};
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text must be consumed: "12x" stops at the x and is refused.
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// The shortest text that reads back as the same double.
std::string DoubleText(double value) {
  char text[32];
  const auto [end, error] = std::to_chars(text, text + sizeof text, value);
  return error == std::errc() ? std::string(text, end) : std::to_string(value);
}

}  // namespace

std::optional<Waveform> ParseWaveform(const std::string& text) {
  const std::vector<std::string> parts = SplitColons(text);
  Waveform w;
  if (parts[0] == "sawtooth" && parts.size() == 1) return w;
  if (parts[0] == "constant" && parts.size() == 2) {
    const auto value = Number<std::int32_t>(parts[1]);
    if (!value || *value < -32768 || *value > 65535) return std::nullopt;
    w.kind = WaveformKind::Constant;
    w.value = *value;
    return w;
  }
  if (parts[0] == "sine" && parts.size() == 3) {
    const auto period = Number<double>(parts[1]);
    const auto amplitude = Number<double>(parts[2]);
    // Written as a negated range because from_chars also reads "nan", which fails both comparisons
    // and so is refused.
    if (!period || !(*period >= 2 && *period <= 1e9)) return std::nullopt;
    if (!amplitude || !(*amplitude >= 0 && *amplitude <= 32767)) return std::nullopt;
    w.kind = WaveformKind::Sine;
    w.period = *period;
    w.amplitude = *amplitude;
    return w;
  }
  return std::nullopt;
}

std::string WaveformText(const Waveform& w) {
  switch (w.kind) {
    case WaveformKind::Constant: return "constant:" + std::to_string(w.value);
    case WaveformKind::Sine: return "sine:" + DoubleText(w.period) + ":" + DoubleText(w.amplitude);
    case WaveformKind::Sawtooth: break;
  }
  return "sawtooth";
}

}  // namespace vorn::devsim
