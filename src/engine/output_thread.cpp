#include "engine/output_thread.h"

#include <cstring>

#include "driver/worker_wake.h"
#include "engine/connect_steps.h"
#include "engine/sample_ring.h"
#include "engine/test_hooks.h"
#include "platform/bluetooth.h"
#include "platform/kernel.h"
#include "protocol/link_packet.h"

namespace vorn::engine {

namespace {

constexpr int kPacket = static_cast<int>(kLinkPacketBytes);
constexpr std::uint32_t kMainLoopMs = 3;
constexpr std::uint32_t kIdleLoopMs = 10;
constexpr std::uint32_t kLinkStepMs = 20;
constexpr int kLinkUpSteps = 50;
constexpr std::uint32_t kInputStartPauseMs = 30;
constexpr std::uint32_t kHoldStepMs = 5;
constexpr std::uint32_t kAfterSendMs = 1;
constexpr std::uint32_t kNotConnectedPauseMs = 200;
constexpr std::int32_t kRestartAfterFailure = 4;
constexpr std::uint32_t kPacketsWhileInputStopped = 20;
constexpr std::uint32_t kCountLimit = 0x7FFFFFFF;
constexpr std::uint32_t kExitPauseMs = 20;

class Output {
 public:
  explicit Output(WorkerStart& start) : w_(start), stop_(w_.flags.Stop), wake_(w_.wake) {}
  std::uint32_t Run();

 private:
  bool Missing() { return w_.local.DacView.load() == nullptr || Load(w_.state.OutputBuffer) == 0; }
  bool StopOrMissing() { return Load(stop_) == 1 || Missing(); }
  SharedRecord& shared() { return w_.shared(); }
  void SetStopAck(int value) { w_.SetStopAck(value); }

  // Input is stopped and the 20 packets it allows are out: nothing is sent
  // until input starts.
  bool Holding() { return VORN_SHARED_FIELD(shared(), adcRunning).load() != 1 && count_ == kPacketsWhileInputStopped; }
  bool StartPass(bool firstPass);
  bool AwaitLink();
  bool MainLoop();
  bool SendRun();
  bool SendOne();
  bool HoldForCommands();

  Worker w_;
  std::int32_t& stop_;
  platform::Event* const wake_;  // signalled by Start, Stop, StopDSP, RemBuffer and Close
  LinkPacket packet_{};
  std::uint32_t count_ = 0;
  std::uint32_t generation_ = 0;  // the link generation the pass sends on
};

std::uint32_t Output::Run() {
  Store(w_.flags.Running, 0);
  Store(w_.state.OutputRestart, 0);
  if (w_.buffer != nullptr && w_.view != nullptr) {
    for (bool first = true; StartPass(first) && MainLoop(); first = false) {
    }
  }
  w_.Leave();
  platform::SleepMs(kExitPauseMs);
  return 0;
}

// Steps 1 to 6 of a pass; false ends the thread. A later pass closes only
// the link the last one sent on, and leaves connecting to the control thread
// (and the link supervisor): a link that it has rebuilt meanwhile stays, and
// every new connection starts with the control thread's parameter exchange.
bool Output::StartPass(bool firstPass) {
  w_.Enter();
  const bool closesFirst = w_.family.outputPassClosesLinkFirst;
  if (closesFirst && !firstPass) w_.link.CloseLinkOfGeneration(generation_);
  if (Load(w_.state.OutputRestart) != 0 || StopOrMissing()) {
    if (!AwaitLink()) return false;
  }
  if (!closesFirst && !firstPass) w_.link.CloseLinkOfGeneration(generation_);
  Store(w_.state.OutputRestart, 0);
  if (firstPass && !w_.link.Connected()) RunConnectSteps(w_, stop_);
  generation_ = w_.link.Generation();
  w_.MarkReady();
  VORN_SHARED_FIELD(shared(), updateCount).fetch_add(1);
  packet_ = LinkPacket{};
  packet_.setW(0, kOutputPacketWord);
  count_ = hooks::outputFirstCount.load();
  return true;
}

// Waits until the link has been seen up at 50 steps of 20 ms; false on a
// stop or missing buffers.
bool Output::AwaitLink() {
  for (int upSteps = 0; upSteps < kLinkUpSteps;) {
    if (StopOrMissing()) return false;
    platform::SleepMs(kLinkStepMs);
    if (Load(w_.state.LinkUp) != 0) ++upSteps;
  }
  return true;
}

// The main loop of a pass; true starts the next pass, false ends the thread.
bool Output::MainLoop() {
  for (;;) {
    if (StopOrMissing()) return true;  // the next pass ends the thread
    // While output is off, or holds after its packets with input stopped,
    // the thread sleeps until a Start, a Stop or a stop request wakes it.
    const bool on = VORN_SHARED_FIELD(shared(), dacRunning).load() == 1;
    if (on && !Holding()) {
      platform::SleepMs(kMainLoopMs);
    } else {
      Worker::Doze(wake_, Worker::kDozeMs, kIdleLoopMs);
    }
    if (VORN_SHARED_FIELD(shared(), dacRunning).load() != 1) continue;
    SetStopAck(0);
    if (!SendRun() || Load(w_.state.OutputRestart) != 0 || StopOrMissing()) return true;
    SetStopAck(1);
  }
}

// One output run: without limit while input runs, else up to 20 packets.
// False when a send failed.
bool Output::SendRun() {
  std::uint32_t limit = kCountLimit;
  if (VORN_SHARED_FIELD(shared(), adcRunning).load() == 1) {
    platform::SleepMs(kInputStartPauseMs);
  } else {
    if (count_ > kPacketsWhileInputStopped) count_ = 0;
    limit = kPacketsWhileInputStopped;
  }
  while (VORN_SHARED_FIELD(shared(), dacRunning).load() != 0 && count_ < limit && !StopOrMissing()) {
    if (!SendOne()) return false;
  }
  return true;
}

bool Output::SendOne() {
  SharedRecord& record = shared();
  VORN_SHARED_FIELD(record, dacPacketsPerBlock).store(1);
  const std::uint32_t length = UsableRingLength(VORN_SHARED_FIELD(record, dacBufferSize).load());
  const std::uint32_t position = UsablePosition(VORN_SHARED_FIELD(record, dacReadPos).load(), length);
  const std::uint32_t m = UsableSamplesPerPacket(VORN_SHARED_FIELD(record, dacSamplesPerPacket).load());
  auto* staging = reinterpret_cast<std::uint16_t*>(w_.buffer);
  const std::uint32_t next = ReadFromRing(static_cast<const std::uint16_t*>(w_.view), length, position, staging, m);
  VORN_SHARED_FIELD(record, dacReadPos).store(next);
  // The m new samples first; the rest is what the staging area held.
  for (std::size_t i = 0; i < kSamplesPerPacketMax; ++i) packet_.setW(4 + i, staging[i]);
  packet_.setW(2, static_cast<std::uint16_t>(count_ + 1));
  if (!HoldForCommands()) return true;  // stopped: the loop ends on its test
  // A link rebuilt under the run gets nothing before its parameter exchange;
  // the next pass waits for it.
  if (w_.link.Generation() != generation_) {
    Store(w_.state.OutputRestart, kRestartAfterFailure);
    return false;
  }
  const int sent = w_.link.SendPacket(packet_.bytes);
  platform::SleepMs(kAfterSendMs);
  count_ = count_ + 1 == kCountLimit ? 0 : count_ + 1;
  if (sent == kPacket) return true;
  if (sent == platform::kErrorNotConnected) platform::SleepMs(kNotConnectedPauseMs);
  Store(w_.state.OutputRestart, kRestartAfterFailure);
  return false;
}

// Holds the packet while the control thread sends a command and until its
// acknowledgements are in, and while a send has failed; false on a stop.
bool Output::HoldForCommands() {
  while (w_.link.CommandBeingSent()) {
    do {
      if (Load(stop_) == 1) return false;
      platform::SleepMs(kHoldStepMs);
    } while (w_.link.AnswersOutstanding());
  }
  while (Load(w_.state.SendFailed) == 1) {
    if (Load(stop_) == 1) return false;
    platform::SleepMs(kHoldStepMs);
  }
  return true;
}

}  // namespace

std::uint32_t OutputThread(WorkerStart& start) { return Output(start).Run(); }

}  // namespace vorn::engine
