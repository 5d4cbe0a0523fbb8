#include "link/slot_assignment.h"

#include <algorithm>
#include <cstring>

namespace vorn {

void ClearSlotAssignments(DeviceTable& table) {
  std::memset(table.SlotDeviceInfo, 0, sizeof table.SlotDeviceInfo);
  std::memset(table.SlotAddress, 0, sizeof table.SlotAddress);
  for (std::int32_t& channel : table.SlotChannel) Store(channel, 0);
}

void SelectFoundDevice(DeviceTable& table, int found) {
  ClearSlotAssignments(table);
  table.SlotAddress[0] = table.FoundAddress[found];
  table.SlotDeviceInfo[0] = table.FoundDeviceInfo[found];
  Store(table.SlotChannel[0], Load(table.FoundChannel[found]));
}

bool SlotHoldsDevice(const DeviceTable& table, int slot) {
  // The device address lies at bytes 2..9 of the socket address.
  const std::uint8_t* address = table.SlotAddress[slot].bytes + 2;
  return std::any_of(address, address + 8, [](std::uint8_t b) { return b != 0; });
}

}  // namespace vorn
