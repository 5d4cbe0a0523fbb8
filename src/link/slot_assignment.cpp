/*
 * Empties, fills and tests the slots' device assignments; the found entries are only read, so a
 * selection can be repeated.
 */
#include "link/slot_assignment.h"

#include <algorithm>
#include <cstring>

namespace vorn {

void ClearSlotAssignments(DeviceTable& table) {
  for (SlotState& slot : table.slots) {
    slot.DeviceInfo = {};
    slot.Address = {};
    Store(slot.Channel, 0);
  }
}

void SelectFoundDevice(DeviceTable& table, int found) {
  ClearSlotAssignments(table);
  table.slots[0].Address = table.FoundAddress[found];
  table.slots[0].DeviceInfo = table.FoundDeviceInfo[found];
  Store(table.slots[0].Channel, Load(table.FoundChannel[found]));
}

bool SlotHoldsDevice(const DeviceTable& table, int slot) {
  // The device address lies at bytes 2..9 of the socket address.
  const std::uint8_t* address = table.slots[slot].Address.bytes + 2;
  return std::any_of(address, address + 8, [](std::uint8_t b) { return b != 0; });
}

}  // namespace vorn
