// A found device as the 560-byte device-information record of bluetooth.h
// gives it, for the backends that make the record themselves (the simulated
// radio from its device files, BlueZ from bluetoothd's objects).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace vorn::platform {

// Longest name kept, in UTF-16 units; the record holds it with its NUL.
inline constexpr std::size_t kMaxNameUnits = 247;

struct FoundDevice {
  std::uint64_t address = 0;
  std::uint32_t classOfDevice = 0;
  std::uint16_t nameUnits = 0;
  char16_t name[kMaxNameUnits] = {};
};

// The name from UTF-8 text as UTF-16, cut at kMaxNameUnits without splitting
// a surrogate pair; an invalid sequence reads as U+FFFD.
void SetDeviceName(std::string_view text, FoundDevice& device);

// Fills the 560-byte device-information record: size 560, address, class of
// device, name; every other byte 0.
void WriteDeviceInfo(const FoundDevice& device, std::uint8_t* info);

}  // namespace vorn::platform
