// Closing a slot, and this process's handles and views of a device's named
// objects.
#pragma once

#include "driver/device_table.h"
#include "driver/driver.h"

namespace vorn {

// Close of one open of the slot by this process (the owner also stops the
// device's threads and releases its objects): ResultOk or ResultThreadsAlive.
std::uint32_t CloseSlot(Driver& driver, DeviceTable& table, int slot, std::uint32_t timeoutMs);

// Unmaps this process's views and closes its handles of the slot, each one
// only if held, and clears the entries.
void ReleaseProcessObjects(ProcessSlot& local);

}  // namespace vorn
