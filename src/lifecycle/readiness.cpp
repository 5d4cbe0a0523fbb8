// GetReady and GetReadyExt: how far a device has come from closed to ready,
// read from the shared table alone, without a lock and for any process.
#include "driver/call_frame.h"
#include "driver/operations.h"

namespace vorn::ops {

namespace {

std::uint32_t ReadinessOf(DeviceTable& table, int s) {
  const bool opening = Load(table.Opening[s]) != 0;
  const bool open = Load(table.DeviceOpen[s]) != 0;
  // Tested in this order so a half-finished open reads as creating or
  // starting, never as ready.
  if (!open) return opening ? StateCreating : StateClosed;
  if (opening) return StateStarting;
  if (Load(table.LinkUp[s]) == 0) return StateLinkDown;
  if (Load(table.ReceiveReady[s]) == 0) return StateReceiveNotReady;
  if (Load(table.OutputReady[s]) == 0) return StateOutputNotReady;
  if (Load(table.SendFailed[s]) == 1) return StateSendFailed;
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
  if (state != StateClosed && channel != nullptr) *channel = Load(table->SlotChannel[slot]);
  return state;
}

}  // namespace vorn::ops
