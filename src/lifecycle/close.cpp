// Close: ends one open of a device by this process; the process that created
// the device also stops its worker threads and releases its objects.
#include <utility>

#include "driver/call_frame.h"
#include "driver/named_lock.h"
#include "lifecycle/lifecycle_operations.h"
#include "driver/slot_use.h"
#include "driver/worker_wake.h"
#include "lifecycle/device_objects.h"
#include "link/discovery.h"
#include "link/slot_links.h"
#include "platform/kernel.h"
#include "record/device_data.h"

namespace vorn {

namespace {

constexpr int kThreadWaitPauses = 100;
constexpr std::uint32_t kThreadWaitPauseMs = 20;

void RequestStop(SlotState& state, ProcessSlot& local) {
  Store(state.Supervisor.Stop, 1);
  Store(state.Control.Stop, 1);
  Store(state.Receive.Stop, 1);
  VORN_SHARED_FIELD(state.Record, adcRunning).store(0);
  VORN_SHARED_FIELD(state.Record, dacRunning).store(0);
  Store(state.Output.Stop, 1);
  Store(state.DeviceOpen, 0);
  Store(state.Opening, 0);
  local.OwnsDevice.store(0);
  WakeWorkers(local, kWakeAll);  // each sees its stop at once
}

bool WaitForThreads(SlotState& state) {
  for (int pause = 0; pause < kThreadWaitPauses && AnyWorkerRunning(state); ++pause) {
    platform::SleepMs(kThreadWaitPauseMs);
  }
  return !AnyWorkerRunning(state);
}

// The owner's part of a Close. `keepProcessObjects`: this process holds
// other opens of the slot, whose handles and views stay until its last Close
// (as an attached process keeps its own when the owner closes).
std::uint32_t CloseAsOwner(Frame& frame, bool keepProcessObjects) {
  SlotState& state = frame.state();
  // The outcome is not examined: Close goes on either way, and keeps the lock.
  const LockOutcome locked = frame.handles.DataLock != nullptr
                                 ? TakeNamedLock(frame.handles.DataLock, state.DataLockHolder, frame.timeoutMs)
                                 : LockOutcome::TimedOut;
  Store(state.OwnerProcess, 0);
  RequestStop(state, frame.local);
  const bool stopped = WaitForThreads(state);
  // A send that was still on its way when the counts were reset may have
  // counted itself since: the next open starts from clean counts.
  if (CBthSocket* link = MadeLinkSocket(frame.driver, frame.slot)) link->ResetFlowControl();
  if (!keepProcessObjects) {
    RetireProcessObjects(frame.local);
  } else if (Holds(locked) || Load(state.DataLockHolder) == platform::CurrentProcessIdentity()) {
    // This process keeps its handle of the lock: left taken by a live
    // process, the lock would refuse every later first open of the slot
    // (this process's own too) until its other opens end.
    ReleaseNamedLock(frame.handles.DataLock, state.DataLockHolder);
  }
  Store(state.CommandChannelMark, 0);
  Store(state.CommandMappingMark, 0);
  Store(state.ReceiveBuffer, 0);
  Store(state.OutputBuffer, 0);
  // A worker thread still running holds its own reference to its buffer.
  frame.local.ReceiveWork.reset();
  frame.local.OutputWork.reset();
  return stopped ? ResultOk : ResultThreadsAlive;
}

// Ends one open of this process: the pairing and the process's link go, and
// the count drops by one. Answers whether other opens of this process remain.
bool EndOneOpen(Driver& driver, DeviceTable& table, int slot) {
  ProcessSlot& local = driver.local(slot);
  // Only this slot's own link: the other devices of the family keep theirs.
  CBthSocket* link = MadeLinkSocket(driver, slot);
  if (link != nullptr) link->ResetFlowControl();
  if (local.OpenCount.load() <= 0) return false;
  RemoveSlotPairing(table, slot);
  const bool othersRemain = local.OpenCount.fetch_sub(1) - 1 > 0;
  if (link != nullptr) link->CloseLink();
  return othersRemain;
}

enum class CloseOf { OneOpen, FailedFirstOpen };

std::uint32_t CloseOpen(Driver& driver, DeviceTable& table, int slot, std::uint32_t timeoutMs, CloseOf what) {
  // This call's own use keeps the objects it releases until it answers.
  const SlotUse use(driver.local(slot));
  Frame frame{driver, table, slot, driver.local(slot), timeoutMs, use.handles(), &use};
  ProcessSlot& local = frame.local;
  const bool othersRemain = EndOneOpen(driver, table, slot);
  // Other opens of this process keep the device. The data lock is not
  // signalled here: this Close did not take it. A first open that failed
  // is undone all the same: its device never came to serve those opens.
  if (othersRemain && what == CloseOf::OneOpen) return ResultOk;
  std::uint32_t result = ResultOk;
  if (local.OwnsDevice.load() == 0) {
    if (!othersRemain) RetireProcessObjects(local);
  } else {
    result = CloseAsOwner(frame, othersRemain);
  }
  if (local.OpenCount.load() == 0) ReleaseOpenMark(local);
  return result;
}

}  // namespace

void ReleaseOpenMark(ProcessSlot& local) {
  if (platform::Event* mark = std::exchange(local.OpenMark, nullptr)) platform::CloseEvent(mark);
}

std::uint32_t CloseSlot(Driver& driver, DeviceTable& table, int slot, std::uint32_t timeoutMs) {
  return CloseOpen(driver, table, slot, timeoutMs, CloseOf::OneOpen);
}

std::uint32_t UndoFirstOpen(Driver& driver, DeviceTable& table, int slot, std::uint32_t timeoutMs) {
  return CloseOpen(driver, table, slot, timeoutMs, CloseOf::FailedFirstOpen);
}

namespace ops {

std::uint32_t Close(Driver& driver, std::int32_t number, std::int32_t timeout) {
  return OnNumberedSlot(driver, number, [&](DeviceTable& table, int slot) {
    return CloseSlot(driver, table, slot, ResolveTimeout(table, timeout));
  });
}

}  // namespace ops
}  // namespace vorn
