// What the vornctl tests share: running vornctl, the waveform the simulator
// streams, and reading the files vornctl writes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "process_runner.h"
#include "waveform.h"

namespace vorn::testing {

ProgramResult RunVornctl(const std::vector<std::string>& args, const EnvironmentChanges& changes = {});

// Sample `index` of a run, counted from the run's first sample, as the ring
// holds it: the device's first packet of a run carries counter 1.
inline std::int16_t RunSample(std::uint64_t index) {
  return static_cast<std::int16_t>(devsim::WaveformSample(1 + index / 252, index % 252));
}

struct Csv {
  std::vector<std::string> header;
  std::vector<double> times;
  std::vector<std::vector<long>> columns;  // one per channel column
  std::vector<long> lost;                  // the `lost` column, when there is one
  // The "# ..." lines (gaps) with the count of rows before each.
  std::vector<std::pair<std::size_t, std::string>> comments;
  std::string problem;  // empty when every row parsed
};

// Reads the CSV vornctl writes; `text` in place of a file for ReadCsvText.
Csv ReadCsv(const std::string& path);
Csv ReadCsvText(const std::string& text);

// The first row (index into the run) from which a column differs from the
// run's samples laid out as frames of `width` samples, column `c` taking
// sample c of each frame; -1 when none does.
long FirstMismatch(const Csv& csv, std::size_t width);

}  // namespace vorn::testing
