#include "driver/call_frame.h"

#include <algorithm>

namespace vorn {

NumberMapping MapNumber(DeviceTable& table, std::int32_t number) {
  // Read afresh on every call: a discovery may change the alias at any time.
  if (number == Load(table.AliasNumber)) return {true, 0};
  if (number < 0 || number > kSlotCount) return {false, -1};
  return {true, number < kSlotCount ? number : -1};
}

int SlotOf(DeviceTable& table, std::int32_t number) {
  const NumberMapping mapping = MapNumber(table, number);
  return mapping.accepted ? mapping.slot : -1;
}

std::uint32_t ResolveTimeout(DeviceTable& table, std::int32_t timeout) {
  if (timeout >= 1) return static_cast<std::uint32_t>(timeout);
  return static_cast<std::uint32_t>(std::max<std::int32_t>(Load(table.CommandTimeout), 0));
}

namespace {

std::uint8_t ExclusiveFlags(std::uint16_t accessWord) { return static_cast<std::uint8_t>(accessWord >> 8); }

bool ExclusiveRefuses(Frame& frame, ExclusiveCheck check, const DeviceData* caller) {
  if (check == ExclusiveCheck::None) return false;
  const std::uint8_t held = ExclusiveFlags(Load(frame.record().accessWord));
  if (held == 0) return false;
  const bool holderMayPass =
      check == ExclusiveCheck::FamilyRule && frame.family().exclusiveRule == ExclusiveRule::HolderMayPass;
  return !(holderMayPass && caller != nullptr && ExclusiveFlags(caller->accessWord) == held);
}

}  // namespace

std::uint32_t CheckAccess(Frame& frame, const OperationRule& rule, const DeviceData* caller) {
  if (!rule.requiresOpen) return 0;
  const int s = frame.slot;
  if (Load(frame.table.DeviceOpen[s]) == 0 || frame.local.OpenCount.load() < 1) return ResultNotOpen;
  if (rule.requiresLinkUp && Load(frame.table.LinkUp[s]) == 0) return ResultNotOpen;
  if (ExclusiveRefuses(frame, rule.exclusive, caller)) return ResultNotOpen;
  return 0;
}

bool TakeDataLock(Frame& frame, std::uint32_t factor) {
  if (frame.local.DataLock == nullptr) return false;
  // Never let a long time-out turn into a wait without limit.
  const std::uint64_t wanted = std::uint64_t{frame.timeoutMs} * factor;
  const auto wait = static_cast<std::uint32_t>(std::min<std::uint64_t>(wanted, platform::kWaitForever - 1));
  return platform::WaitEvent(frame.local.DataLock, wait) == platform::WaitResult::Obtained;
}

void ReleaseDataLock(Frame& frame) { platform::SignalEvent(frame.local.DataLock); }

}  // namespace vorn
