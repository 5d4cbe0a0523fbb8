#include "engine/control_thread.h"

#include "control/command_channel.h"
#include "driver/shared_words.h"
#include "driver/worker_wake.h"
#include "engine/connect_steps.h"
#include "engine/link_polls.h"
#include "engine/test_hooks.h"
#include "platform/kernel.h"
#include "protocol/parameter_exchange.h"
#include "record/first_connection_defaults.h"
#include "record/record_fields.h"

namespace vorn::engine {

namespace {

constexpr int kPacket = static_cast<int>(kLinkPacketBytes);
constexpr std::uint32_t kHandshakePauseMs = 300;
constexpr std::uint32_t kRetryPauseMs = 1000;
constexpr std::uint32_t kStreamEndPollMs = 10;
constexpr std::uint32_t kExitPauseMs = 20;

class Control {
 public:
  explicit Control(WorkerStart& start) : w_(start), stop_(w_.table.ControlStop[w_.slot]) {}

  std::uint32_t Run();

 private:
  bool StopOrMissing() { return Load(stop_) == 1 || w_.local.CommandView.load() == nullptr; }
  std::int32_t Status() { return Load(w_.table.LinkStatus[w_.slot]); }
  // Records why the connection ends; answers false for the caller to return.
  bool Failed(std::int32_t code) {
    Store(w_.table.LinkStatus[w_.slot], code);
    return false;
  }
  std::uint8_t* CommandBuffer() { return static_cast<std::uint8_t*>(w_.view); }
  std::uint32_t LinkTimeout() { return static_cast<std::uint32_t>(Load(w_.table.LinkTimeout)); }

  bool PrepareConnection();
  bool Handshake();
  bool SendFromBuffer(const LinkPacket& packet);
  bool ReadReply(bool whileConnectedOnly);
  void RefreshConnectionFields(const LinkPacket& reply);
  void ApplyFirstConnection(const LinkPacket& reply);
  void AnnounceLinkUp();
  void Relay();
  void AwaitRequest();
  bool RelayPass();
  bool ReadCommandAnswer();
  bool RawMode();
  void ReadRawAnswer();
  void EndConnection();

  Worker w_;
  std::int32_t& stop_;
  platform::Event* threadSignal_ = nullptr;
  platform::Event* requestPosted_ = nullptr;
  platform::Event* supervisorWake_ = nullptr;
  bool first_ = true;
};

std::uint32_t Control::Run() {
  Store(w_.table.ControlRunning[w_.slot], 0);
  Store(w_.table.LinkStatus[w_.slot], 0);
  Store(w_.table.LinkUp[w_.slot], 0);
  Store(w_.table.ControlIdle[w_.slot], 0);
  // The thread's own handle: Close may release the process's one while the
  // thread is still on its way out.
  threadSignal_ = platform::OpenNamedEvent(NameOf(w_.family, ObjectKind::ThreadSignal, w_.slot).text);
  requestPosted_ = platform::OpenNamedEvent(NameOf(w_.family, ObjectKind::RequestPosted, w_.slot).text);
  supervisorWake_ = w_.OpenOwnEvent(ObjectKind::SupervisorWake);
  while (threadSignal_ != nullptr && PrepareConnection()) {
    if (Handshake()) {
      AnnounceLinkUp();
      Relay();
    }
    EndConnection();
  }
  if (threadSignal_ != nullptr) {
    platform::SignalEvent(threadSignal_);
    platform::CloseEvent(threadSignal_);
  }
  if (requestPosted_ != nullptr) platform::CloseEvent(requestPosted_);
  Store(w_.table.ControlRunning[w_.slot], 0);
  if (supervisorWake_ != nullptr) platform::SignalEvent(supervisorWake_);  // it ends with this thread
  platform::SleepMs(kExitPauseMs);
  Store(w_.table.SocketRef[w_.slot], 0);
  return 0;
}

// Steps before a connection's handshake; false ends the thread.
bool Control::PrepareConnection() {
  Store(w_.table.RequestWord[w_.slot], 0);
  if (Load(w_.table.ControlRunning[w_.slot]) == 1) w_.link.CloseLink();
  Store(w_.table.ControlRunning[w_.slot], 1);
  if (Status() != 0 || StopOrMissing()) {
    for (std::uint32_t waited = 0; waited < kRetryPauseMs; waited += 20) {
      if (StopOrMissing()) return false;
      platform::SleepMs(20);
    }
  }
  if (w_.link.m_bConnected.load() == 0) RunConnectSteps(w_, stop_);
  Store(w_.table.PublishedSocket, static_cast<std::int32_t>(w_.link.socket()));
  Store(w_.table.SocketRef[w_.slot], RecordAddress(&w_.table.PublishedSocket));
  return true;
}

bool Control::SendFromBuffer(const LinkPacket& packet) {
  CopyWordsIn(CommandBuffer(), packet.bytes, kLinkPacketBytes);
  return w_.link.SendPacket(CommandBuffer(), &stop_) == kPacket && !StopOrMissing();
}

// Reads one answer into the command buffer once it has arrived. A device
// that stays silent for LinkTimeout is given up, as is a closed link.
bool Control::ReadReply(bool whileConnectedOnly) {
  const PollLimits limits{.stepMs = 1, .limitMs = LinkTimeout(), .whileConnectedOnly = whileConnectedOnly};
  if (AwaitBytes(w_, stop_, kLinkPacketBytes, limits) != PollEnd::Ready) return false;
  return w_.link.ReceivePackets(CommandBuffer(), kPacket) == kPacket && !StopOrMissing();
}

bool Control::Handshake() {
  if (StopOrMissing()) return false;
  SharedRecord& shared = w_.shared();
  if (first_) CopyRecordIn(shared, DeviceData{});
  SharedField<std::uint64_t>(shared, offsetof(DeviceData, timeStamp)).store(platform::SystemTimeAsFileTime());
  VORN_SHARED_FIELD(shared, timeStampRate).store(kTimeStampRate);
  if (!w_.Pause(stop_, kHandshakePauseMs)) return false;

  const LinkPacket request = ImageOfSharedRecord(w_.table, w_.family, w_.slot, true);
  WriteCommandSlot(w_.table, w_.slot, request);
  if (!SendFromBuffer(request)) return Failed(kReadRequestNotSent);
  if (!ReadReply(true)) return Failed(kReadReplyMissing);
  LinkPacket reply;
  CopyWordsOut(CommandBuffer(), reply.bytes, kLinkPacketBytes);
  WriteCommandSlot(w_.table, w_.slot, reply);
  if (first_) ParseReplyIntoSlot(w_.table, w_.family, w_.slot);
  VORN_SHARED_FIELD(shared, adcRunning).store(0);
  VORN_SHARED_FIELD(shared, dacRunning).store(0);
  if (first_) ApplyFirstConnection(reply);
  RefreshConnectionFields(reply);
  if (auto* hook = hooks::afterParameterRead.load()) hook();

  const LinkPacket write = ImageOfSharedRecord(w_.table, w_.family, w_.slot, false);
  if (StopOrMissing()) return Failed(kStoppedBeforeWrite);
  if (!SendFromBuffer(write)) return Failed(kWriteNotSent);
  if (!ReadReply(false)) return Failed(kWriteReplyMissing);
  return true;
}

void Control::ApplyFirstConnection(const LinkPacket& reply) {
  DeviceData record;
  CopyRecordOut(w_.shared(), record);
  FillDefaults(record, reply, w_.family, RecordAddress(w_.local.AdcView.load()),
               RecordAddress(w_.local.DacView.load()));
  // The data threads do not run yet: the record is written whole.
  CopyRecordIn(w_.shared(), record);
}

void Control::RefreshConnectionFields(const LinkPacket& reply) {
  SharedRecord& shared = w_.shared();
  VORN_SHARED_FIELD(shared, updateCount).fetch_add(1);
  VORN_SHARED_FIELD(shared, callStatus).store(0);
  DeviceData text;
  CopyRecordOut(shared, text);
  StoreVersionText(text.driverVersionText, w_.family);
  StoreFields(shared, text, {VORN_FIELD_RANGE(driverVersionText)});
  VORN_SHARED_FIELD(shared, driverVersion).store(kDriverVersion);
  Store(w_.table.DiagReportC[w_.slot], reply.d(75));
  VORN_SHARED_FIELD(shared, deviceInfo910).store(reply.w(150));
  VORN_SHARED_FIELD(shared, deviceRevision).store(reply.w(152));
}

void Control::AnnounceLinkUp() {
  first_ = false;
  // Without a supervisor nothing else would ever clear a failed send.
  if (!w_.family.hasLinkSupervisor) Store(w_.table.SendFailed, 0);
  Store(w_.table.LinkUp[w_.slot], 1);
  Store(w_.table.ControlIdle[w_.slot], 1);
  NotifyReadiness(w_.local);
  platform::SignalEvent(threadSignal_);
}

void Control::Relay() {
  while (!StopOrMissing()) {
    AwaitRequest();
    if (!RelayPass()) return;
  }
}

// Between requests the thread sleeps until an export posts one or Close asks
// it to stop (the wait is bounded all the same); a request it is still serving goes
// on after a pause of 1 ms.
void Control::AwaitRequest() {
  if (requestPosted_ == nullptr || Load(w_.table.RequestWord[w_.slot]) != 0) {
    platform::SleepMs(1);
    return;
  }
  platform::WaitEvent(requestPosted_, Worker::kDozeMs);
}


// One pass over the posted request; false ends the connection.
bool Control::RelayPass() {
  const std::uint16_t request = Load(w_.table.RequestWord[w_.slot]);
  const bool raw = RawMode();
  if ((request & kRequestSend) != 0 && w_.link.m_nUnacked.load() == 0) {
    Store(w_.table.ControlIdle[w_.slot], 0);
    w_.link.m_bSending = 1;
    const int sent = raw ? w_.link.SendRaw(CommandBuffer()) : w_.link.SendPacket(CommandBuffer(), &stop_);
    if (sent != kPacket) Store(w_.table.SendFailed, 1);
  }
  if ((request & kRequestReceive) != 0) {
    Store(w_.table.ControlIdle[w_.slot], 0);
    if (raw) {
      ReadRawAnswer();
    } else if (!ReadCommandAnswer()) {
      return Failed(kCommandReplyMissing);
    }
  }
  if ((request & kRequestSendReceive) == 0) return true;
  if (w_.link.m_nUnacked.load() == 0) {
    Store(w_.table.ControlIdle[w_.slot], 1);
    Store(w_.table.RequestWord[w_.slot], 0);
    platform::SignalEvent(threadSignal_);
  } else {
    Store(w_.table.RequestWord[w_.slot], kRequestReceive);  // read on until the acknowledgement is in
  }
  return true;
}

bool Control::RawMode() {
  constexpr std::uint16_t kExclusive1 = 0x0100;
  return w_.family.rawCommandMode && (VORN_SHARED_FIELD(w_.shared(), accessWord).load() & kExclusive1) != 0;
}

// Raw mode: one answer is read while a ReceiveCommand waits for it, and only
// when a whole packet has arrived.
void Control::ReadRawAnswer() {
  auto receiving = [&] {
    return w_.link.m_bConnected.load() == 1 && Load(w_.table.RawReceiveActive[w_.slot]) == 1 && Load(stop_) != 1;
  };
  // Without a ReceiveCommand nothing is read: the buffer keeps what was sent.
  while (receiving()) {
    if (BytesWaitingNow(w_) >= kLinkPacketBytes) {
      w_.link.ReceiveRaw(CommandBuffer());
      return;
    }
    platform::SleepMs(1);
  }
}

// Reads the answer to an outstanding packet once the device's stream (if
// any) has ended; false when it did not come within LinkTimeout.
bool Control::ReadCommandAnswer() {
  const bool untilClosed = w_.family.pollsEndOnClosedLink;
  while (w_.link.m_bPeerStreaming.load() == 1) {
    if (Load(stop_) == 1 || (untilClosed && w_.link.m_bConnected.load() == 0)) break;
    platform::SleepMs(kStreamEndPollMs);
  }
  if (w_.link.m_nUnacked.load() != 1) return true;
  const PollLimits limits{.stepMs = 1, .limitMs = LinkTimeout(), .whileConnectedOnly = untilClosed};
  const PollEnd waited = AwaitBytes(w_, stop_, kLinkPacketBytes, limits);
  // A stop ends the relay without a failure; a closed link gives up the read.
  if (waited == PollEnd::Stopped || waited == PollEnd::LinkClosed) return true;
  if (waited == PollEnd::TimedOut) return w_.link.m_nUnacked.load() != 1;
  const int read = w_.link.ReceivePackets(CommandBuffer(), kPacket);
  return read == kPacket || w_.link.m_nUnacked.load() != 1;
}

// A link that falls shortens the supervisor's pace: it is told at once.
void Control::EndConnection() {
  const bool wasUp = Load(w_.table.LinkUp[w_.slot]) != 0;
  Store(w_.table.LinkUp[w_.slot], 0);
  Store(w_.table.ControlIdle[w_.slot], 0);
  if (wasUp && supervisorWake_ != nullptr) platform::SignalEvent(supervisorWake_);
}

}  // namespace

std::uint32_t ControlThread(WorkerStart& start) { return Control(start).Run(); }

}  // namespace vorn::engine
