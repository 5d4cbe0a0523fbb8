// Start of a slot mapped already: the link supervisor restarts acquisition
// after a reconnect this way.
#pragma once

#include <cstdint>

#include "driver/device_table.h"
#include "driver/driver.h"

namespace vorn {

std::uint32_t StartOnSlot(Driver& driver, DeviceTable& table, int slot, std::int32_t timeout, DeviceData* record);

}  // namespace vorn
