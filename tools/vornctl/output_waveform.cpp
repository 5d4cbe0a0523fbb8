/*
 * Produces the 16-bit codes for an output ring. LoadWaveform computes one period for the two
 * built-in names and takes any other name as a path, whose text goes through ParseSampleLines.
 * RingOf then repeats the result to ring length. Unusable files end in UsageError.
 */
#include "output_waveform.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <fstream>

#include "command_line.h"

namespace vornctl {

namespace {

constexpr double kPi = 3.14159265358979323846;

// The whole trimmed field must be one decimal number: strtol stops early on "12.5" or "7 8", so
// the end check rejects them. errno catches values too large for long.
bool ParseSample(const std::string& text, std::int16_t& sample) {
  std::size_t first = text.find_first_not_of(" \t\r");
  std::size_t last = text.find_last_not_of(" \t\r");
  if (first == std::string::npos) return false;
  const std::string value = text.substr(first, last - first + 1);
  char* end = nullptr;
  errno = 0;
  const long parsed = std::strtol(value.c_str(), &end, 10);
  if (end != value.c_str() + value.size() || errno != 0 || parsed < -32768 || parsed > 32767) return false;
  sample = static_cast<std::int16_t>(parsed);
  return true;
}

std::vector<std::int16_t> ReadSampleFile(const std::string& path) {
  std::ifstream file(path);
  if (!file) throw UsageError("--waveform: cannot read " + path + " (use sine, square or a file of sample codes)");
  return ParseSampleLines(file, path);
}

}  // namespace

std::vector<std::int16_t> ParseSampleLines(std::istream& file, const std::string& path) {
  std::vector<std::int16_t> samples;
  std::string line;
  for (std::size_t number = 1; std::getline(file, line); ++number) {
    if (line.find_first_not_of(" \t\r") == std::string::npos || line[line.find_first_not_of(" \t")] == '#') continue;
    const std::size_t comma = line.rfind(',');
    const std::string field = comma == std::string::npos ? line : line.substr(comma + 1);
    std::int16_t sample = 0;
    if (!ParseSample(field, sample)) {
      if (samples.empty() && number == 1) continue;  // a header
      throw UsageError("--waveform: " + path + " line " + std::to_string(number) +
                       " is not a sample code (-32768..32767)");
    }
    // Tested before the push, so a file of exactly 8388608 samples is accepted.
    if (samples.size() == kLongestRing) throw UsageError("--waveform: " + path + " holds more than 8388608 samples");
    samples.push_back(sample);
  }
  if (samples.empty()) throw UsageError("--waveform: " + path + " holds no samples");
  return samples;
}

std::vector<std::int16_t> LoadWaveform(const std::string& name) {
  std::vector<std::int16_t> period(kOutputPeriod);
  if (name == "sine") {
    for (std::uint32_t k = 0; k < kOutputPeriod; ++k) {
      // The peak falls on k = 63, where the sine is 1 and the code 16384, well inside the 16-bit
      // range.
      period[k] = static_cast<std::int16_t>(std::lround(kOutputAmplitude * std::sin(2 * kPi * k / kOutputPeriod)));
    }
    return period;
  }
  if (name == "square") {
    for (std::uint32_t k = 0; k < kOutputPeriod; ++k) {
      period[k] = static_cast<std::int16_t>(k < kOutputPeriod / 2 ? kOutputAmplitude : -kOutputAmplitude);
    }
    return period;
  }
  return ReadSampleFile(name);
}

// Appends whole copies until the minimum is reached: 252 samples repeat 32 times to exactly 8064,
// and 5000 samples twice to 10000.
std::vector<std::int16_t> RingOf(const std::vector<std::int16_t>& waveform) {
  std::vector<std::int16_t> ring;
  while (ring.size() < kShortestRing) ring.insert(ring.end(), waveform.begin(), waveform.end());
  if (ring.size() > kLongestRing) ring.resize(kLongestRing);
  return ring;
}

}  // namespace vornctl
