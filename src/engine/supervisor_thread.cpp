#include "engine/supervisor_thread.h"

#include <algorithm>
#include <optional>

#include "acquisition/run_control.h"
#include "control/parameter_requests.h"
#include "driver/exclusive_access.h"
#include "driver/worker_wake.h"
#include "engine/test_hooks.h"
#include "link/discovery.h"
#include "platform/bluetooth.h"
#include "platform/kernel.h"
#include "record/record_fields.h"

namespace vorn::engine {

namespace {

constexpr std::uint32_t kPaceStepMs = 400;
constexpr std::uint32_t kPaceSliceMs = 100;  // how soon a stop ends the pace
constexpr std::uint32_t kSleepSliceMs = 20;
constexpr int kUnackedWaits = 1000;
constexpr std::int32_t kCheckTimeout = 2000;
constexpr std::int32_t kPutInfoTimeout = 3000;
constexpr std::int32_t kStartTimeout = 1000;
constexpr std::uint32_t kReconnectPauseMs = 50;
constexpr std::uint32_t kArrivalWindowMs = 1000;

// A restore brings back everything of the record but what describes the
// rings as they are now (their places, lengths and positions, and the input
// packet count): those of the backup may describe samples the ring no longer
// holds as the newest, and a reader would take the packets after them again.
constexpr std::size_t kRingFieldsBegin = offsetof(DeviceData, adcBufferOrigin);
constexpr std::size_t kRingFieldsEnd = offsetof(DeviceData, dacReadPos) + sizeof(DeviceData::dacReadPos);
constexpr std::size_t kPacketCountEnd = offsetof(DeviceData, adcPacketCount) + sizeof(DeviceData::adcPacketCount);
constexpr FieldRange kRestoredFields[] = {
    {0, kRingFieldsBegin},
    {kRingFieldsEnd, offsetof(DeviceData, adcPacketCount) - kRingFieldsEnd},
    {kPacketCountEnd, sizeof(DeviceData) - kPacketCountEnd},
};

class Supervisor {
 public:
  explicit Supervisor(WorkerStart& start) : w_(start), stop_(w_.flags.Stop), wake_(w_.wake) {}
  std::uint32_t Run();

 private:
  bool Stopped() { return Load(stop_) == 1; }
  bool ControlGone() { return Load(w_.state.Control.Running) == 0; }
  // Sleeps in slices so a stop request ends the pause early; false then.
  bool Sleep(std::uint32_t ms) { return w_.Pause(stop_, ms, kSleepSliceMs); }

  bool Pace();
  void RememberAtFall();
  bool SamplesArriving();
  std::uint32_t Check();
  std::uint32_t RestartAfterFall();
  std::uint32_t Reconnect();
  bool ReconnectOnce(std::uint32_t& result);
  bool AwaitLinkUp();
  bool LinkServed();
  int Connect();
  void ResetBookkeeping();
  std::uint32_t Reconfigure();
  std::uint32_t StartFromBackup();
  void GiveUp();

  Worker w_;
  std::int32_t& stop_;
  platform::Event* const wake_;
  void BackUp();

  std::int32_t previousLinkUp_ = 0;
  bool fell_ = false;  // the link fell since the last good check
  // The record at the last good check, or at the fall since: what a restart
  // brings back, while the slot's RunIntent still reads backupIntent_ (no
  // Start or Stop came since).
  std::optional<DeviceData> backup_;
  std::uint32_t backupIntent_ = 0;
};

std::uint32_t Supervisor::Run() {
  w_.Enter();
  w_.MarkReady();
  std::uint32_t exitCode = 0;
  while (Pace() && !Stopped() && !ControlGone()) {
    std::uint32_t result = 0;
    const bool exclusive = ExclusiveFlags(VORN_SHARED_FIELD(w_.shared(), accessWord).load()) != 0;
    if (!exclusive) {
      result = Check();
      if (Load(w_.state.SendFailed) == 1) result = Reconnect();
    }
    if (Stopped() || ControlGone()) break;
    // The reconnects were left by someone else clearing SendFailed while the
    // last step failed: the device is given up.
    if (Load(w_.state.SocketRef) != 0 && result != 0) {
      GiveUp();
      exitCode = kSupervisorGaveUp;
      break;
    }
  }
  w_.Leave();
  return exitCode;
}

// One period: LinkTimeout / 100 steps of 400 ms; a link that falls cuts the
// rest to about half a period. The thread sleeps through it on its wake-up
// event, which Close (a stop) and the control thread (the link falls, or the
// thread ends) signal. False on a stop request.
bool Supervisor::Pace() {
  const std::int32_t linkTimeout = Load(w_.table.LinkTimeout);
  const std::uint64_t steps = static_cast<std::uint64_t>(std::max(linkTimeout / 100, 0));
  std::uint64_t end = platform::MonotonicMs() + steps * kPaceStepMs;
  for (;;) {
    if (Stopped()) return false;
    if (ControlGone()) return true;
    const std::int32_t linkUp = Load(w_.state.LinkUp);
    if (linkUp == 0 && previousLinkUp_ == 1) {
      const std::uint64_t left = steps - std::min<std::uint64_t>(steps, static_cast<std::uint64_t>(linkTimeout / 200));
      end = platform::MonotonicMs() + left * kPaceStepMs;
      RememberAtFall();
    }
    previousLinkUp_ = linkUp;
    const std::uint64_t now = platform::MonotonicMs();
    if (now >= end) return true;
    if (wake_ == nullptr) {
      if (!w_.Pause(stop_, static_cast<std::uint32_t>(std::min<std::uint64_t>(end - now, kPaceStepMs)), kPaceSliceMs)) {
        return false;
      }
    } else {
      platform::WaitEvent(wake_, static_cast<std::uint32_t>(std::min<std::uint64_t>(end - now, Worker::kDozeMs)));
    }
  }
}

// What runs at a fall is what a restart brings back: the record as it stands
// then (the new connection's handshake ends the acquisition only later), so
// an acquisition younger than a period, which no check has seen, starts again
// too, and one the application stopped before the fall does not. A second
// fall before the restart keeps the acquisition of the first, which the
// handshake in between ended.
void Supervisor::RememberAtFall() {
  const bool keepEarlier =
      fell_ && backup_ && backup_->adcRunning == 1 && VORN_SHARED_FIELD(w_.shared(), adcRunning).load() != 1;
  if (!keepEarlier) BackUp();
  fell_ = true;
}

// The record as it stands becomes the backup. The intent is read before the
// record: a Start or Stop in between leaves the backup stale (no restart),
// never a stale record that reads as current.
void Supervisor::BackUp() {
  backupIntent_ = Load(w_.state.RunIntent);
  backup_ = CopyOfRecord(w_.shared());
}

// Reads the device's parameters; a good answer becomes the backup, a bad one
// asks for a reconnect (the link counts as fallen then). A device whose
// samples keep arriving is alive: a parameter read could not complete before
// its stream ends, so it is not asked, and the record as it stands
// (acquisition running) is the backup.
std::uint32_t Supervisor::Check() {
  if (SamplesArriving()) {
    BackUp();
    fell_ = false;
    return 0;
  }
  for (int wait = 0; wait < kUnackedWaits && w_.link.AnswersOutstanding(); ++wait) {
    if (!Sleep(kSleepSliceMs)) return 0;
  }
  DeviceData record = CopyOfRecord(w_.shared());
  std::uint32_t result = GetInfoOnSlot(w_.driver, w_.table, w_.slot, kCheckTimeout, &record);
  if (result == 0 && fell_) result = RestartAfterFall();
  if (result == 0) {
    BackUp();
  } else {
    RememberAtFall();
    Store(w_.state.SendFailed, 1);
  }
  return result;
}

// The link fell since the last good check and the control thread has built
// it again (its handshake wrote the configuration back and ended the
// acquisition): acquisition that ran at the fall starts again from the
// backup, as after a reconnect of the supervisor's own.
std::uint32_t Supervisor::RestartAfterFall() {
  fell_ = false;
  if (VORN_SHARED_FIELD(w_.shared(), adcRunning).load() != 0) return 0;
  return StartFromBackup();
}

// Restores the backup (but the rings' own fields) and starts its input side
// again, when acquisition ran in it: 0, or Start's result. Restore and Start
// are one step under the device's lock, against which a Start or Stop of
// anyone's since the backup was taken supersedes it: the record is then left
// as they made it, nothing is started, and the backup, which no longer
// stands for a run, goes.
std::uint32_t Supervisor::StartFromBackup() {
  if (!backup_ || backup_->adcRunning != 1) return 0;
  DeviceData restored = *backup_;
  restored.adcRunning = 0;
  auto restore = [&] {
    StoreFields(w_.shared(), restored, kRestoredFields);
    if (auto* hook = hooks::beforeRestart.load()) hook();
  };
  DeviceData caller = restored;
  caller.ioSelect = VornSelectInput;  // the side that ran
  bool superseded = false;
  const std::uint32_t result =
      RestartOnSlot(w_.driver, w_.table, w_.slot, kStartTimeout, &caller, backupIntent_, restore, superseded);
  if (superseded) backup_.reset();
  return result;
}

// Whether acquisition runs and the ring takes packets: its count moves within
// a second.
bool Supervisor::SamplesArriving() {
  SharedRecord& shared = w_.shared();
  if (VORN_SHARED_FIELD(shared, adcRunning).load() != 1) return false;
  const std::uint64_t before = VORN_SHARED_FIELD(shared, adcPacketCount).load();
  for (std::uint32_t waited = 0; waited < kArrivalWindowMs; waited += kSleepSliceMs) {
    if (!Sleep(kSleepSliceMs)) return false;
    if (VORN_SHARED_FIELD(shared, adcPacketCount).load() != before) return true;
  }
  return false;
}

// While it rebuilds the link the control thread waits for the supervisor's
// connection instead of making its own, and serves it once it is there.
std::uint32_t Supervisor::Reconnect() {
  std::uint32_t result = 0;
  w_.link.BeginReconnect();
  while (Load(w_.state.SendFailed) == 1) {
    if (!ReconnectOnce(result)) break;
  }
  w_.link.EndReconnect();
  return result;
}

// A control thread that noticed the link end runs its handshake on the new
// link; the configuration goes out once it is up on it (a LinkUp of the link
// that was closed does not count). False on a stop.
bool Supervisor::AwaitLinkUp() {
  const std::uint32_t limitMs = static_cast<std::uint32_t>(Load(w_.table.LinkTimeout));
  for (std::uint32_t waited = 0; waited < limitMs && !LinkServed(); waited += kSleepSliceMs) {
    if (!Sleep(kSleepSliceMs)) return false;
  }
  return true;
}

// Whether the control thread serves the link as it is now, its handshake done.
bool Supervisor::LinkServed() { return Load(w_.state.LinkUp) == 1 && w_.link.ExchangedOnCurrentLink(); }

// One reconnect attempt; false on a stop request.
bool Supervisor::ReconnectOnce(std::uint32_t& result) {
  Store(w_.state.SendFailed, 1);
  w_.link.CloseLink();
  if (!Sleep(kReconnectPauseMs)) return false;
  AuthenticateSlot(w_.table, w_.slot);
  const int error = Connect();
  if (error == 0) {
    ResetBookkeeping();
    if (!Sleep(kReconnectPauseMs) || !AwaitLinkUp()) return false;
    result = Reconfigure();
  } else {
    result = static_cast<std::uint32_t>(error);
  }
  if (!Sleep(kReconnectPauseMs)) return false;
  if (result == 0) Store(w_.state.SendFailed, 0);
  return !Stopped();
}

// 0 when the link counts as connected: also when the device reports it
// connected already, or no error code came.
int Supervisor::Connect() {
  const int error = w_.link.ConnectLink(w_.state.Address.bytes);
  if (error == platform::kErrorAddressInUse || error == platform::kErrorIsConnected) return 0;
  return error;
}

void Supervisor::ResetBookkeeping() {
  w_.link.ResetFlowControl();
  Store(w_.state.LinkStatus, 0);
}

// Writes the configuration back and restarts acquisition that was running at
// the fall (or at the last good check, when no fall came since).
std::uint32_t Supervisor::Reconfigure() {
  DeviceData record = CopyOfRecord(w_.shared());
  std::uint32_t result = PutInfoOnSlot(w_.driver, w_.table, w_.slot, kPutInfoTimeout, &record);
  if (backup_ && backup_->adcRunning == 1) result = StartFromBackup();
  if (result == 0) fell_ = false;
  return result;
}

void Supervisor::GiveUp() {
  Store(w_.state.Control.Stop, 1);
  Store(w_.state.Output.Stop, 1);
  Store(w_.state.Receive.Stop, 1);
  Store(w_.state.LinkUp, 0);
  WakeWorkersByName(w_.family, w_.slot, kWakeControl | kWakeReceive | kWakeOutput);
}

}  // namespace

std::uint32_t LinkSupervisorThread(WorkerStart& start) { return Supervisor(start).Run(); }

}  // namespace vorn::engine
