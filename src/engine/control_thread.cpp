#include "engine/control_thread.h"

#include <chrono>

#include "control/command_channel.h"
#include "driver/exclusive_access.h"
#include "driver/shared_words.h"
#include "driver/worker_wake.h"
#include "engine/connect_steps.h"
#include "engine/link_polls.h"
#include "engine/test_hooks.h"
#include "platform/kernel.h"
#include "protocol/first_connection_defaults.h"
#include "protocol/parameter_exchange.h"
#include "record/record_fields.h"

namespace vorn::engine {

namespace {

constexpr int kPacket = static_cast<int>(kLinkPacketBytes);
constexpr std::uint32_t kHandshakePauseMs = 300;
constexpr std::uint32_t kRetryPauseMs = 1000;
constexpr std::uint32_t kStreamEndPollMs = 10;
constexpr std::uint32_t kExitPauseMs = 20;
// How often an idle thread looks at the link for its end: a dropped link is
// noticed this soon while the device is idle, and an idle device's threads
// wake only a few times a second.
constexpr std::uint32_t kIdleLookMs = 400;

// The request the relay serves: picked up by its serial, its packet copied
// out of the command buffer at once (an export that gave up on it may hand
// the buffer to the next request at any moment).
struct ServedRequest {
  bool active = false;
  std::uint32_t serial = 0;
  std::uint16_t request = 0;
  bool sent = false;
  std::int32_t answersBefore = 0;  // acknowledgements read before it was picked up
  LinkPacket packet;
};

class Control {
 public:
  explicit Control(WorkerStart& start) : w_(start), stop_(w_.flags.Stop), requestPosted_(w_.wake) {}

  std::uint32_t Run();

 private:
  using Clock = std::chrono::steady_clock;

  bool StopOrMissing() { return Load(stop_) == 1 || w_.local.CommandView.load() == nullptr; }
  std::int32_t Status() { return Load(w_.state.LinkStatus); }
  // Records why the connection ends; answers false for the caller to return.
  bool Failed(std::int32_t code) {
    Store(w_.state.LinkStatus, code);
    return false;
  }
  std::uint8_t* CommandBuffer() { return static_cast<std::uint8_t*>(w_.view); }
  std::uint32_t LinkTimeout() { return static_cast<std::uint32_t>(Load(w_.table.LinkTimeout)); }

  bool PrepareConnection();
  bool Handshake();
  bool SendFromBuffer(const LinkPacket& packet);
  bool ReadReply(std::int32_t answersBefore);
  void RefreshConnectionFields(const LinkPacket& reply);
  void ApplyFirstConnection(const LinkPacket& reply);
  void AnnounceLinkUp();
  void Relay();
  void AwaitRequest();
  bool RelayPass();
  void PickUpRequest();
  bool ServePass();
  bool SendServed();
  bool DropWithdrawn();
  bool ReadAnswers();
  void Complete(std::int32_t outcome);
  bool LinkChanged();
  bool AfterLinkLoss(std::int32_t code);
  bool RawMode();
  bool RawPass();
  void ReadRawAnswer();
  void EndConnection();

  Worker w_;
  std::int32_t& stop_;
  platform::Event* threadSignal_ = nullptr;
  platform::Event* const requestPosted_;
  platform::Event* supervisorWake_ = nullptr;
  bool first_ = true;
  std::uint32_t generation_ = 0;  // the link generation this thread serves
  ServedRequest served_;
  std::uint32_t lastSentSerial_ = 0;  // the request sent last on this connection
  Clock::time_point lastProgress_;    // the last send or read while answers are outstanding
  std::uint8_t scratch_[kLinkPacketBytes] = {};
};

std::uint32_t Control::Run() {
  Store(w_.flags.Running, 0);
  Store(w_.state.LinkStatus, 0);
  Store(w_.state.LinkUp, 0);
  Store(w_.state.ControlIdle, 0);
  // The thread's own handles: Close may release the process's ones while the
  // thread is still on its way out.
  threadSignal_ = platform::OpenNamedEvent(NameOf(w_.family, ObjectKind::ThreadSignal, w_.slot).text);
  supervisorWake_ = platform::OpenNamedEvent(NameOf(w_.family, ObjectKind::SupervisorWake, w_.slot).text);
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
  w_.Leave();
  if (supervisorWake_ != nullptr) {
    platform::SignalEvent(supervisorWake_);  // it ends with this thread
    platform::CloseEvent(supervisorWake_);
  }
  platform::SleepMs(kExitPauseMs);
  Store(w_.state.SocketRef, 0);
  return 0;
}

// Steps before a connection's handshake; false ends the thread.
bool Control::PrepareConnection() {
  Store(w_.state.RequestWord, 0);
  // Only the link this thread served goes: one the link supervisor has made
  // meanwhile is the next connection's.
  if (Load(w_.flags.Running) == 1) w_.link.CloseLinkOfGeneration(generation_);
  w_.Enter();
  if (Status() != 0 || StopOrMissing()) {
    for (std::uint32_t waited = 0; waited < kRetryPauseMs; waited += 20) {
      if (StopOrMissing()) return false;
      platform::SleepMs(20);
    }
  }
  // While the link supervisor rebuilds the link, its link is this one's.
  while (w_.link.Reconnecting() && !w_.link.Connected()) {
    if (StopOrMissing()) return false;
    platform::SleepMs(kStreamEndPollMs);
  }
  if (!w_.link.Connected()) RunConnectSteps(w_, stop_);
  generation_ = w_.link.Generation();
  Store(w_.state.PublishedSocket, static_cast<std::int32_t>(w_.link.socket()));
  Store(w_.state.SocketRef, RecordAddress(&w_.state.PublishedSocket));
  return true;
}

bool Control::SendFromBuffer(const LinkPacket& packet) {
  CopyWordsIn(CommandBuffer(), packet.bytes, kLinkPacketBytes);
  return w_.link.SendCounted(CommandBuffer()) == kPacket && !StopOrMissing();
}

// Reads one answer into the command buffer once it has arrived (an answer
// the receive thread read meanwhile is taken from the link's last answer). A
// device that stays silent for LinkTimeout is given up, as is a link that
// ended or was replaced.
bool Control::ReadReply(std::int32_t answersBefore) {
  const std::uint32_t limitMs = LinkTimeout();
  for (std::uint32_t waited = 0;; ++waited) {
    if (StopOrMissing() || LinkChanged()) return false;
    const int read = w_.link.ReceiveAnswer(CommandBuffer());
    if (read != CBthSocket::kNothingWaiting) return read == kPacket && !StopOrMissing();
    if (!w_.link.AnswersOutstanding() && w_.link.AnsweredSince(answersBefore)) {
      std::uint8_t answer[kLinkPacketBytes];
      w_.link.CopyLastAnswer(answer);
      CopyWordsIn(CommandBuffer(), answer, kLinkPacketBytes);
      return !StopOrMissing();
    }
    if (w_.link.PeerEnded() || waited >= limitMs) return false;
    platform::SleepMs(1);
  }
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
  const std::int32_t beforeRead = w_.link.AnswerCount();
  if (!SendFromBuffer(request)) return Failed(kReadRequestNotSent);
  if (!ReadReply(beforeRead)) return Failed(kReadReplyMissing);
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
  // The write is the slot's last built image: the digital packets reuse it.
  WriteCommandSlot(w_.table, w_.slot, write);
  const std::int32_t beforeWrite = w_.link.AnswerCount();
  if (!SendFromBuffer(write)) return Failed(kWriteNotSent);
  if (!ReadReply(beforeWrite)) return Failed(kWriteReplyMissing);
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
  Store(w_.state.DiagReportC, reply.d(75));
  VORN_SHARED_FIELD(shared, deviceInfo910).store(reply.w(150));
  VORN_SHARED_FIELD(shared, deviceRevision).store(reply.w(152));
}

void Control::AnnounceLinkUp() {
  first_ = false;
  // A failed send belonged to the link that has gone; the new one works.
  // While the link supervisor rebuilds, clearing it is the supervisor's.
  if (!w_.family.hasLinkSupervisor || !w_.link.Reconnecting()) Store(w_.state.SendFailed, 0);
  // A request posted while the link was down went to no device: its export
  // times out.
  served_ = ServedRequest{};
  served_.serial = Load(w_.state.RequestSerial);
  lastSentSerial_ = 0;
  w_.link.NoteExchanged(generation_);
  Store(w_.state.LinkUp, 1);
  Store(w_.state.ControlIdle, 1);
  w_.MarkReady();
  platform::SignalEvent(threadSignal_);
}

void Control::Relay() {
  while (!StopOrMissing()) {
    AwaitRequest();
    if (!RelayPass()) return;
  }
}

// Between requests the thread sleeps until an export posts one or Close asks
// it to stop; it also wakes every kIdleLookMs to see whether the link ended
// (nothing else tells of that while the device is idle). A request it is
// still serving goes on after a pause of 1 ms.
void Control::AwaitRequest() {
  if (requestPosted_ == nullptr || served_.active || Load(w_.state.RequestSerial) != served_.serial) {
    platform::SleepMs(1);
    return;
  }
  platform::WaitEvent(requestPosted_, kIdleLookMs);
}

// One pass of the relay; false ends the connection.
bool Control::RelayPass() {
  if (LinkChanged()) return AfterLinkLoss(kLinkEnded);
  PickUpRequest();
  if (!served_.active) {
    // Idle: an end of the link shows as a readable socket with nothing to
    // read. While the device streams the receive thread watches it.
    if (!w_.link.PeerStreams() && !RawMode() && w_.link.PeerEnded()) return AfterLinkLoss(kLinkEnded);
    return true;
  }
  return RawMode() ? RawPass() : ServePass();
}

// A request posted since the last one: its serial differs. One that is still
// being served was given up by its export, which has handed on the buffer.
void Control::PickUpRequest() {
  for (;;) {
    const std::uint32_t serial = Load(w_.state.RequestSerial);
    if (serial == served_.serial) return;
    ServedRequest next;
    next.active = true;
    next.serial = serial;
    next.request = RequestOfSerial(serial);
    next.answersBefore = w_.link.AnswerCount();
    CopyWordsOut(CommandBuffer(), next.packet.bytes, kLinkPacketBytes);
    // Posted again while it was copied: take the newer one.
    if (Load(w_.state.RequestSerial) != serial) continue;
    served_ = next;
    Store(w_.state.ControlIdle, 0);
    return;
  }
}

// Sends the request once nothing older is outstanding (or while the device
// streams: it then answers everything after the end of its stream), reads
// answers while the device does not stream, and completes the request once
// every packet sent has been answered.
bool Control::ServePass() {
  if ((served_.request & kRequestSend) != 0 && !served_.sent) {
    if (w_.link.AnswersOutstanding() && !w_.link.PeerStreams()) {
      Store(w_.state.HeldSerial, served_.serial);
      return ReadAnswers();
    }
    if (!TakeSendPermit(w_.state.SendPermit, served_.serial)) return DropWithdrawn();
    if (!SendServed()) return false;
  }
  if (w_.link.AnswersOutstanding()) return ReadAnswers();
  Complete(0);
  return true;
}

// The export gave the request up before it went out, and answered so: it is
// never sent. Nothing waits for its completion.
bool Control::DropWithdrawn() {
  served_.active = false;
  Store(w_.state.ControlIdle, 1);
  return true;
}

bool Control::SendServed() {
  const bool firstOutstanding = !w_.link.AnswersOutstanding();
  w_.link.MarkSending();
  if (w_.link.SendCounted(served_.packet.bytes) != kPacket) {
    Store(w_.state.SendFailed, 1);
    return AfterLinkLoss(kCommandNotSent);
  }
  served_.sent = true;
  lastSentSerial_ = served_.serial;
  // The answer time-out runs from the oldest packet still unanswered.
  if (firstOutstanding) lastProgress_ = Clock::now();
  // Reads on until the acknowledgement is in.
  if (Load(w_.state.RequestSerial) == served_.serial) Store(w_.state.RequestWord, kRequestReceive);
  return true;
}

// Reads what has arrived while answers are outstanding; the device streaming
// leaves the reads to the receive thread. False ends the connection: the link
// ended, nothing came for LinkTimeout, or the export of the last packet sent
// has seen its answer lost in the stream (SlotState::AnswerGivenUp).
bool Control::ReadAnswers() {
  if (w_.link.PeerStreams()) {
    lastProgress_ = Clock::now();
    return true;
  }
  if (lastSentSerial_ != 0 && Load(w_.state.AnswerGivenUp) == lastSentSerial_) {
    if (served_.active) Complete(1);
    return Failed(kCommandReplyMissing);
  }
  const int read = w_.link.ReceiveAnswer(scratch_);
  if (read == kPacket) {
    lastProgress_ = Clock::now();
    return true;
  }
  if (read != CBthSocket::kNothingWaiting || w_.link.PeerEnded()) return AfterLinkLoss(kLinkEnded);
  if (Clock::now() - lastProgress_ < std::chrono::milliseconds(LinkTimeout())) return true;
  if (served_.active) Complete(1);
  return Failed(kCommandReplyMissing);
}

// Completes the served request: 0 done (the device's last answer, if one
// came for it, goes into the command buffer), else cut off. The export that
// waits for it is woken; one that gave up on it finds another serial.
void Control::Complete(std::int32_t outcome) {
  const bool answered = w_.link.AnsweredSince(served_.answersBefore);
  const bool current = Load(w_.state.RequestSerial) == served_.serial;
  if (outcome == 0 && answered && current) {
    std::uint8_t answer[kLinkPacketBytes];
    w_.link.CopyLastAnswer(answer);
    CopyWordsIn(CommandBuffer(), answer, kLinkPacketBytes);
  }
  Store(w_.state.RequestOutcome, outcome);
  Store(w_.state.CompletedSerial, served_.serial);
  if (current) Store(w_.state.RequestWord, 0);
  served_.active = false;
  Store(w_.state.ControlIdle, 1);
  platform::SignalEvent(threadSignal_);
}

// Whether the link this thread serves has been closed or replaced.
bool Control::LinkChanged() { return w_.link.GoneSince(generation_); }

// The link of this connection has ended: a request sent on it is cut off,
// and the connection ends (false). A link that someone else has connected
// meanwhile (the link supervisor rebuilding it) stays: the next connection
// takes it over with its own parameter exchange, as every new connection
// starts; otherwise the thread rebuilds the link itself.
bool Control::AfterLinkLoss(std::int32_t code) {
  if (served_.active && (served_.sent || code == kCommandNotSent)) Complete(1);
  w_.link.CloseLinkOfGeneration(generation_);
  return Failed(code);
}

bool Control::RawMode() {
  return w_.family.rawCommandMode &&
         ExclusiveFlagSet(VORN_SHARED_FIELD(w_.shared(), accessWord).load(), VornAccessExclusive1);
}

// Raw mode: the packet goes straight to the socket and a send completes at
// once; a receive reads one answer while its ReceiveCommand waits.
bool Control::RawPass() {
  if ((served_.request & kRequestSend) != 0 && !served_.sent) {
    if (!TakeSendPermit(w_.state.SendPermit, served_.serial)) return DropWithdrawn();
    w_.link.MarkSending();
    CopyWordsIn(CommandBuffer(), served_.packet.bytes, kLinkPacketBytes);
    if (w_.link.SendRaw(CommandBuffer()) != kPacket) Store(w_.state.SendFailed, 1);
    served_.sent = true;
  }
  if ((served_.request & kRequestReceive) != 0) ReadRawAnswer();
  Complete(0);
  return true;
}

// Raw mode: one answer is read while a ReceiveCommand waits for it, and only
// when a whole packet has arrived.
void Control::ReadRawAnswer() {
  auto receiving = [&] { return w_.link.Connected() && Load(w_.state.RawReceiveActive) == 1 && Load(stop_) != 1; };
  // Without a ReceiveCommand nothing is read: the buffer keeps what was sent.
  while (receiving()) {
    if (BytesWaitingNow(w_) >= kLinkPacketBytes) {
      w_.link.ReceiveRaw(CommandBuffer());
      return;
    }
    platform::SleepMs(1);
  }
}

// A link that falls shortens the supervisor's pace: it is told at once.
void Control::EndConnection() {
  // A request still waiting belongs to the link that has gone.
  if (served_.active) Complete(1);
  const bool wasUp = Load(w_.state.LinkUp) != 0;
  Store(w_.state.LinkUp, 0);
  Store(w_.state.ControlIdle, 0);
  if (wasUp && supervisorWake_ != nullptr) platform::SignalEvent(supervisorWake_);
}

}  // namespace

std::uint32_t ControlThread(WorkerStart& start) { return Control(start).Run(); }

}  // namespace vorn::engine
