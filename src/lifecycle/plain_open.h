// The plain open of a slot: pairing, then either the first open, which
// connects the device and starts its worker threads in this process, or the
// attach of this process to a device another process (or this one) opened.
#pragma once

#include <cstdint>

#include "driver/device_table.h"
#include "driver/driver.h"

namespace vorn {

struct OpenArguments {
  std::int32_t linkTimeout;
  std::int32_t commandTimeout;
};

std::uint32_t PlainOpen(Driver& driver, DeviceTable& table, int slot, const OpenArguments& arguments);

}  // namespace vorn
