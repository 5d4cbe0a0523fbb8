#include "lifecycle/plain_open.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <memory>
#include <utility>
#include <new>

#include "acquisition/journal.h"
#include "driver/named_lock.h"
#include "driver/named_mapping.h"
#include "driver/slot_use.h"
#include "engine/control_thread.h"
#include "engine/output_thread.h"
#include "engine/receive_thread.h"
#include "engine/supervisor_thread.h"
#include "engine/worker.h"
#include "lifecycle/device_objects.h"
#include "lifecycle/first_open_lock.h"
#include "link/discovery.h"
#include "link/slot_assignment.h"
#include "platform/kernel.h"
#include "record/device_data.h"
#include "link/slot_links.h"

namespace vorn {

namespace {

constexpr std::int32_t kCommandTimeoutMin = 200;
constexpr std::int32_t kLinkTimeoutMin = 10000;
constexpr std::int32_t kChannelMin = -1;
constexpr std::int32_t kChannelMax = 30;
constexpr std::int32_t kConnectFailedFlag = VornLinkConnectFailed;
constexpr int kConnectFailurePauses = 10;
constexpr std::uint32_t kConnectFailurePauseMs = 200;
constexpr std::uint32_t kThreadStartPauseMs = 20;
constexpr std::uint32_t kAttachLockFactor = 3;
constexpr int kControlEndPolls = 100;
constexpr std::uint32_t kControlEndPollMs = 10;

// A failed open is taken back by how far it got: an attach closes the
// events it opened and takes back its count (FailAttach); a first open that
// fails before the slot is initialised takes back its count (UndoCount); one
// that fails in any later step is taken back whole as by Close (Undo), which
// stops what was started and releases what was made.
class Opening {
 public:
  Opening(Driver& driver, DeviceTable& table, int slot, std::uint32_t lockTimeout)
      : driver_(driver),
        table_(table),
        s_(slot),
        state_(table.slots[slot]),
        local_(driver.local(slot)),
        t_(lockTimeout) {}

  std::uint32_t Attach();
  std::uint32_t FirstOpen(const OpenArguments& arguments);

 private:
  ObjectName Name(ObjectKind kind) const { return NameOf(driver_.family(), kind, s_); }
  void UndoCount() { local_.OpenCount.fetch_sub(1); }
  std::uint32_t FailAttach(std::uint32_t code);
  std::uint32_t OpenEvents();
  std::uint32_t MapCommandBuffer();
  std::uint32_t ReachDevice();
  std::uint32_t Undo(std::uint32_t code);
  void InitialiseSlot(const OpenArguments& arguments);
  std::uint32_t CreateEvents();
  std::uint32_t TakeDeviceLock();
  std::array<std::pair<ObjectKind, platform::Event**>, 4> WakeEvents() {
    return {{{ObjectKind::RequestPosted, &local_.RequestPosted},
             {ObjectKind::ReceiveWake, &local_.ReceiveWake},
             {ObjectKind::OutputWake, &local_.OutputWake},
             {ObjectKind::SupervisorWake, &local_.SupervisorWake}}};
  }
  // An attaching process signals the threads through these when it starts
  // or stops a stream or posts a request.
  void OpenWakeEvents() {
    for (auto [kind, handle] : WakeEvents()) *handle = platform::OpenNamedEvent(Name(kind).text);
  }
  std::uint32_t CreateMappings();
  void MapJournal();
  std::uint32_t AllocateWorkBuffers();
  bool StartWorker(WorkerKind kind, engine::WorkerProcedure procedure, platform::Mapping* viewOf,
                   std::shared_ptr<WorkBuffer> buffer);
  std::uint32_t StartControlThread();
  std::uint32_t AwaitControlThread();
  std::uint32_t StartDataThreads();
  std::uint32_t HandOverDevice();
  bool AwaitReadiness();
  bool ControlThreadEnded();

  Driver& driver_;
  DeviceTable& table_;
  const int s_;
  SlotState& state_;
  ProcessSlot& local_;
  const std::uint32_t t_;
};

// A failed attach: the objects it opened go, as a Close releases them (an
// export another thread started meanwhile keeps them until it answers), and
// the open it counted.
std::uint32_t Opening::FailAttach(std::uint32_t code) {
  RetireProcessObjects(local_);
  UndoCount();
  return code;
}

std::uint32_t Opening::MapCommandBuffer() {
  const std::lock_guard<std::mutex> guard(local_.Guard);
  switch (MapNamedMapping(Name(ObjectKind::CommandMapping).text, ObjectKind::CommandMapping,
                          local_.CommandMappingHandle, local_.CommandView)) {
    case MapStep::Done: return ResultOk;
    case MapStep::MappingFailed: return ResultAttachCommandMapping;
    case MapStep::ViewFailed: return ResultAttachCommandView;
  }
  return ResultAttachCommandView;
}

std::uint32_t Opening::Attach() {
  if (local_.OpenCount.load() > 1) return ResultOk;
  if (const std::uint32_t failed = OpenEvents(); failed != ResultOk) return FailAttach(failed);
  std::uint64_t& holder = state_.DataLockHolder;
  if (!Holds(TakeNamedLock(local_.DataLock, holder, SaturatedTimeout(std::uint64_t{t_} * kAttachLockFactor)))) {
    return FailAttach(ResultLinkLockTimeout);
  }
  std::uint32_t result = ResultOk;
  if (Load(state_.CommandChannelMark) == 0 || Load(state_.CommandMappingMark) == 0) {
    result = ResultNotPublished;
  } else if (local_.CommandMappingHandle == nullptr || local_.CommandView.load() == nullptr) {
    result = MapCommandBuffer();
  }
  ReleaseNamedLock(local_.DataLock, holder);
  return result == ResultOk ? static_cast<std::uint32_t>(ResultOk) : FailAttach(result);
}

std::uint32_t Opening::OpenEvents() {
  const std::lock_guard<std::mutex> guard(local_.Guard);
  local_.CommandLock = platform::OpenNamedEvent(Name(ObjectKind::CommandLock).text);
  if (local_.CommandLock == nullptr) return ResultAttachCommandLock;
  local_.DataLock = platform::OpenNamedEvent(Name(ObjectKind::DataLock).text);
  if (local_.DataLock == nullptr) return ResultAttachDataLock;
  local_.ThreadSignal = platform::OpenNamedEvent(Name(ObjectKind::ThreadSignal).text);
  if (local_.ThreadSignal == nullptr) return ResultAttachThreadSignal;
  OpenWakeEvents();
  return ResultOk;
}

// The channel check and, unless the link is up, its connect; a failed
// connect is recorded in LinkStatus and paused after.
std::uint32_t Opening::ReachDevice() {
  const std::int32_t channel = Load(state_.Channel);
  if (channel < kChannelMin || channel > kChannelMax) return ResultBadChannel;
  CBthSocket& link = LinkSocket(driver_, s_);
  if (link.Connected()) return ResultOk;
  link.ResetFlowControl();  // a new connection starts with nothing outstanding
  Store(state_.LinkStatus, 0);
  if (const int error = link.ConnectLink(state_.Address.bytes); error != 0) {
    Store(state_.LinkStatus, error | kConnectFailedFlag);
    for (int pause = 0; pause < kConnectFailurePauses; ++pause) platform::SleepMs(kConnectFailurePauseMs);
    return ResultConnectFailed;
  }
  return ResultOk;
}

// Every failure of a first open from the events on is undone as Close undoes
// it, whatever other opens this process holds. A control thread that ended
// at its start tells why in the link status, which is read once that is done.
std::uint32_t Opening::Undo(std::uint32_t code) {
  UndoFirstOpen(driver_, table_, s_, static_cast<std::uint32_t>(Load(table_.CommandTimeout)));
  if (code == ResultControlFailed) return code | static_cast<std::uint32_t>(Load(state_.LinkStatus));
  return code;
}

void Opening::InitialiseSlot(const OpenArguments& arguments) {
  local_.OwnsDevice = 1;
  Store(state_.OwnerProcess, platform::CurrentProcessIdentity());
  Store(state_.Opening, 1);
  Store(table_.CommandTimeout, std::max(arguments.commandTimeout, kCommandTimeoutMin));
  Store(table_.LinkTimeout, std::max(arguments.linkTimeout, kLinkTimeoutMin));
  for (std::int32_t* item :
       {&state_.Control.Running, &state_.Receive.Running, &state_.Output.Running, &state_.Supervisor.Running,
        &state_.LinkUp, &state_.Receive.Ready, &state_.Output.Ready, &state_.Output.StopAck}) {
    Store(*item, 0);
  }
  Store(state_.CommandChannelMark, 0);
  Store(state_.CommandMappingMark, 0);
  Store(state_.ReceiveBuffer, 0);
  Store(state_.OutputBuffer, 0);
  // Event handles this process still held from an earlier attach are
  // released, not forgotten; its views stay where its callers have them
  // (CreateMappings uses them), until RemBuffer or its last Close.
  RetireProcessEvents(local_);
}

std::uint32_t Opening::CreateEvents() {
  const std::lock_guard<std::mutex> guard(local_.Guard);
  local_.CommandLock = platform::CreateNamedEvent(Name(ObjectKind::CommandLock).text, true);
  if (local_.CommandLock == nullptr) return ResultCreateCommandLock;
  local_.DataLock = platform::CreateNamedEvent(Name(ObjectKind::DataLock).text, true);
  if (local_.DataLock == nullptr) return ResultCreateDataLock;
  local_.ThreadSignal = platform::CreateNamedEvent(Name(ObjectKind::ThreadSignal).text, false);
  if (local_.ThreadSignal == nullptr) return ResultCreateThreadSignal;
  // The wake-up events are not required: without one, its thread polls.
  for (auto [kind, handle] : WakeEvents()) *handle = platform::CreateNamedEvent(Name(kind).text, false);
  // A token left from the device's last life (an event other processes kept)
  // would let this open go on before the control thread has signalled.
  platform::WaitEvent(local_.ThreadSignal, 0);
  return ResultOk;
}

// From here on this call holds the device's lock (Close waits for it).
std::uint32_t Opening::TakeDeviceLock() {
  return Holds(TakeNamedLock(local_.DataLock, state_.DataLockHolder, t_)) ? ResultOk : ResultLinkLockTimeout;
}

// The command mapping, and already the two sample rings: the control thread
// records their addresses in the record at its first connection. A mapping
// this process holds from an attach is kept with its view.
std::uint32_t Opening::CreateMappings() {
  const std::lock_guard<std::mutex> guard(local_.Guard);
  const struct {
    ObjectKind kind;
    platform::Mapping*& handle;
    std::atomic<void*>& view;
    std::uint32_t mappingFailed;
    std::uint32_t viewFailed;
  } mappings[] = {
      {ObjectKind::CommandMapping, local_.CommandMappingHandle, local_.CommandView, ResultCreateCommandMapping,
       ResultCreateCommandView},
      {ObjectKind::AdcMapping, local_.AdcMappingHandle, local_.AdcView, ResultCreateAdcMapping, ResultCreateAdcView},
      {ObjectKind::DacMapping, local_.DacMappingHandle, local_.DacView, ResultCreateDacMapping, ResultCreateDacView},
  };
  for (const auto& mapping : mappings) {
    // Mapped already by this process (an attach and its Buffer): the same
    // named object, which this process's hold has kept alive.
    if (mapping.handle != nullptr && mapping.view.load() != nullptr) continue;
    switch (MapNamedMapping(Name(mapping.kind).text, mapping.kind, mapping.handle, mapping.view)) {
      case MapStep::Done: break;
      case MapStep::MappingFailed: return mapping.mappingFailed;
      case MapStep::ViewFailed: return mapping.viewFailed;
    }
  }
  MapJournal();
  Store(state_.CommandMappingMark, RecordAddress(local_.CommandMappingHandle));
  Store(state_.CommandChannelMark, RecordAddress(local_.CommandView.load()));
  return ResultOk;
}

// The acquisition journal beside the input ring. It is not required: without
// it the receive thread keeps none, and JournalRead answers why. A journal
// that survived in another process's hands goes on with its numbers.
void Opening::MapJournal() {
  if (local_.JournalMappingHandle != nullptr) return;
  const ObjectKind kind = ObjectKind::JournalMapping;
  if (MapNamedMapping(Name(kind).text, kind, local_.JournalMappingHandle, local_.JournalView) == MapStep::Done) {
    InitialiseJournal(local_.JournalView.load(), kJournalMappingBytes);
  }
}

std::uint32_t Opening::AllocateWorkBuffers() {
  local_.ReceiveWork.reset(new (std::nothrow) WorkBuffer{});
  if (!local_.ReceiveWork) return ResultNoReceiveBuffer;
  Store(state_.ReceiveBuffer, reinterpret_cast<std::uintptr_t>(local_.ReceiveWork.get()));
  local_.OutputWork.reset(new (std::nothrow) WorkBuffer{});
  if (!local_.OutputWork) return ResultNoOutputBuffer;
  Store(state_.OutputBuffer, reinterpret_cast<std::uintptr_t>(local_.OutputWork.get()));
  return ResultOk;
}

// Clears the worker's stop flag and starts it with its own view of `viewOf` (if any) and a reference to
// its work buffer: false when it did not start.
bool Opening::StartWorker(WorkerKind kind, engine::WorkerProcedure procedure, platform::Mapping* viewOf,
                          std::shared_ptr<WorkBuffer> buffer) {
  Store(FlagsOf(state_, kind).Stop, 0);
  auto start = std::make_unique<engine::WorkerStart>();
  start->kind = kind;
  start->driver = &driver_;
  start->slot = s_;
  start->buffer = std::move(buffer);
  if (viewOf != nullptr) {
    const std::size_t viewBytes = kind == WorkerKind::Control ? kCommandViewBytes : 0;
    start->view = platform::MapView(viewOf, platform::Placement::Anywhere, viewBytes);
    if (start->view == nullptr) return false;
  }
  // The receive thread writes the journal through a view of its own, as it
  // writes the ring.
  if (kind == WorkerKind::Receive && local_.JournalMappingHandle != nullptr) {
    start->journal = platform::MapView(local_.JournalMappingHandle, platform::Placement::Anywhere);
  }
  return engine::StartWorker(procedure, std::move(start));
}

std::uint32_t Opening::StartControlThread() {
  local_.ThreadArg = s_;
  return StartWorker(WorkerKind::Control, engine::ControlThread, local_.CommandMappingHandle, nullptr)
             ? ResultOk
             : ResultStartControl;
}

// The control thread's first signal: it has connected, or it has ended.
std::uint32_t Opening::AwaitControlThread() {
  platform::SleepMs(kThreadStartPauseMs);
  if (platform::WaitEvent(local_.ThreadSignal, static_cast<std::uint32_t>(Load(table_.LinkTimeout))) !=
      platform::WaitResult::Obtained) {
    return ResultThreadTimeout;
  }
  return ControlThreadEnded() ? ResultControlFailed : ResultOk;
}

std::uint32_t Opening::StartDataThreads() {
  Store(state_.DeviceOpen, 1);
  if (!StartWorker(WorkerKind::Receive, engine::ReceiveThread, local_.AdcMappingHandle, local_.ReceiveWork))
    return ResultStartReceive;
  if (!StartWorker(WorkerKind::Output, engine::OutputThread, local_.DacMappingHandle, local_.OutputWork))
    return ResultStartOutput;
  const engine::WorkerProcedure fourth =
      driver_.family().hasLinkSupervisor ? engine::LinkSupervisorThread : engine::EmptyThread;
  if (!StartWorker(WorkerKind::Supervisor, fourth, nullptr, nullptr)) return ResultStartSupervisor;
  return ResultOk;
}

// The token goes to the first command operation and the lock to the other
// callers; then the worker threads are given the link time-out to be ready.
std::uint32_t Opening::HandOverDevice() {
  platform::SignalEvent(local_.ThreadSignal);
  ReleaseNamedLock(local_.DataLock, state_.DataLockHolder);
  return AwaitReadiness() ? ResultOk : ResultNotReady;
}

// The threads report their readiness as it comes, so Open goes on the moment
// the last one is ready; at most LinkTimeout in all. A link supervisor is
// waited for until it runs, so the device Open answers for has all its
// threads at work.
bool Opening::AwaitReadiness() {
  const bool supervised = driver_.family().hasLinkSupervisor;
  const auto ready = [&] {
    return Load(state_.LinkUp) != 0 && Load(state_.Receive.Ready) != 0 && Load(state_.Output.Ready) != 0 &&
           (!supervised || Load(state_.Supervisor.Running) != 0);
  };
  std::unique_lock<std::mutex> hold(local_.ReadyLock);
  return local_.ReadyChanged.wait_for(hold, std::chrono::milliseconds(Load(table_.LinkTimeout)), ready);
}

// The control thread signals its end before it lowers its running flag. While
// this call holds the device's lock no request can complete, so a signal
// without the link up is that end: the flag is given a moment to follow.
bool Opening::ControlThreadEnded() {
  for (int poll = 0; poll < kControlEndPolls && Load(state_.LinkUp) == 0 && Load(state_.Control.Running) != 0; ++poll) {
    platform::SleepMs(kControlEndPollMs);
  }
  return Load(state_.Control.Running) == 0;
}

std::uint32_t Opening::FirstOpen(const OpenArguments& arguments) {
  if (const std::uint32_t refused = ReachDevice(); refused != ResultOk) {
    UndoCount();
    return refused;
  }
  InitialiseSlot(arguments);
  // The steps of a first open, in order: the first that fails ends it.
  using Step = std::uint32_t (Opening::*)();
  static constexpr Step kSteps[] = {
      &Opening::CreateEvents,        &Opening::TakeDeviceLock,     &Opening::CreateMappings,
      &Opening::AllocateWorkBuffers, &Opening::StartControlThread, &Opening::AwaitControlThread,
      &Opening::StartDataThreads,    &Opening::HandOverDevice,
  };
  for (const Step step : kSteps) {
    if (const std::uint32_t failed = (this->*step)(); failed != ResultOk) return Undo(failed);
  }
  Store(state_.Opening, 0);
  return static_cast<std::uint32_t>(Load(state_.LinkStatus));
}

// The open marks of this library's width and of the other one.
constexpr bool kWide = sizeof(void*) == 8;
constexpr ObjectKind kOwnMark = kWide ? ObjectKind::OpenMarkX64 : ObjectKind::OpenMarkX86;
constexpr ObjectKind kOtherMark = kWide ? ObjectKind::OpenMarkX86 : ObjectKind::OpenMarkX64;

// Takes this process's hold of its width's open mark, unless it holds it
// already: ResultOtherWidth when the other width has the slot open. Called
// under the first-open lock, which both widths share, so two processes of
// different widths never both pass.
std::uint32_t HoldOpenMark(Driver& driver, int slot) {
  ProcessSlot& local = driver.local(slot);
  if (local.OpenMark != nullptr) return ResultOk;
  if (platform::Event* other = platform::OpenNamedEvent(NameOf(driver.family(), kOtherMark, slot).text)) {
    platform::CloseEvent(other);
    return ResultOtherWidth;
  }
  local.OpenMark = platform::CreateNamedEvent(NameOf(driver.family(), kOwnMark, slot).text, false);
  // The mark is the first event an open makes: when it cannot be made, the
  // device's events cannot either, and the answer is the first one's code.
  if (local.OpenMark == nullptr) return ResultCreateCommandLock;
  return ResultOk;
}

std::uint32_t FirstOpenLockWait(DeviceTable& table, std::uint32_t t) {
  const std::uint64_t link = static_cast<std::uint32_t>(std::max(Load(table.LinkTimeout), kLinkTimeoutMin));
  return SaturatedTimeout(2 * link + 3ull * t);
}

// The entries a slot keeps when its owner process ended without Close: the
// threads and the link died with it. Cleared so that a first open starts the
// device again; the other processes' handles stay as they are.
void ClearAbandonedSlot(DeviceTable& table, int s) {
  SlotState& state = table.slots[s];
  AskWorkersToStop(state);
  for (std::int32_t* item :
       {&state.Control.Running, &state.Receive.Running, &state.Output.Running, &state.Supervisor.Running, &state.LinkUp,
        &state.Receive.Ready, &state.Output.Ready, &state.ControlIdle, &state.DeviceOpen, &state.Opening}) {
    Store(*item, 0);
  }
  Store(state.RequestWord, 0);
  Store(state.CommandChannelMark, 0);
  Store(state.CommandMappingMark, 0);
  Store(state.ReceiveBuffer, 0);
  Store(state.OutputBuffer, 0);
  SharedRecord& shared = state.Record;
  VORN_SHARED_FIELD(shared, adcRunning).store(0);
  VORN_SHARED_FIELD(shared, dacRunning).store(0);
  // The slot's own receive flag; the other devices' are theirs.
  Store(state.ReceiveBusy, 0);
  Store(state.OwnerProcess, 0);
}

}  // namespace

bool SlotAbandoned(DeviceTable& table, int slot) {
  SlotState& state = table.slots[slot];
  if (Load(state.DeviceOpen) == 0 && Load(state.Opening) == 0) return false;
  const std::uint64_t owner = Load(state.OwnerProcess);
  return owner != 0 && owner != platform::CurrentProcessIdentity() && platform::ProcessIsGone(owner);
}

std::uint32_t PlainOpen(Driver& driver, DeviceTable& table, int slot, const OpenArguments& arguments) {
  ProcessSlot& local = driver.local(slot);
  if (!SlotHoldsDevice(table, slot)) {
    if (local.OpenCount.load() > 0) local.OpenCount.fetch_sub(1);
    return ResultNotOpen;
  }
  AuthenticateSlot(table, slot);
  // The call's lock time-out: the CommandTimeout in force before this call.
  const std::uint32_t t = arguments.commandTimeout >= 1 ? static_cast<std::uint32_t>(arguments.commandTimeout)
                                                        : static_cast<std::uint32_t>(Load(table.CommandTimeout));
  const std::int32_t count = local.OpenCount.fetch_add(1) + 1;
  // Objects another thread's Close releases meanwhile stay until this answers.
  const SlotUse use(local);
  Opening opening(driver, table, slot, t);
  if (count > 1 && Load(table.slots[slot].DeviceOpen) == 1 && !SlotAbandoned(table, slot)) return opening.Attach();
  const FirstOpenLock lock(driver, slot, FirstOpenLockWait(table, t));
  const std::uint32_t refused =
      lock.held() ? HoldOpenMark(driver, slot) : static_cast<std::uint32_t>(ResultLinkLockTimeout);
  if (refused != ResultOk) {
    local.OpenCount.fetch_sub(1);
    return refused;
  }
  if (SlotAbandoned(table, slot)) ClearAbandonedSlot(table, slot);
  const std::uint32_t result =
      Load(table.slots[slot].DeviceOpen) == 1 ? opening.Attach() : opening.FirstOpen(arguments);
  if (local.OpenCount.load() == 0) ReleaseOpenMark(local);
  return result;
}

}  // namespace vorn
