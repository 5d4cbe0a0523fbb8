// vornctl's command line: a subcommand, its device number and its options.
// Every wrong input is a UsageError (exit 2) before the library is touched.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "family_api.h"

namespace vornctl {

enum class Subcommand { Help, Demo, Discover, Status, Info, Acquire, Output, Dio, Command };

struct Options {
  Subcommand subcommand = Subcommand::Help;
  Family family = Family::Adc4848;
  bool familyGiven = false;
  int number = 0;                       // the device number, 0..9
  double seconds = 0;                   // demo, acquire, output
  std::string out;                      // demo: a directory; acquire: "-" or FILE.csv|.wav|.h5
  bool volts = false;                   // acquire: CSV in volts
  std::uint64_t frames = 0;             // acquire: samples per channel (0: by --seconds)
  std::optional<std::uint32_t> ringSamples;  // acquire: the input ring's length
  std::string plot;                     // acquire: FILE.svg, or empty
  std::optional<std::uint32_t> channels;  // acquire: the input channel mask
  std::string waveform;                 // output: sine, square or a file
  std::optional<std::uint32_t> enable;  // dio: digital output enable mask
  std::optional<std::uint32_t> set;     // dio: digital output states
  std::vector<std::uint8_t> bytes;      // command: the bytes to send
};

class UsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

Options ParseCommandLine(const std::vector<std::string>& args);

const char* UsageText();

// Whether a path ends in `suffix`, ignoring case.
bool HasSuffix(const std::string& path, const std::string& suffix);

}  // namespace vornctl
