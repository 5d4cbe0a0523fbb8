// vornctl's waveform files: a text of sample codes, one per line.
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>

#include "command_line.h"
#include "output_waveform.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::istringstream text(std::string(reinterpret_cast<const char*>(data), size));
  try {
    const std::vector<std::int16_t> samples = vornctl::ParseSampleLines(text, "fuzz");
    if (samples.empty()) __builtin_trap();  // an empty waveform is refused, never returned
    vornctl::RingOf(samples);
  } catch (const vornctl::UsageError&) {
  }
  return 0;
}
