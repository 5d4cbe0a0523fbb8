// What a simulated device is: its family, address, class of device and the
// fixed values it reports about itself. Given on the command line, completed
// from the family's defaults, and never changed while the device runs.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "sample_stream.h"
#include "waveform.h"

namespace vorn::devsim {

enum class Family { Adc4848, Osc };

struct DeviceProfile {
  Family family = Family::Adc4848;
  std::uint64_t address = 0;  // 48-bit device address
  std::uint32_t classOfDevice = 0;
  std::uint16_t inputChannels = 0;   // reply w7
  std::uint16_t outputChannels = 0;  // reply w8 (and w5: outputs present)
  std::uint16_t revision = 3;        // reply w152
  std::uint16_t deviceFlags = 0;     // reply w6
  std::string passkey = "7193";
  std::string name;
  std::uint32_t digitalInputs = 0;            // the input lines' states at start
  std::uint32_t outputLineMask = 0xFFFFFFFF;  // output lines the device has
  std::optional<StreamRate> rate;             // unset: the rate given for all devices
  std::uint16_t waveformOffset = 0;           // added to every sample (waveform.h)
  Waveform waveform;                          // the signal at start (waveform.h)
};

// The values a device of `family` has when the command line says nothing.
DeviceProfile FamilyDefaults(Family family);

const char* FamilyName(Family family);

// "00112233AABB": 12 uppercase hex digits, most significant first.
std::string AddressText(std::uint64_t address);

}  // namespace vorn::devsim
