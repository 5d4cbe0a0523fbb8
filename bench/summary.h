// The summary a benchmark prints below Google Benchmark's own table: one line
// a figure, with what it is measured against and its goal, in the order the
// benchmarks wrote them; and the main that runs the benchmarks and prints it.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdarg>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "own_settings.h"

namespace vorn::bench {

inline std::vector<std::string>& SummaryLines() {
  static std::vector<std::string> lines;
  return lines;
}

// Adds one line, printf-formatted, whatever its length.
__attribute__((format(printf, 1, 2))) inline void Summary(const char* format, ...) {
  std::va_list args;
  va_start(args, format);
  std::va_list again;
  va_copy(again, args);
  const int length = std::vsnprintf(nullptr, 0, format, args);
  va_end(args);
  if (length >= 0) {
    std::string line(static_cast<std::size_t>(length) + 1, '\0');
    std::vsnprintf(line.data(), line.size(), format, again);
    line.resize(static_cast<std::size_t>(length));
    SummaryLines().push_back(std::move(line));
  }
  va_end(again);
}

// Runs the benchmarks the command line selects, then prints the summary;
// answers main's exit code (1 for an argument Google Benchmark does not know).
inline int RunBenchmarksAndPrintSummary(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::printf("\n");
  for (const std::string& line : SummaryLines()) std::printf("%s\n", line.c_str());
  return 0;
}

// The main of a benchmark process: its own namespace (made of `prefix`) and
// radio, set before the library's first use (it reads both once), then the
// benchmarks and the summary.
inline int RunOnOwnRadio(const char* prefix, int argc, char** argv) {
  vorn::testing::UseOwnNamespace(prefix);
  if (!vorn::testing::UseOwnRadio()) return 1;
  return RunBenchmarksAndPrintSummary(argc, argv);
}

}  // namespace vorn::bench
