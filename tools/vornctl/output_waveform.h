// The samples `vornctl output` puts into the output ring.
//
//   sine    one period per 252 samples (one output packet), amplitude 16384
//           codes: round(16384 sin(2 pi k / 252))
//   square  the same period: +16384 for the first 126 samples, -16384 after
//   FILE    a text file of sample codes (-32768..32767), one per line; a
//           line of comma-separated fields gives its last field (so a
//           one-channel CSV of vornctl acquire plays back), a first line
//           that is not a number (a header) is skipped, and so are empty
//           lines and lines starting with #
//
// The ring is the waveform repeated as often as it takes to fill at least
// 8064 samples (the shortest ring), at most 8388608.
#pragma once

#include <cstdint>
#include <istream>
#include <string>
#include <vector>

namespace vornctl {

inline constexpr std::uint32_t kOutputPeriod = 252;
inline constexpr std::int16_t kOutputAmplitude = 16384;
inline constexpr std::uint32_t kShortestRing = 8064;
inline constexpr std::uint32_t kLongestRing = 8388608;

// One period of `name` (sine, square) or the samples of the file it names.
// Throws UsageError for a file that cannot be read or holds no samples.
std::vector<std::int16_t> LoadWaveform(const std::string& name);

// The samples of a waveform file's text (named `source` in the messages).
// Throws UsageError when a line is not a sample code or none is there.
std::vector<std::int16_t> ParseSampleLines(std::istream& text, const std::string& source);

// The ring's contents: the waveform repeated to a valid ring length.
std::vector<std::int16_t> RingOf(const std::vector<std::int16_t>& waveform);

}  // namespace vornctl
