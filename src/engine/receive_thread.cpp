#include "engine/receive_thread.h"

#include <cstring>

#include "driver/worker_wake.h"
#include "engine/connect_steps.h"
#include "engine/link_polls.h"
#include "engine/sample_ring.h"
#include "engine/stream_journal.h"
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
// the end of the link (nothing more to read from it), or a stop request of
// the thread.
enum class StreamEnd { EndPacket, Drain, DrainCounted, LinkEnded, Stopped };
// A read's packet: samples stored, nothing read, the EndPacket, the device's
// answer to a command (counted by the link for the control thread, never
// stored as samples), a packet of another kind, or the end of the link.
enum class ReadOutcome { Stored, Skipped, EndPacket, Answer, Unexpected, LinkEnded };
enum class Awaited { Packet, Stopped, LinkEnded };

class Receiver {
 public:
  explicit Receiver(WorkerStart& start) : w_(start), stop_(w_.flags.Stop), wake_(w_.wake), journal_(w_.journal) {}
  std::uint32_t Run();

 private:
  bool Missing() { return w_.local.AdcView.load() == nullptr || Load(w_.state.ReceiveBuffer) == 0; }
  bool StopOrMissing() { return Load(stop_) == 1 || Missing(); }
  bool Running() { return VORN_SHARED_FIELD(w_.shared(), adcRunning).load() == 1; }
  void SetStopAck(int value) { w_.SetStopAck(value); }

  void Idle();
  void PrefaultRing();
  StreamEnd Stream();
  bool TakeWhatCameBeforeTheStop(bool& stopSeen);
  Awaited AwaitPacket();
  Awaited AwaitDrainPacket();
  void EndLink();
  void PauseForBytes();
  void NapBetweenBatches(std::uint32_t ms) {
    if (wake_ == nullptr) {
      platform::SleepMs(ms);
    } else {
      platform::NapOnEvent(wake_, ms);
    }
  }
  ReadOutcome TakeRead();
  void StorePacket(const std::uint8_t* packet, std::uint32_t& position, std::uint32_t length, std::uint32_t n);
  void Drain(int alreadyCounted);
  // Marks a start or stop of acquisition, and a link that went or came, in
  // the journal as the thread sees them.
  void NoteRunning(bool running);
  void NoteLink();
  // Whether the control thread serves the link as it is now: up, and its
  // handshake done on this very connection. The link supervisor connects a
  // new link before the control thread may have seen the old one go (LinkUp
  // then still reads 1 from it).
  bool LinkServed() { return Load(w_.state.LinkUp) == 1 && w_.link.Connected() && w_.link.ExchangedOnCurrentLink(); }

  Worker w_;
  std::int32_t& stop_;
  platform::Event* const wake_;  // signalled by Start, Stop, RemBuffer and Close
  PacketCounter counter_;
  std::uint32_t knownWaiting_ = 0;       // bytes the last count reported, less those read since
  std::uint32_t streamGeneration_ = 0;   // the link generation the stream runs on
  std::uint32_t packetsSincePause_ = 0;  // whole packets read since the last pause
  StreamJournal journal_;
  platform::HostTime arrival_{};  // when the last read returned
  bool journalRunning_ = false;   // the journal has the acquisition running
  bool journalLinkUp_ = false;    // the journal has journalGeneration_ up
  std::uint32_t journalGeneration_ = 0;
  std::uint64_t ringWraps_ = 0;  // in this acquisition
  bool ringPrefaulted_ = false;  // this acquisition's ring is mapped in
};

std::uint32_t Receiver::Run() {
  w_.Enter();
  if (StopOrMissing() || w_.buffer == nullptr || w_.view == nullptr) {
    platform::SleepMs(kStartPauseMs);
    w_.Leave();
    return 0;
  }
  VORN_SHARED_FIELD(w_.shared(), callStatus).store(0);
  if (!w_.link.Connected()) RunConnectSteps(w_, stop_);
  VORN_SHARED_FIELD(w_.shared(), updateCount).fetch_add(1);
  counter_.Reset();
  w_.MarkReady();
  Idle();
  Shared(w_.state.ReceiveBusy).store(0);
  w_.Leave();
  return 0;
}

void Receiver::NoteRunning(bool running) {
  if (running == journalRunning_) return;
  journalRunning_ = running;
  ringWraps_ = 0;
  journal_.Event(running ? VornJournalStart : VornJournalStop, counter_.expected(), w_.link.Generation());
}

void Receiver::NoteLink() {
  const bool connected = w_.link.Connected();
  const std::uint32_t generation = w_.link.Generation();
  if (journalLinkUp_ && (!connected || generation != journalGeneration_)) {
    journalLinkUp_ = false;
    journal_.Event(VornJournalLinkDown, counter_.expected(), journalGeneration_);
  }
  if (connected && !journalLinkUp_) {
    journalLinkUp_ = true;
    journalGeneration_ = generation;
    journal_.Event(VornJournalLinkUp, counter_.expected(), generation);
  }
}

void Receiver::Idle() {
  while (!StopOrMissing() && Load(w_.flags.Running) != 0) {
    NoteLink();
    NoteRunning(Running());
    // A stream runs on a link that is served: while the link is rebuilt the
    // record may still read "running" from the link that fell, and a stream
    // begun then would wait on the new link for samples that never come
    // (its handshake ends the acquisition), its stop unacknowledged and
    // ReceiveCommand held off.
    if (!Running() || !LinkServed()) {
      counter_.Reset();
      if (!Running()) ringPrefaulted_ = false;
      // A stream that another reader saw start (the control thread read its
      // first samples while it waited for an answer) is drained to its end
      // here, or its end and the answers behind it would never be read.
      if (w_.link.PeerStreams() && w_.link.Connected()) {
        Shared(w_.state.ReceiveBusy).store(1);
        SetStopAck(0);
        streamGeneration_ = w_.link.Generation();
        Drain(0);
        knownWaiting_ = 0;
        SetStopAck(1);
      }
      Shared(w_.state.ReceiveBusy).store(0);
      Worker::Doze(wake_, Worker::kDozeMs, kIdlePollMs);  // until a Start (or a stop) wakes the thread
      continue;
    }
    Shared(w_.state.ReceiveBusy).store(1);
    SetStopAck(0);
    PrefaultRing();
    const StreamEnd end = Stream();
    NoteLink();
    NoteRunning(Running());
    knownWaiting_ = 0;  // others may read the link once the stream has ended
    if (end == StreamEnd::Drain || end == StreamEnd::DrainCounted) Drain(end == StreamEnd::DrainCounted ? 1 : 0);
    // No stream outlives its link; the control thread (or the link
    // supervisor) rebuilds it, and its handshake ends the acquisition.
    if (end == StreamEnd::LinkEnded) w_.link.MarkStreamEnded();
    SetStopAck(1);
    platform::SleepMs(kIdlePollMs);
  }
}

// A Start backs the ring before it lets this thread go; the thread then maps
// the ring's pages into its view while the start request goes to the device,
// before the first samples come. Otherwise a fresh ring's first lap (a
// minute with the whole mapping) takes a page fault every few packets.
void Receiver::PrefaultRing() {
  if (ringPrefaulted_) return;
  ringPrefaulted_ = true;
  const std::uint32_t length = UsableRingLength(VORN_SHARED_FIELD(w_.shared(), adcBufferSize).load());
  platform::PrefaultView(w_.view, std::size_t{length} * sizeof(std::uint16_t));
}

StreamEnd Receiver::Stream() {
  bool stopSeen = false;
  // The generation whose handshake is done: a link connected since, before
  // its own handshake, counts as the end of this stream's link.
  streamGeneration_ = w_.link.ExchangedGeneration();
  while (!StopOrMissing()) {
    VORN_SHARED_FIELD(w_.shared(), adcPacketsPerBlock).store(1);
    const Awaited awaited = AwaitPacket();
    if (awaited == Awaited::Stopped) return StreamEnd::Stopped;
    if (awaited == Awaited::LinkEnded) return StreamEnd::LinkEnded;
    const ReadOutcome outcome = TakeRead();
    if (outcome == ReadOutcome::EndPacket) return StreamEnd::EndPacket;
    if (outcome == ReadOutcome::Unexpected) return StreamEnd::DrainCounted;
    if (outcome == ReadOutcome::LinkEnded) return StreamEnd::LinkEnded;
    // Only a stream whose samples came has an end to drain to: on a link
    // just rebuilt the device streams nothing until it is started again.
    if (!Running() && knownWaiting_ < kLinkPacketBytes && !TakeWhatCameBeforeTheStop(stopSeen)) {
      return w_.link.PeerStreams() ? StreamEnd::Drain : StreamEnd::EndPacket;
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
// packet is the control thread's. A stop (the device's stream then counts as
// ended; nothing more is read) and the end of the link end the wait.
Awaited Receiver::AwaitPacket() {
  // The end of the link is looked for only once a whole pause brought
  // nothing: a link that streams has packets after every pause, so its
  // batches cost no look of their own.
  bool pausedEmpty = false;
  for (;;) {
    if (Load(stop_) == 1) {
      w_.link.MarkStreamEnded();
      return Awaited::Stopped;
    }
    if (w_.link.GoneSince(streamGeneration_)) return Awaited::LinkEnded;
    if (!w_.link.SampleReadsAllowed()) {
      knownWaiting_ = 0;
      platform::SleepMs(1);
      continue;
    }
    // Bytes a count reported and no read has taken yet need no new count.
    if (knownWaiting_ < kLinkPacketBytes) knownWaiting_ = BytesWaitingNow(w_);
    if (knownWaiting_ >= kLinkPacketBytes) return Awaited::Packet;
    if (knownWaiting_ == 0 && pausedEmpty && w_.link.PeerEnded()) {
      EndLink();
      return Awaited::LinkEnded;
    }
    pausedEmpty = knownWaiting_ == 0;
    PauseForBytes();
  }
}

// The device ended the link under the stream: it is closed, so that every
// thread sees it down and the control thread rebuilds it.
void Receiver::EndLink() {
  w_.link.CloseLinkOfGeneration(w_.link.Generation());
  w_.link.MarkStreamEnded();
}

// Every whole packet waiting has been taken, one read each as they came, and
// the last read found nothing whole: only then does the thread sleep. At a
// device's top rate (532 packets/s, one every 1.9 ms) it sleeps a batch's
// time (22 ms) and so wakes once for about eleven packets, none waiting in
// the link longer than the pause before it reaches the ring (a wake-up costs
// about as much as the reads it makes: a longer pause would save CPU, a
// shorter one latency); the next count also shows an end of the link
// (readable with nothing to read) this soon. A stream that
// brought far more than a batch since the last pause (a backlog after a host
// stall, a burst, a fast device) would fill the socket's buffer and hold the
// device back during a batch's time: it gets the streaming poll's 1 ms
// instead, a plain sleep that a stop sees the end of as soon. On Linux a Stop
// or Close cuts the batch pause short, so the count after it holds only what
// came before; on Windows the pause is a plain sleep (NapOnEvent), and a stop
// is seen at its end. With part of a packet there already the rest is
// moments away.
void Receiver::PauseForBytes() {
  constexpr std::uint32_t kBatchPauseMs = 22;
  constexpr std::uint32_t kBacklogPollMs = 1;
  // Nearly three batches at the top device rate: only a stream faster than
  // any device's, or a backlog, brings this many within one pause.
  constexpr std::uint32_t kBacklogPackets = 32;
  const bool backlog = packetsSincePause_ > kBacklogPackets;
  packetsSincePause_ = 0;
  if (knownWaiting_ != 0 || backlog) {
    platform::SleepMs(kBacklogPollMs);
  } else {
    NapBetweenBatches(kBatchPauseMs);
  }
}

// Reads one packet and takes it.
ReadOutcome Receiver::TakeRead() {
  bool answer = false;
  const int read = w_.link.ReceiveWaiting(w_.buffer, &answer);
  arrival_ = platform::HostTimeNow();
  const bool whole = read == kPacket;
  knownWaiting_ = whole && knownWaiting_ >= kLinkPacketBytes ? knownWaiting_ - kLinkPacketBytes : 0;
  if (read == CBthSocket::kNothingWaiting) return ReadOutcome::Skipped;  // another reader took it
  if (read == 0 || read == -1) {
    EndLink();
    return ReadOutcome::LinkEnded;
  }
  if (!whole) {
    journal_.Dropped(arrival_, 0, VornJournalShortRead, streamGeneration_);
    return ReadOutcome::Skipped;
  }
  ++packetsSincePause_;
  // The link has counted it already; the control thread completes the command.
  // Only the link's count tells an answer: the stream's next SamplePacket may
  // look like one.
  if (answer) {
    journal_.Dropped(arrival_, 0, VornJournalAnswer, streamGeneration_);
    return ReadOutcome::Answer;
  }
  if (CounterOf(w_.buffer) == 0) {  // d126 = 0: no counter
    if (ClassifyDevicePacket(w_.buffer) != DevicePacketKind::End) {
      journal_.Dropped(arrival_, 0, VornJournalStray, streamGeneration_);
      return ReadOutcome::Unexpected;
    }
    w_.link.MarkStreamEnded();
    journal_.Event(VornJournalStreamEnd, counter_.expected(), streamGeneration_, arrival_);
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

void Receiver::StorePacket(const std::uint8_t* packet, std::uint32_t& position, std::uint32_t length, std::uint32_t n) {
  auto* ring = static_cast<std::uint16_t*>(w_.view);
  const std::uint64_t counter = CounterOf(packet);
  const CounterVerdict verdict = counter_.Take(counter, n, length);
  if (!verdict.store) {
    VORN_SHARED_FIELD(w_.shared(), updateCount).fetch_add(1);
    journal_.Skipped(arrival_, counter, verdict.lost, length, streamGeneration_);
    return;
  }
  const RingPlace place{position, verdict.zeros, n, length};
  position = ZeroRing(ring, length, position, verdict.zeros);
  position = WriteWireSamplesToRing(ring, length, position, packet, n);
  journal_.Stored(arrival_, counter, place, static_cast<std::uint32_t>(verdict.lost), streamGeneration_);
  if (std::uint64_t{place.position} + place.zeros + n >= length) {
    journal_.Event(VornJournalRingWrap, ++ringWraps_, streamGeneration_, arrival_);
  }
}

// Empties the link up to the device's EndPacket, at most 320 packets; a
// device that stays silent for the poll limit ends the drain too. A drain
// that gives up takes the stream for ended: otherwise the next command would
// wait for an end that no one is reading any more.
void Receiver::Drain(int alreadyCounted) {
  for (int counted = alreadyCounted; counted < kDrainPacketsMax; ++counted) {
    if (StopOrMissing()) return;
    if (AwaitDrainPacket() != Awaited::Packet) break;
    const int read = w_.link.ReceiveWaiting(w_.buffer);
    if (StopOrMissing()) return;
    if (read == CBthSocket::kNothingWaiting) continue;
    if (read != kPacket) {
      EndLink();
      break;
    }
    arrival_ = platform::HostTimeNow();
    if (ClassifyDevicePacket(w_.buffer) == DevicePacketKind::End) {
      journal_.Event(VornJournalStreamEnd, counter_.expected(), streamGeneration_, arrival_);
      break;
    }
    journal_.Dropped(arrival_, CounterOf(w_.buffer), VornJournalDrained, streamGeneration_);
  }
  w_.link.MarkStreamEnded();
}

// The drain's wait for a packet: every 2 ms, up to its poll limit; a stop or
// the end of the link ends it.
Awaited Receiver::AwaitDrainPacket() {
  const std::uint32_t polls = hooks::drainPolls.load();
  for (std::uint32_t poll = 0; poll < polls; ++poll) {
    if (Load(stop_) == 1) return Awaited::Stopped;
    if (w_.link.GoneSince(streamGeneration_)) return Awaited::LinkEnded;
    const std::uint32_t waiting = BytesWaitingNow(w_);
    if (waiting >= kLinkPacketBytes) return Awaited::Packet;
    if (waiting == 0 && w_.link.PeerEnded()) {
      EndLink();
      return Awaited::LinkEnded;
    }
    platform::SleepMs(kDrainPollMs);
  }
  return Awaited::Stopped;
}

}  // namespace

std::uint32_t ReceiveThread(WorkerStart& start) { return Receiver(start).Run(); }

}  // namespace vorn::engine
