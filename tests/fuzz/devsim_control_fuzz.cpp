// The simulator's control commands and their arguments: fault (with an
// optional @ADDR), clear and set, as the control channel and --fault parse
// them.
#include <cstddef>
#include <cstdint>
#include <string>

#include "command_line.h"
#include "faults.h"
#include "number_text.h"
#include "waveform_text.h"

using namespace vorn::devsim;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string line(reinterpret_cast<const char*>(data), size);
  const std::size_t space = line.find(' ');
  const std::string command = line.substr(0, space);
  const std::string args = space == std::string::npos ? "" : line.substr(space + 1);
  FaultSet faults;
  std::string error;
  if (command == "fault") {
    if (const auto option = ParseFaultOption(args, error)) {
      ApplyFault(faults, option->request, 3);
      DescribeFaults(faults);
      AckSuppressed(faults, HostKind::Command, 4);
      for (std::uint64_t counter : {0ull, 1ull, 1000ull}) faults.Loses(counter);
    }
  } else if (command == "clear") {
    ClearFault(faults, args);
  } else if (command == "set") {
    ParseUnsigned(args, 0xFFFFFFFF);
    if (const auto waveform = ParseWaveform(args)) WaveformSample(*waveform, 0x123456789ull, 17, 5);
  } else {
    ParseRate(line);
  }
  return 0;
}
