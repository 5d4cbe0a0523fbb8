// The frame every export runs: device number to slot, the open, link and
// exclusive-access checks, the time-out, the command-channel check, and the
// device's DataLock taken around the operation's own work and released on
// every path.
#pragma once

#include <cstdint>
#include <utility>

#include "driver/device_table.h"
#include "driver/driver.h"
#include "driver/exclusive_access.h"
#include "driver/slot_use.h"
#include "platform/kernel.h"

namespace vorn {

struct OperationRule {
  bool requiresOpen = true;
  bool requiresLinkUp = false;
  ExclusiveCheck exclusive = ExclusiveCheck::None;
  bool requiresCommandChannel = false;
  bool takesDataLock = true;
  std::uint32_t lockFactor = 1;  // GetData waits ten times the time-out
  std::uint32_t lockTimeoutCode = ResultRecordLockTimeout;
};

// The frame of each operation, by the operation's name.
namespace rules {
inline constexpr OperationRule kRecordRead{.lockFactor = 10};
inline constexpr OperationRule kRecord{};
inline constexpr OperationRule kBuffer{.exclusive = ExclusiveCheck::FamilyRule};
inline constexpr OperationRule kDeviceRead{
    .requiresLinkUp = true, .requiresCommandChannel = true, .lockTimeoutCode = ResultLinkLockTimeout};
inline constexpr OperationRule kDeviceWrite{.requiresLinkUp = true,
                                            .exclusive = ExclusiveCheck::FamilyRule,
                                            .requiresCommandChannel = true,
                                            .lockTimeoutCode = ResultLinkLockTimeout};
inline constexpr OperationRule kDigitalInput{.requiresLinkUp = true,
                                             .exclusive = ExclusiveCheck::AlwaysStrict,
                                             .requiresCommandChannel = true,
                                             .lockTimeoutCode = ResultLinkLockTimeout};
inline constexpr OperationRule kExclusiveAccess{.takesDataLock = false};
inline constexpr OperationRule kJournal{.takesDataLock = false};
}  // namespace rules

// Device number to slot. Accepted numbers are the alias (slot 0) and 0..10;
// 10, unless it is the alias, is accepted but has no slot (slot -1).
struct NumberMapping {
  bool accepted;
  int slot;
};
NumberMapping MapNumber(DeviceTable& table, std::int32_t number);

// The slot of a number, or -1 when it has none.
int SlotOf(DeviceTable& table, std::int32_t number);

// The caller's time-out, or the family's CommandTimeout when it is below 1.
std::uint32_t ResolveTimeout(DeviceTable& table, std::int32_t timeout);

// What an operation works with once the frame has let it in.
struct Frame {
  Driver& driver;
  DeviceTable& table;
  int slot;
  ProcessSlot& local;
  std::uint32_t timeoutMs;
  // The handles of this process the operation works with, valid until it
  // answers (see SlotUse).
  SlotHandles handles{};
  const SlotUse* use = nullptr;

  SlotState& state() { return table.slots[slot]; }
  DeviceData& record() { return state().Record.data; }
  const Family& family() const { return driver.family(); }
};

// The open, link-up and exclusive-access tests: 0, or ResultNotOpen.
std::uint32_t CheckAccess(Frame& frame, const OperationRule& rule, const DeviceData* caller);

// Waits for the slot's DataLock for `timeoutMs` × `factor`: 0, `timeoutCode`,
// or ResultNotOpen when another thread's Close released this process's
// objects meanwhile. A lock taken over from a process that died holding it
// also gets back the command channel's token if that died with it.
std::uint32_t TakeDataLock(Frame& frame, std::uint32_t factor, std::uint32_t timeoutCode);
void ReleaseDataLock(Frame& frame);

// Runs `work(frame)` inside the frame; `precheck(frame)` (the operation's own
// argument checks) runs after the time-out is resolved and before the command
// channel test and the lock; a non-zero answer ends the call with it.
// Maps the number and runs `work(table, slot)`; a number without a slot
// answers ResultBadNumber. For the operations that reach a slot without the
// whole frame, or that hand it on to their slot's own entry.
template <typename Work>
std::uint32_t OnNumberedSlot(Driver& driver, std::int32_t number, Work&& work) {
  DeviceTable* table = driver.table();
  if (table == nullptr) return ResultNotOpen;
  const int slot = SlotOf(*table, number);
  if (slot < 0) return ResultBadNumber;
  return work(*table, slot);
}

// The frame for a slot the caller has mapped already (the worker threads
// reach their own slot this way).
template <typename Precheck, typename Work>
std::uint32_t RunSlotFrame(Driver& driver, DeviceTable& table, int slot, std::int32_t timeout,
                           const OperationRule& rule, const DeviceData* caller, Precheck&& precheck, Work&& work) {
  const SlotUse use(driver.local(slot));
  Frame frame{driver, table, slot, driver.local(slot), 0, use.handles(), &use};
  if (std::uint32_t refused = CheckAccess(frame, rule, caller); refused != 0) return refused;
  frame.timeoutMs = ResolveTimeout(table, timeout);
  if (std::uint32_t refused = precheck(frame); refused != 0) return refused;
  if (rule.requiresCommandChannel && Load(table.slots[slot].CommandChannelMark) == 0) return ResultNoCommandChannel;
  if (!rule.takesDataLock) return work(frame);
  if (std::uint32_t refused = TakeDataLock(frame, rule.lockFactor, rule.lockTimeoutCode); refused != 0) {
    return refused;
  }
  const std::uint32_t result = work(frame);
  ReleaseDataLock(frame);
  return result;
}

template <typename Precheck, typename Work>
std::uint32_t RunFrame(Driver& driver, std::int32_t number, std::int32_t timeout, const OperationRule& rule,
                       const DeviceData* caller, Precheck&& precheck, Work&& work) {
  return OnNumberedSlot(driver, number, [&](DeviceTable& table, int slot) {
    return RunSlotFrame(driver, table, slot, timeout, rule, caller, std::forward<Precheck>(precheck),
                        std::forward<Work>(work));
  });
}

inline constexpr auto kNoPrecheck = [](Frame&) -> std::uint32_t { return 0; };

template <typename Work>
std::uint32_t RunFrame(Driver& driver, std::int32_t number, std::int32_t timeout, const OperationRule& rule,
                       const DeviceData* caller, Work&& work) {
  return RunFrame(driver, number, timeout, rule, caller, kNoPrecheck, std::forward<Work>(work));
}

}  // namespace vorn
