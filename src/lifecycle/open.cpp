// Open: the mode dispatch. Mode 0 opens a device, mode 1 discovers, modes
// 0xF0..0xF9 select a found device, 0xFF and 0xEF switch the family on and
// off, and any other mode clears the slot assignments.
#include "driver/call_frame.h"
#include "driver/operations.h"
#include "link/slot_assignment.h"

namespace vorn::ops {

namespace {

constexpr std::int32_t kModeOpen = 0;
constexpr std::int32_t kModeDiscover = 1;
constexpr std::int32_t kModeSwitchOn = 0xFF;
constexpr std::int32_t kModeSwitchOff = 0xEF;
constexpr std::int32_t kModeSelectFirst = 0xF0;
constexpr std::int32_t kModeSelectLast = 0xF9;

}  // namespace

std::uint32_t Open(Driver& driver, std::int32_t number, std::int32_t /*linkTimeout*/, std::int32_t /*commandTimeout*/,
                   std::int32_t mode) {
  DeviceTable* table = driver.table();
  if (table == nullptr) return ResultNotOpen;
  const NumberMapping mapping = MapNumber(*table, number);
  if (!mapping.accepted || (mode == kModeOpen && mapping.slot < 0)) return ResultBadNumber;
  if (mode == kModeOpen && Load(table->DriverEnabled) == 0) return ResultRefused;
  if (mode == kModeSwitchOn || mode == kModeSwitchOff) {
    Store(table->DriverEnabled, mode == kModeSwitchOn ? 1 : 0);
    return ResultRefused;
  }
  if (mode != kModeOpen && mode != kModeDiscover) {
    if (mode >= kModeSelectFirst && mode <= kModeSelectLast) {
      SelectFoundDevice(*table, mode - kModeSelectFirst);
    } else {
      ClearSlotAssignments(*table);
    }
    return ResultOk;
  }
  // Discovery and the plain open need the Bluetooth layer, which this build
  // does not have yet: there is no radio.
  return ResultNoRadio;
}

}  // namespace vorn::ops
