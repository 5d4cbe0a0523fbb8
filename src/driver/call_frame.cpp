#include "driver/call_frame.h"

#include <algorithm>

#include "driver/named_lock.h"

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

std::uint32_t CheckAccess(Frame& frame, const OperationRule& rule, const DeviceData* caller) {
  if (!rule.requiresOpen) return 0;
  const int s = frame.slot;
  if (Load(frame.table.slots[s].DeviceOpen) == 0 || frame.local.OpenCount.load() < 1) return ResultNotOpen;
  if (rule.requiresLinkUp && Load(frame.table.slots[s].LinkUp) == 0) return ResultNotOpen;
  if (ExclusiveRefuses(rule.exclusive, frame.family(), Load(frame.record().accessWord), caller)) return ResultNotOpen;
  return 0;
}

namespace {

// A holder that died between taking the command channel's token and handing
// it back took it along, whatever its exchange had come to: before its
// request, or while the control thread served it (the device streaming, its
// answer comes only at the end of the stream, which only a Stop brings). Its
// exchange is given up as one that ran out of time is: a request not sent
// yet never goes out, one sent is left to the control thread, which serves
// the next request meanwhile, and the token goes back to the pool unless it
// is there (a second signal changes nothing; a completion signalled later is
// told from the next request's by its serial).
void RestoreLostToken(Frame& frame) {
  constexpr std::uint32_t kTokenLookMs = 20;
  if (frame.handles.ThreadSignal == nullptr) return;
  Shared(frame.state().SendPermit).store(0);
  platform::WaitEvent(frame.handles.ThreadSignal, kTokenLookMs);
  platform::SignalEvent(frame.handles.ThreadSignal);
}

}  // namespace

std::uint32_t TakeDataLock(Frame& frame, std::uint32_t factor, std::uint32_t timeoutCode) {
  if (frame.handles.DataLock == nullptr) return timeoutCode;
  // Never let a long time-out turn into a short one or a wait without limit.
  const std::uint32_t wait = SaturatedTimeout(std::uint64_t{frame.timeoutMs} * factor);
  switch (TakeNamedLock(frame.handles.DataLock, frame.state().DataLockHolder, wait,
                        frame.use != nullptr ? SlotUseGoesOn : nullptr, frame.use)) {
    case LockOutcome::Obtained: return 0;
    case LockOutcome::TakenOver: RestoreLostToken(frame); return 0;
    case LockOutcome::TimedOut: return timeoutCode;
    case LockOutcome::Abandoned: return ResultNotOpen;
  }
  return timeoutCode;
}

void ReleaseDataLock(Frame& frame) { ReleaseNamedLock(frame.handles.DataLock, frame.state().DataLockHolder); }

}  // namespace vorn
