// Open: the mode dispatch. Mode 0 opens a device, mode 1 discovers, modes
// 0xF0..0xF9 select a found device, 0xFF and 0xEF switch the family on and
// off, and any other mode clears the slot assignments.
#include "driver/call_frame.h"
#include "lifecycle/lifecycle_operations.h"
#include "lifecycle/device_objects.h"
#include "lifecycle/plain_open.h"
#include "link/discovery.h"
#include "link/slot_assignment.h"
#include "platform/bluetooth.h"

namespace vorn::ops {

namespace {

// Modes 0 and 1 reach the radio on every call.
std::uint32_t OpenWithRadio(Driver& driver, DeviceTable& table, const NumberMapping& mapping, std::int32_t number,
                            const OpenArguments& arguments, std::int32_t mode) {
  platform::Radio* radio = nullptr;
  if (const std::uint32_t failed = OpenRadio(radio); failed != ResultOk) return failed;
  // The alias reads as 0, so a discovery with the current alias records 0.
  const std::int32_t mapped = mapping.slot >= 0 ? mapping.slot : number;
  const std::uint32_t result = mode == VornModeDiscover ? DiscoverDevices(table, driver.family(), radio, mapped)
                                                        : PlainOpen(driver, table, mapping.slot, arguments);
  platform::CloseRadio(radio);
  return result;
}

}  // namespace

std::uint32_t Open(Driver& driver, std::int32_t number, std::int32_t linkTimeout, std::int32_t commandTimeout,
                   std::int32_t mode) {
  DeviceTable* table = driver.table();
  if (table == nullptr) return ResultNotOpen;
  const NumberMapping mapping = MapNumber(*table, number);
  if (!mapping.accepted || (mode == VornModeOpen && mapping.slot < 0)) return ResultBadNumber;
  if (mode == VornModeOpen && Load(table->DriverEnabled) == 0) return ResultRefused;
  if (mode == VornModeSwitchOn || mode == VornModeSwitchOff) {
    Store(table->DriverEnabled, mode == VornModeSwitchOn ? 1 : 0);
    return ResultRefused;
  }
  if (mode != VornModeOpen && mode != VornModeDiscover) {
    if (mode >= VornModeSelectFirst && mode <= VornModeSelectLast) {
      SelectFoundDevice(*table, mode - VornModeSelectFirst);
    } else {
      ClearSlotAssignments(*table);
    }
    return ResultOk;
  }
  return OpenWithRadio(driver, *table, mapping, number, OpenArguments{linkTimeout, commandTimeout}, mode);
}

}  // namespace vorn::ops
