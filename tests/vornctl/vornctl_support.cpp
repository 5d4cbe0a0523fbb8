/*
 * Runs vornctl with a test's arguments and reads the CSV it writes back into numbers, which can
 * then be compared with the waveform the simulator streams. Parsing stops at the first malformed
 * row and leaves the reason in `problem`, with the rows read so far still in place, so a test
 * looks at `problem` before it uses the columns.
 */
#include "vornctl_support.h"

#include <cmath>
#include <sstream>

namespace vorn::testing {

ProgramResult RunVornctl(const std::vector<std::string>& args, const EnvironmentChanges& changes) {
  std::vector<std::string> argv = {VORNCTL_PATH};
  argv.insert(argv.end(), args.begin(), args.end());
  return RunProgram(argv, changes);
}

Csv ReadCsv(const std::string& path) { return ReadCsvText(ReadFile(path)); }

Csv ReadCsvText(const std::string& all) {
  Csv csv;
  std::istringstream text(all);
  std::string line;
  if (!std::getline(text, line)) {
    csv.problem = "empty file";
    return csv;
  }
  std::istringstream header(line);
  for (std::string field; std::getline(header, field, ',');) csv.header.push_back(field);
  // The first header field is the time: time_s,ch0,ch2,lost makes three columns, the last of which
  // moves to `lost` at the end.
  csv.columns.resize(csv.header.empty() ? 0 : csv.header.size() - 1);
  for (std::size_t row = 0; std::getline(text, line);) {
    if (!line.empty() && line[0] == '#') {
      csv.comments.emplace_back(csv.times.size(), line);
      continue;
    }
    ++row;
    std::istringstream fields(line);
    std::string field;
    std::size_t column = 0;
    for (; std::getline(fields, field, ','); ++column) {
      std::size_t used = 0;
      try {
        if (column == 0) {
          csv.times.push_back(std::stod(field, &used));
        } else if (column <= csv.columns.size()) {
          csv.columns[column - 1].push_back(std::stol(field, &used));
          // stol stops at the decimal point: of "0.000305" it uses one character, so the field is
          // read again and kept as 305.
          if (used != field.size()) {
            // A value in volts (--volts): kept as microvolts.
            csv.columns[column - 1].back() = std::lround(std::stod(field, &used) * 1e6);
          }
        }
      } catch (...) {
        used = 0;
      }
      if (used != field.size() || column > csv.columns.size()) {
        csv.problem = "row " + std::to_string(row) + ": bad field '" + field + "'";
        return csv;
      }
    }
    if (column != csv.header.size()) {
      csv.problem = "row " + std::to_string(row) + " has " + std::to_string(column) + " fields";
      return csv;
    }
  }
  if (!csv.header.empty() && csv.header.back() == "lost" && !csv.columns.empty()) {
    csv.lost = std::move(csv.columns.back());
    csv.columns.pop_back();
  }
  return csv;
}

// Goes column by column, so the row returned belongs to the lowest differing column. With width 2,
// row 3 of column 1 must be run sample 7.
long FirstMismatch(const Csv& csv, std::size_t width) {
  for (std::size_t c = 0; c < csv.columns.size(); ++c) {
    for (std::size_t row = 0; row < csv.columns[c].size(); ++row) {
      if (csv.columns[c][row] != RunSample(row * width + c)) return static_cast<long>(row);
    }
  }
  return -1;
}

}  // namespace vorn::testing
