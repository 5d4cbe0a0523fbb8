// The command line of vorn-devsim.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "device_profile.h"
#include "faults.h"
#include "observations.h"
#include "sample_stream.h"

namespace vorn::devsim {

// A wrong option or value; main prints it and exits with code 2.
class UsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct FaultOption {
  FaultRequest request;
  std::optional<std::uint64_t> address;  // unset: every device
};

struct Options {
  bool help = false;
  std::string radio;
  std::vector<DeviceProfile> devices;
  StreamRate rate;
  std::string controlPath;  // empty: "devsim.control" in the radio directory
  std::string reportPath;   // empty: no report file at exit
  std::vector<FaultOption> faults;
  std::size_t sendLogCapacity = SendLog::kDefaultCapacity;
};

// Throws UsageError.
Options ParseCommandLine(const std::vector<std::string>& args);

// Parses a rate: "max" or a number of packets per second (0 < N <= 1000000).
std::optional<StreamRate> ParseRate(const std::string& text);

// Parses "FAULT[@ADDR]" as --fault and the control channel take it.
std::optional<FaultOption> ParseFaultOption(const std::string& text, std::string& error);

// The control path used when none is given.
std::string DefaultControlPath(const std::string& radio);

const char* UsageText();

}  // namespace vorn::devsim
