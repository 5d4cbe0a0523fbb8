// What the worker threads of an open device share: their start, the items of
// their slot, the stop and missing-buffer tests, and pauses that a stop
// request cuts short.
#pragma once

#include <array>
#include <cstdint>
#include <memory>

#include "driver/device_table.h"
#include "driver/driver.h"
#include "link/bth_socket.h"
#include "record/device_data.h"

namespace vorn::platform {
struct Event;
}  // namespace vorn::platform

namespace vorn::engine {

// What a worker thread is started with, and owns while it runs: its own view
// of the mapping it works on and its work buffer. Close and RemBuffer release
// the process's own view and entries; a thread that is still running keeps
// using its own until it ends.
struct WorkerStart {
  Driver* driver = nullptr;
  int slot = 0;
  WorkerKind kind = WorkerKind::Control;
  void* view = nullptr;                // unmapped when the thread ends
  void* journal = nullptr;             // the receive thread's view of its journal; unmapped as view
  std::shared_ptr<WorkBuffer> buffer;  // the receive or output work buffer
};

// The slot a worker thread serves.
class Worker {
 public:
  explicit Worker(WorkerStart& start);
  ~Worker();
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  Driver& driver;
  DeviceTable& table;
  const int slot;
  SlotState& state;    // the slot's shared items
  WorkerFlags& flags;  // this thread's own flags among them
  ProcessSlot& local;
  CBthSocket& link;
  const Family& family;
  void* const view;
  void* const journal;  // null: the thread keeps no journal
  std::uint8_t* const buffer;

  SharedRecord& shared() { return state.Record; }

  // Every thread's steps around its work, on its own flags. Enter as it
  // starts (the output thread at each pass, the control thread at each
  // connection): in its loop, not ready, moving nothing. MarkReady once its
  // start steps are done, which wakes an Open waiting in this process. Leave
  // as it ends.
  void Enter();
  void MarkReady();
  void Leave();
  // 0 while the thread moves data (receive: input, output: output), else 1.
  void SetStopAck(int value) { Store(flags.StopAck, value); }

  // The event that wakes this thread when an export or another thread has
  // work for it; null when it could not be opened (the thread then polls).
  platform::Event* const wake;

  // Sleeps `totalMs` in steps of `stepMs`; false as soon as `stop` reads 1.
  bool Pause(std::int32_t& stop, std::uint32_t totalMs, std::uint32_t stepMs = 20);

  // Sleeps until `wake` is signalled (an export or another thread has work
  // for this one, or asks it to stop) or `timeoutMs` have passed; without
  // the event, a short pause of `pollMs` instead.
  static void Doze(platform::Event* wake, std::uint32_t timeoutMs, std::uint32_t pollMs);

  // How long a sleeping worker waits at most without a signal: long enough
  // that an idle device costs next to nothing, short enough that a stop flag
  // set without a signal is still seen.
  static constexpr std::uint32_t kDozeMs = 2000;

 private:
  WorkerStart& start_;
};

// Starts `procedure` on a thread of its own with `start`; false when the
// thread could not be started (`start` is then released).
using WorkerProcedure = std::uint32_t (*)(WorkerStart& start);
bool StartWorker(WorkerProcedure procedure, std::unique_ptr<WorkerStart> start);

// The fourth thread of a family without a link supervisor.
std::uint32_t EmptyThread(WorkerStart& start);

}  // namespace vorn::engine
