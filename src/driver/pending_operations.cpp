// Operations whose own work needs a device that can be opened. Until the link
// and the worker threads exist no device can be, so each runs its frame and
// the frame's refusals are the whole behaviour; a call that the frame lets
// through (only possible with a slot put into the open state by hand) is
// answered as if the device were not open.
#include "driver/call_frame.h"
#include "driver/operations.h"

namespace vorn::ops {

namespace {

constexpr auto kNotYet = [](Frame&) -> std::uint32_t { return ResultNotOpen; };

std::uint32_t Framed(Driver& driver, std::int32_t number, std::int32_t timeout, const OperationRule& rule,
                     const DeviceData* record) {
  return RunFrame(driver, number, timeout, rule, record, kNotYet);
}

}  // namespace

std::uint32_t SendCommand(Driver& d, std::int32_t n, std::int32_t t, DeviceData* r) { return Framed(d, n, t, rules::kDeviceRead, r); }
std::uint32_t ReceiveCommand(Driver& d, std::int32_t n, std::int32_t t, DeviceData* r) { return Framed(d, n, t, rules::kDeviceRead, r); }
std::uint32_t Exclusive1Open(Driver& d, std::int32_t n, std::int32_t t) { return Framed(d, n, t, rules::kExclusiveAccess, nullptr); }
std::uint32_t Exclusive1Close(Driver& d, std::int32_t n, std::int32_t t) { return Framed(d, n, t, rules::kExclusiveAccess, nullptr); }
std::uint32_t Exclusive2Open(Driver& d, std::int32_t n, std::int32_t t) { return Framed(d, n, t, rules::kExclusiveAccess, nullptr); }
std::uint32_t Exclusive2Close(Driver& d, std::int32_t n, std::int32_t t) { return Framed(d, n, t, rules::kExclusiveAccess, nullptr); }
std::uint32_t SetDigOutEnable(Driver& d, std::int32_t n, std::int32_t t, DeviceData* r) { return Framed(d, n, t, rules::kDeviceWrite, r); }
std::uint32_t GetDigInput(Driver& d, std::int32_t n, std::int32_t t, DeviceData* r) { return Framed(d, n, t, rules::kDigitalInput, r); }
std::uint32_t SetDigOutput(Driver& d, std::int32_t n, std::int32_t t, DeviceData* r) { return Framed(d, n, t, rules::kDeviceWrite, r); }

std::uint32_t LockCommands(Driver& driver, std::int32_t number) {
  DeviceTable* table = driver.table();
  if (table == nullptr) return ResultNotOpen;
  const int slot = SlotOf(*table, number);
  if (slot < 0) return ResultBadNumber;
  if (platform::Event* lock = driver.local(slot).CommandLock) platform::WaitEvent(lock, platform::kWaitForever);
  return ResultOk;
}

std::uint32_t UnLockCommands(Driver& driver, std::int32_t number) {
  DeviceTable* table = driver.table();
  if (table == nullptr) return ResultNotOpen;
  const int slot = SlotOf(*table, number);
  if (slot < 0) return ResultBadNumber;
  if (platform::Event* lock = driver.local(slot).CommandLock) platform::SignalEvent(lock);
  return ResultOk;
}

}  // namespace vorn::ops
