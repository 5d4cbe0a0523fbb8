// The device files of the simulated radio: `<ADDR>.device` in the radio
// directory, ADDR the 48-bit device address as 12 uppercase hex digits, most
// significant first; lines of `key=value`:
//
//   class=0x882000     the 24-bit class of device, hex with 0x or decimal (required)
//   port=40211         the device's TCP port on 127.0.0.1, 1..65535 decimal (required)
//   name=ADC 4848      the device name, UTF-8 (optional)
//
// Other programs write these files, so the text is untrusted: a file is taken
// only when it is well formed as a whole. Spaces and tabs around keys and
// values and a CR before the line end are allowed; lines without '=' and
// unknown keys are ignored. A missing required key, a malformed value, a key
// given twice, a NUL byte or more than kMaxDeviceFileBytes make the file
// malformed: the device is then not in range. Writers should create a file
// under another name and rename it into place, so that a reader never sees
// half of it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/device_info.h"

namespace vorn::platform::sim {

inline constexpr std::size_t kMaxDeviceFileBytes = 4096;
inline constexpr std::size_t kAddressDigits = 12;
inline constexpr std::uint64_t kLargestAddress = 0xFFFFFFFFFFFFull;
inline constexpr std::uint32_t kLargestClassOfDevice = 0xFFFFFF;

// A device of the radio directory: what a search reports of it, and where
// its service listens.
struct SimDevice : FoundDevice {
  std::uint16_t port = 0;
};

// "0000000000AB.device" and the terminating NUL.
struct DeviceFileName {
  char text[kAddressDigits + sizeof ".device"];
};

// The address a directory entry's name stands for. False for any other name,
// also for lower-case digits and for the address 0, which the driver takes for
// "no device".
bool ParseDeviceFileName(std::string_view fileName, std::uint64_t& address);

// The file name of `address`; false when it has more than 48 bits or is 0.
bool MakeDeviceFileName(std::uint64_t address, DeviceFileName& name);

// Reads class, port and name from a file's text into `device` (its address
// is left alone). False when the text is malformed (see above).
bool ParseDeviceFile(std::string_view text, SimDevice& device);

// The radio's own file, `radio.conf` in the radio directory (optional), with
// the same line rules:
//
//   connections=7      the most links the radio holds at once, 1..1000000
//                      decimal; without the key (or the file) no limit
//
// A malformed file sets no limit. False when the text is malformed.
inline constexpr const char* kRadioFileName = "radio.conf";
inline constexpr std::uint32_t kNoConnectionLimit = 0;
bool ParseRadioFile(std::string_view text, std::uint32_t& connectionLimit);

}  // namespace vorn::platform::sim
