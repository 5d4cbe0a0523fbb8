// The slot assignment tables: which device each slot holds, and the devices
// the last discovery found.
#pragma once

#include "driver/device_table.h"

namespace vorn {

// Empties every slot's address, device record and channel.
void ClearSlotAssignments(DeviceTable& table);

// Empties every slot, then gives slot 0 the found device `found` (0..9).
void SelectFoundDevice(DeviceTable& table, int found);

// Whether the slot's address holds a device (its eight address bytes are not
// all zero).
bool SlotHoldsDevice(const DeviceTable& table, int slot);

}  // namespace vorn
