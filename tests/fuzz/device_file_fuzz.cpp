// The simulated radio's device files: any other program may write them.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/sim/device_file.h"

using namespace vorn::platform::sim;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  SimDevice device{};
  if (ParseDeviceFile(text, device)) {
    std::uint8_t info[560];
    WriteDeviceInfo(device, info);
  }
  std::uint64_t address = 0;
  if (ParseDeviceFileName(text.substr(0, 32), address)) {
    DeviceFileName name{};
    if (!MakeDeviceFileName(address, name)) __builtin_trap();  // a parsed name always has its file name
  }
  return 0;
}
