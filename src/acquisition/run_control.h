// The link supervisor's restart of acquisition after a fall, on a slot
// mapped already.
#pragma once

#include <cstdint>
#include <functional>

#include "driver/device_table.h"
#include "driver/driver.h"

namespace vorn {

// Runs `restore` and then starts the side `record` selects, as Start does,
// all under the DataLock, unless the slot's RunIntent no longer reads
// `intent` once the lock is held: someone started or stopped acquisition
// since, `superseded` is set, nothing is restored or sent, and the answer is
// 0. The restart itself does not count as a Start of the application's.
std::uint32_t RestartOnSlot(Driver& driver, DeviceTable& table, int slot, std::int32_t timeout, DeviceData* record,
                            std::uint32_t intent, const std::function<void()>& restore, bool& superseded);

}  // namespace vorn
