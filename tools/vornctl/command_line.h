// vornctl's command line: a subcommand, its device number and its options,
// parsed with CLI11. The global options (--family, --help, --version) go
// before or after the subcommand. Every wrong input is a UsageError (exit 2)
// before the library is touched.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "family_api.h"

namespace vornctl {

enum class Subcommand { Help, Version, Demo, Discover, Status, Info, Acquire, Monitor, Output, Dio, Command };

struct Options {
  Subcommand subcommand = Subcommand::Help;
  Family family = Family::Adc4848;
  bool familyGiven = false;
  int number = 0;                            // the device number, 0..9 (acquire: the first)
  std::vector<int> numbers;                  // acquire: every device number, in the order given
  double seconds = 0;                        // demo, acquire, output
  std::string out;                           // demo: a directory; acquire: "-" or FILE.csv|.wav|.h5
  bool volts = false;                        // acquire: CSV in volts
  std::uint64_t frames = 0;                  // acquire: samples per channel (0: by --seconds)
  std::optional<std::uint32_t> ringSamples;  // acquire: the input ring's length
  double healSeconds = 60;                   // acquire: how long a dropped link may stay down
  std::string plot;                          // acquire: FILE.svg, or empty
  std::optional<std::uint32_t> channels;     // acquire, monitor: the input channel mask
  bool attach = false;                       // acquire, monitor: follow a running acquisition read-only
  std::string waveform;                      // output: sine, square or a file
  std::optional<std::uint32_t> enable;       // dio: digital output enable mask
  std::optional<std::uint32_t> set;          // dio: digital output states
  std::vector<std::uint8_t> bytes;           // command: the bytes to send
};

class UsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// `help` receives the text to print for Help (the whole usage, or one
// subcommand's).
Options ParseCommandLine(const std::vector<std::string>& args, std::string& help);

// The channel mask of a --channels text: a list of channel numbers (0,1,5;
// ranges 0-3; a bare 3 is channel 3, as is 3,) or a 32-bit mask, which is
// always written in hex with 0x (0x23). Throws UsageError.
std::uint32_t ParseChannels(const std::string& text);

}  // namespace vornctl
