#include "engine/worker.h"

#include "driver/worker_wake.h"
#include "link/slot_links.h"
#include "platform/kernel.h"

namespace vorn::engine {

namespace {

struct Launch {
  WorkerProcedure procedure;
  std::unique_ptr<WorkerStart> start;
};

// Owns the Launch for the whole call, so the WorkerStart that a Worker refers to outlives it.
std::uint32_t RunWorker(void* argument) {
  std::unique_ptr<Launch> launch(static_cast<Launch*>(argument));
  return launch->procedure(*launch->start);
}

// The event that wakes each kind of thread: the control thread is woken by a
// posted request.
ObjectKind WakeOf(WorkerKind kind) {
  switch (kind) {
    case WorkerKind::Control: return ObjectKind::RequestPosted;
    case WorkerKind::Receive: return ObjectKind::ReceiveWake;
    case WorkerKind::Output: return ObjectKind::OutputWake;
    case WorkerKind::Supervisor: return ObjectKind::SupervisorWake;
  }
  return ObjectKind::SupervisorWake;
}

}  // namespace

Worker::Worker(WorkerStart& start)
    : driver(*start.driver),
      table(*start.driver->table()),
      slot(start.slot),
      state(table.slots[start.slot]),
      flags(FlagsOf(state, start.kind)),
      local(start.driver->local(start.slot)),
      link(LinkSocket(*start.driver, start.slot)),
      family(start.driver->family()),
      view(start.view),
      journal(start.journal),
      buffer(start.buffer ? start.buffer->data() : nullptr),
      wake(platform::OpenNamedEvent(NameOf(family, WakeOf(start.kind), slot).text)),
      start_(start) {}

Worker::~Worker() {
  if (wake != nullptr) platform::CloseEvent(wake);
  if (start_.view != nullptr) platform::UnmapView(start_.view);
  start_.view = nullptr;
  if (start_.journal != nullptr) platform::UnmapView(start_.journal);
  start_.journal = nullptr;
  local.LiveWorkers.fetch_sub(1);
}

void Worker::Enter() {
  Store(flags.Ready, 0);
  Store(flags.StopAck, 0);
  Store(flags.Running, 1);
}

void Worker::MarkReady() {
  // Stored before the notification, because the waiting Open tests this flag when it wakes.
  Store(flags.Ready, 1);
  NotifyReadiness(local);
  Store(flags.StopAck, 1);
}

void Worker::Leave() { Store(flags.Running, 0); }

// Whole steps only, so the time rounds up: 50 ms in steps of 20 sleeps three times, 60 ms. A
// `stepMs` of 0 would never finish.
bool Worker::Pause(std::int32_t& stop, std::uint32_t totalMs, std::uint32_t stepMs) {
  for (std::uint32_t slept = 0; slept < totalMs; slept += stepMs) {
    if (Load(stop) == 1) return false;
    platform::SleepMs(stepMs);
  }
  // Catches a stop set during the last sleep.
  return Load(stop) != 1;
}

void Worker::Doze(platform::Event* wake, std::uint32_t timeoutMs, std::uint32_t pollMs) {
  if (wake == nullptr) {
    platform::SleepMs(pollMs);
  } else {
    platform::DozeOnEvent(wake, timeoutMs);
  }
}

bool StartWorker(WorkerProcedure procedure, std::unique_ptr<WorkerStart> start) {
  // Counted before the thread runs, so a process that ends at once still
  // waits for it; the thread's Worker takes the count off when it ends.
  std::atomic<std::int32_t>& live = start->driver->local(start->slot).LiveWorkers;
  live.fetch_add(1);
  auto launch = std::make_unique<Launch>(Launch{procedure, std::move(start)});
  if (!platform::StartThread(RunWorker, launch.get())) {
    if (launch->start->view != nullptr) platform::UnmapView(launch->start->view);
    if (launch->start->journal != nullptr) platform::UnmapView(launch->start->journal);
    live.fetch_sub(1);
    return false;
  }
  launch.release();  // the thread owns it now
  return true;
}

std::uint32_t EmptyThread(WorkerStart& start) {
  // Built for its destructor alone, which balances the count StartWorker raised.
  Worker worker(start);
  return 0;
}

}  // namespace vorn::engine
