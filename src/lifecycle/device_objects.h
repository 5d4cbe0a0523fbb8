// This process's handles and views of a device's named objects.
#pragma once

#include "driver/device_table.h"

namespace vorn {

// Unmaps this process's views and closes its handles of the slot, each one
// only if held, and clears the entries.
void ReleaseProcessObjects(ProcessSlot& local);

}  // namespace vorn
