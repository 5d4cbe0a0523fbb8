#include "engine/receive_thread.h"

#include <cstring>

#include "driver/worker_wake.h"
#include "engine/connect_steps.h"
#include "engine/link_polls.h"
#include "engine/sample_ring.h"
#include "engine/test_hooks.h"
#include "platform/bluetooth.h"
#include "platform/kernel.h"
#include "protocol/link_packet.h"

namespace vorn::engine {

namespace {

constexpr int kPacket = static_cast<int>(kLinkPacketBytes);
constexpr std::uint32_t kIdlePollMs = 10;
constexpr std::uint32_t kDrainPollMs = 2;
constexpr int kDrainPacketsMax = 320;
constexpr std::uint32_t kStartPauseMs = 20;

// The 64-bit counter of a SamplePacket, d127:d126 (its low half 0: a packet
// without a counter).
std::uint64_t CounterOf(const std::uint8_t* packet) {
  std::uint32_t low = 0;
  std::uint32_t high = 0;
  std::memcpy(&low, packet + 126 * sizeof low, sizeof low);
  std::memcpy(&high, packet + 127 * sizeof high, sizeof high);
  return low == 0 ? 0 : std::uint64_t{low} | (std::uint64_t{high} << 32);
}

// How a stream ends: the device's EndPacket (straight back to idle), a stop
// of acquisition (drain the rest), an unexpected packet (drain, counting it),
// or a stop request of the thread.
enum class StreamEnd { EndPacket, Drain, DrainCounted, Stopped };
enum class ReadOutcome { Stored, Skipped, EndPacket, Unexpected };

class Receiver {
 public:
  explicit Receiver(WorkerStart& start)
      : w_(start), stop_(w_.table.ReceiveStop[w_.slot]), wake_(w_.OpenOwnEvent(ObjectKind::ReceiveWake)) {}
  std::uint32_t Run();

 private:
  bool Missing() { return w_.local.AdcView.load() == nullptr || Load(w_.table.ReceiveBuffer[w_.slot]) == 0; }
  bool StopOrMissing() { return Load(stop_) == 1 || Missing(); }
  bool Running() { return VORN_SHARED_FIELD(w_.shared(), adcRunning).load() == 1; }
  void SetStopAck(int value) { Store(w_.table.AdcStopAck[w_.slot], value); }

  void Idle();
  StreamEnd Stream();
  bool TakeWhatCameBeforeTheStop(bool& stopSeen);
  bool AwaitPacket();
  void PauseForBytes();
  ReadOutcome TakeRead();
  void StorePacket(const std::uint8_t* packet, std::uint32_t& position, std::uint32_t length, std::uint32_t n);
  void Drain(int alreadyCounted);
  void ClearStreaming() { w_.link.m_bPeerStreaming = 0; }

  Worker w_;
  std::int32_t& stop_;
  platform::Event* const wake_;  // signalled by Start, Stop, RemBuffer and Close
  PacketCounter counter_;
  std::uint32_t knownWaiting_ = 0;  // bytes the last count reported, less those read since
};

std::uint32_t Receiver::Run() {
  Store(w_.table.ReceiveReady[w_.slot], 0);
  SetStopAck(0);
  Store(w_.table.ReceiveRunning[w_.slot], 1);
  if (StopOrMissing() || w_.buffer == nullptr || w_.view == nullptr) {
    platform::SleepMs(kStartPauseMs);
    Store(w_.table.ReceiveRunning[w_.slot], 0);
    return 0;
  }
  VORN_SHARED_FIELD(w_.shared(), callStatus).store(0);
  if (w_.link.m_bConnected.load() == 0) RunConnectSteps(w_, stop_);
  VORN_SHARED_FIELD(w_.shared(), updateCount).fetch_add(1);
  counter_.Reset();
  Store(w_.table.ReceiveReady[w_.slot], 1);
  NotifyReadiness(w_.local);
  SetStopAck(1);
  Idle();
  Shared(w_.table.ReceiveBusy).store(0);
  Store(w_.table.ReceiveRunning[w_.slot], 0);
  return 0;
}

void Receiver::Idle() {
  while (!StopOrMissing() && Load(w_.table.ReceiveRunning[w_.slot]) != 0) {
    if (!Running()) {
      counter_.Reset();
      Shared(w_.table.ReceiveBusy).store(0);
      Worker::Doze(wake_, Worker::kDozeMs, kIdlePollMs);  // until a Start (or a stop) wakes the thread
      continue;
    }
    Shared(w_.table.ReceiveBusy).store(1);
    SetStopAck(0);
    const StreamEnd end = Stream();
    knownWaiting_ = 0;  // others may read the link once the stream has ended
    if (end == StreamEnd::Drain || end == StreamEnd::DrainCounted) Drain(end == StreamEnd::DrainCounted ? 1 : 0);
    SetStopAck(1);
    platform::SleepMs(kIdlePollMs);
  }
}

StreamEnd Receiver::Stream() {
  bool stopSeen = false;
  while (!StopOrMissing()) {
    VORN_SHARED_FIELD(w_.shared(), adcPacketsPerBlock).store(1);
    if (!AwaitPacket()) return StreamEnd::Stopped;
    const ReadOutcome outcome = TakeRead();
    if (outcome == ReadOutcome::EndPacket) return StreamEnd::EndPacket;
    if (outcome == ReadOutcome::Unexpected) return StreamEnd::DrainCounted;
    if (!Running() && knownWaiting_ < kLinkPacketBytes && !TakeWhatCameBeforeTheStop(stopSeen)) {
      return StreamEnd::Drain;
    }
  }
  return StreamEnd::Stopped;
}

// Once acquisition has stopped, the packets that had arrived before the
// thread saw it are still stored, as a thread that read each as it came
// would have: the rest of the last count, and once more what is waiting
// then (a count can find fewer than have arrived: the OS may not have queued
// them all yet). What comes after is drained. False when the drain begins.
bool Receiver::TakeWhatCameBeforeTheStop(bool& stopSeen) {
  if (stopSeen) return false;
  stopSeen = true;
  knownWaiting_ = BytesWaitingNow(w_);
  return knownWaiting_ >= kLinkPacketBytes;
}

// Waits until a packet has arrived. The socket is left alone while a command
// waits for its acknowledgement and the device is not streaming: that
// packet is the control thread's. False on a stop (the device's stream then
// counts as ended; nothing more is read).
bool Receiver::AwaitPacket() {
  for (;;) {
    if (Load(stop_) == 1) {
      ClearStreaming();
      return false;
    }
    if (w_.family.pollsEndOnClosedLink && w_.link.m_bConnected.load() == 0) return true;
    const bool mayLook = w_.link.m_bAwaitingAck.load() == 0 || w_.link.m_bPeerStreaming.load() == 1;
    if (!mayLook) {
      knownWaiting_ = 0;
      platform::SleepMs(1);
      continue;
    }
    // Bytes a count reported and no read has taken yet need no new count.
    if (knownWaiting_ < kLinkPacketBytes) knownWaiting_ = BytesWaitingNow(w_);
    if (knownWaiting_ >= kLinkPacketBytes) return true;
    PauseForBytes();
  }
}

// Every whole packet waiting has been taken, one read each as they came.
// The thread then sleeps a batch's time instead of waking for each packet:
// at a device's top rate (532 packets/s, one every 1.9 ms) it wakes once for
// about nine of them, and none waits in the link longer than the pause
// before it reaches the ring. A Stop or Close cuts the pause short, so the
// count after it holds only what came before. With part of a packet there
// already the rest is moments away.
void Receiver::PauseForBytes() {
  constexpr std::uint32_t kBatchPauseMs = 18;
  if (knownWaiting_ != 0) {
    platform::SleepMs(1);
  } else {
    Worker::Doze(wake_, kBatchPauseMs, kBatchPauseMs);
  }
}

// Reads one packet and takes it.
ReadOutcome Receiver::TakeRead() {
  const bool whole = w_.link.ReceivePackets(w_.buffer, kPacket) == kPacket;
  knownWaiting_ = whole && knownWaiting_ >= kLinkPacketBytes ? knownWaiting_ - kLinkPacketBytes : 0;
  if (!whole) {
    // A failed read is skipped whole. On a closed link the reads fail at once:
    // the pause keeps the loop from spinning.
    platform::SleepMs(1);
    return ReadOutcome::Skipped;
  }
  if (CounterOf(w_.buffer) == 0) {  // d126 = 0: no counter
    if (ClassifyDevicePacket(w_.buffer) != DevicePacketKind::End) return ReadOutcome::Unexpected;
    ClearStreaming();
    return ReadOutcome::EndPacket;
  }
  SharedRecord& shared = w_.shared();
  const std::uint32_t length = UsableRingLength(VORN_SHARED_FIELD(shared, adcBufferSize).load());
  std::uint32_t position = UsablePosition(VORN_SHARED_FIELD(shared, adcWritePos).load(), length);
  const std::uint32_t n = UsableSamplesPerPacket(VORN_SHARED_FIELD(shared, adcSamplesPerPacket).load());
  StorePacket(w_.buffer, position, length, n);
  // Published after the samples it covers have been written.
  VORN_SHARED_FIELD(shared, adcWritePos).store(position);
  VORN_SHARED_FIELD(shared, adcPacketCount).store(counter_.expected());
  return ReadOutcome::Stored;
}

void Receiver::StorePacket(const std::uint8_t* packet, std::uint32_t& position, std::uint32_t length,
                           std::uint32_t n) {
  auto* ring = static_cast<std::uint16_t*>(w_.view);
  const CounterVerdict verdict = counter_.Take(CounterOf(packet), n, length);
  if (!verdict.store) {
    VORN_SHARED_FIELD(w_.shared(), updateCount).fetch_add(1);
    return;
  }
  position = ZeroRing(ring, length, position, verdict.zeros);
  position = WriteWireSamplesToRing(ring, length, position, packet, n);
}

// Empties the link up to the device's EndPacket, at most 320 packets; a
// device that stays silent for the poll limit ends the drain too. A drain
// that gives up takes the stream for ended: otherwise the next command would
// wait for an end that no one is reading any more.
void Receiver::Drain(int alreadyCounted) {
  const PollLimits limits{.stepMs = kDrainPollMs,
                          .limitMs = kDrainPollMs * hooks::drainPolls.load(),
                          .whileConnectedOnly = w_.family.pollsEndOnClosedLink};
  for (int counted = alreadyCounted; counted < kDrainPacketsMax; ++counted) {
    if (StopOrMissing()) return;
    if (AwaitBytes(w_, stop_, kLinkPacketBytes, limits) != PollEnd::Ready) break;
    const int read = w_.link.ReceivePackets(w_.buffer, kPacket);
    if (StopOrMissing()) return;
    if (read == kPacket && ClassifyDevicePacket(w_.buffer) == DevicePacketKind::End) break;
  }
  ClearStreaming();
}

}  // namespace

std::uint32_t ReceiveThread(WorkerStart& start) { return Receiver(start).Run(); }

}  // namespace vorn::engine
