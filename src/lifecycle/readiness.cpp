// GetReady and GetReadyExt: how far a device has come from closed to ready,
// read from the shared table alone, without a lock and for any process.
#include <cstring>

#include "driver/call_frame.h"
#include "lifecycle/lifecycle_operations.h"
#include "lifecycle/device_objects.h"

namespace vorn::ops {

namespace {

std::uint32_t ReadinessOf(DeviceTable& table, int s) {
  const bool opening = Load(table.slots[s].Opening) != 0;
  const bool open = Load(table.slots[s].DeviceOpen) != 0;
  // Tested in this order so a half-finished open reads as creating or
  // starting, never as ready.
  if (!open && !opening) return StateClosed;
  // The owner ended without Close: nothing serves the device until the next
  // Open starts it again.
  if (SlotAbandoned(table, s)) return StateLinkDown;
  if (!open) return StateCreating;
  if (opening) return StateStarting;
  if (Load(table.slots[s].LinkUp) == 0) return StateLinkDown;
  if (Load(table.slots[s].Receive.Ready) == 0) return StateReceiveNotReady;
  if (Load(table.slots[s].Output.Ready) == 0) return StateOutputNotReady;
  if (Load(table.slots[s].SendFailed) == 1) return StateSendFailed;
  return StateReady;
}

}  // namespace

std::uint32_t GetReady(Driver& driver, std::int32_t number) {
  DeviceTable* table = driver.table();
  if (table == nullptr) return StateClosed;
  const int slot = SlotOf(*table, number);
  if (slot < 0) return ResultBadNumber;
  return ReadinessOf(*table, slot);
}

std::uint32_t GetReadyExt(Driver& driver, std::int32_t number, std::int32_t /*ignored*/, std::int32_t* channel) {
  DeviceTable* table = driver.table();
  if (table == nullptr) return StateClosed;
  const int slot = SlotOf(*table, number);
  if (slot < 0) return ResultBadNumber;
  const std::uint32_t state = ReadinessOf(*table, slot);
  // The caller's integer may lie at any address: stored bytewise.
  if (state != StateClosed && channel != nullptr) {
    const std::int32_t value = Load(table->slots[slot].Channel);
    std::memcpy(channel, &value, sizeof value);
  }
  return state;
}

}  // namespace vorn::ops
