// Waking a device's worker threads: they sleep until an export or another
// thread gives them work (Start, Stop, Close, a request, a change of the
// link), each on a named event of its own, and Open sleeps until they report
// ready.
#pragma once

#include "driver/device_table.h"

namespace vorn {

enum WakeTarget : unsigned {
  kWakeControl = 1,
  kWakeReceive = 2,
  kWakeOutput = 4,
  kWakeSupervisor = 8,
  kWakeAll = 15,
};

// Signals the named workers through this process's handles of the slot.
void WakeWorkers(ProcessSlot& local, unsigned targets);

// The same through handles opened by name for the moment: for a worker
// thread, whose process's handles a Close may release meanwhile.
void WakeWorkersByName(const Family& family, int slot, unsigned targets);

// Tells an Open waiting in this process that a worker changed its readiness
// (its flag is stored before this is called).
void NotifyReadiness(ProcessSlot& local);

}  // namespace vorn
