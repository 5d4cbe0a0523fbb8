/*
 * Maps wake bits to a slot's events through one table, shared by the path that uses the process's
 * own handles and the path that opens them by name. Readiness goes the other way, through a
 * condition variable.
 */
#include "driver/worker_wake.h"

#include "platform/kernel.h"

namespace vorn {

namespace {

struct Target {
  WakeTarget target;
  ObjectKind kind;
  platform::Event* ProcessSlot::*handle;
};

constexpr Target kTargets[] = {
    {kWakeControl, ObjectKind::RequestPosted, &ProcessSlot::RequestPosted},
    {kWakeReceive, ObjectKind::ReceiveWake, &ProcessSlot::ReceiveWake},
    {kWakeOutput, ObjectKind::OutputWake, &ProcessSlot::OutputWake},
    {kWakeSupervisor, ObjectKind::SupervisorWake, &ProcessSlot::SupervisorWake},
};

}  // namespace

void WakeWorkers(ProcessSlot& local, unsigned targets) {
  for (const Target& t : kTargets) {
    platform::Event* event = local.*t.handle;
    // A mask of 6 signals the receive and output events; an entry without a handle is skipped.
    if ((targets & t.target) != 0 && event != nullptr) platform::SignalEvent(event);
  }
}

void WakeWorkersByName(const Family& family, int slot, unsigned targets) {
  for (const Target& t : kTargets) {
    if ((targets & t.target) == 0) continue;
    // An event that cannot be opened is skipped and the remaining targets are still tried.
    if (platform::Event* event = platform::OpenNamedEvent(NameOf(family, t.kind, slot).text)) {
      platform::SignalEvent(event);
      platform::CloseEvent(event);
    }
  }
}

void NotifyReadiness(ProcessSlot& local) {
  // Taking the lock orders the flag before a waiter's test of it.
  { const std::lock_guard<std::mutex> hold(local.ReadyLock); }
  local.ReadyChanged.notify_all();
}

}  // namespace vorn
