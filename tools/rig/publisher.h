// Publishing to the rig's stream. A Publisher owns the spool and a sender
// thread: every message waits in the spool, then in a bounded window of
// publishes sent but not yet acknowledged, until the broker acknowledged
// it. The window keeps many publishes on the way at once (waiting for each
// answer before the next send would cost a round trip a message). Each
// carries its message id (Nats-Msg-Id) so the broker drops a resend it
// already holds, and a publish that fails (no broker, no answer in time, a
// full stream pushing back) is sent again a moment later, with the same id:
// by then later messages of the window may be stored, so the stream can
// hold a device's blocks out of their order, never more than the window
// apart (a message is sent only once every message `window` places before
// it was acknowledged). Readers put them back in order.
//
// A DeviceChannel publishes one device's run on top: it numbers the blocks,
// gives each its id, and turns a block the spool cannot take into a lost
// range of cause SpoolFull, published before the next block that fits, so
// a recorder sees every sample of the run either carried or marked lost.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>

#include "block_message.h"
#include "connection.h"
#include "spool.h"

namespace vorn::rig {

struct PublisherSettings {
  std::size_t spoolMemoryBytes = std::size_t{64} << 20;
  std::size_t spoolFileBytes = std::size_t{1} << 30;
  std::string spoolDirectory;           // "" keeps the spool in memory only
  int publishWaitMs = 2000;             // how long one publish waits for the broker's answer
  std::size_t window = kPublishWindow;  // publishes on the way at once
  // For tests: the first send of every this many messages is held back
  // as if its answer were lost, so it goes out again after later ones
  // (0: never).
  std::size_t holdBackEvery = 0;
};

struct PublisherStats {
  std::uint64_t published = 0;   // acknowledged by the broker
  std::uint64_t duplicates = 0;  // acknowledged as already held (a resend)
  std::uint64_t retries = 0;     // publishes that failed and were sent again
  std::size_t spooled = 0;       // waiting now (in the spool or on the way)
  std::size_t spoolUnreadable = 0;
  std::string lastError;  // of the last failed publish
};

class Publisher {
 public:
  Publisher(Connection& connection, const PublisherSettings& settings);
  ~Publisher();  // stops the sender; what is still spooled is dropped
  Publisher(const Publisher&) = delete;
  Publisher& operator=(const Publisher&) = delete;

  // False, keeping nothing, when the spool has no room.
  bool Enqueue(SpoolEntry entry);
  // A message that is not kept for later (status): sent by the sender
  // thread soon if connected (the caller never waits on the network); a
  // newer one of the subject replaces one not sent yet.
  void PublishLive(const std::string& subject, const std::string& text);
  // Waits until everything spooled is acknowledged; false at `timeoutMs`.
  bool Drain(int timeoutMs);
  PublisherStats stats() const;

 private:
  // A message of the window: sent and waiting for its answer, or to be
  // sent (again) from `sendAt` on.
  struct InFlight {
    SpoolEntry entry;
    bool tried = false;  // sent at least once (or held back)
    bool sent = false;   // on the way, no answer yet
    bool acknowledged = false;
    std::chrono::steady_clock::time_point sendAt{};
  };

  static void OnAnswer(jsCtx* js, natsMsg* message, jsPubAck* ack, jsPubAckErr* error, void* closure);
  void Answered(natsMsg* message, const jsPubAck* ack, const jsPubAckErr* error);
  void SendLoop();
  // Moves spooled messages into the window while it has room.
  void FillWindow();
  // Sends what in the window is due; the time of the next due resend.
  std::chrono::steady_clock::time_point SendDue(std::unique_lock<std::mutex>& lock);
  void Failed(InFlight& message, const std::string& error);
  void UpdateWaiting();
  void SendLive(std::unique_lock<std::mutex>& lock);
  bool Idle() const { return window_.empty() && spool_.empty(); }

  Connection& connection_;
  PublisherSettings settings_;
  jsCtx* js_ = nullptr;  // of this publisher: its answers come to OnAnswer
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  Spool spool_;
  std::deque<InFlight> window_;
  std::unordered_map<std::string, std::size_t> windowIndex_;  // message id -> place in window_ + removed_
  std::size_t removed_ = 0;                                   // entries taken off the window's front so far
  std::uint64_t firstSends_ = 0;
  std::map<std::string, std::string> live_;  // subject -> the newest message not sent yet
  bool wake_ = false;                        // something for the sender: a new message, an answer
  PublisherStats stats_;
  std::atomic<bool> stop_{false};
  std::atomic<int> inAnswer_{0};
  std::thread sender_;
};

struct DeviceIdentity {
  std::string rig, host, device;
  Family family = Family::Adc4848;
  std::uint64_t address = 0;
  std::uint64_t runId = 0;
};

class DeviceChannel {
 public:
  DeviceChannel(Publisher& publisher, const DeviceIdentity& identity);

  // The device's description (JSON) on .meta, before the run's blocks.
  // Waits for room in the spool up to `timeoutMs`; false when none came.
  bool PublishDescription(const std::string& json, int timeoutMs);
  // Publishes `block` (its identity and sequence filled in here).
  void PublishBlock(Block block);
  // The run's last block (no samples, flag kRunEnd), after any lost range
  // still waiting; waits for room up to `timeoutMs`.
  bool FinishRun(std::uint64_t endSample, int timeoutMs);
  void PublishStatus(const std::string& json);

  const DeviceIdentity& identity() const { return identity_; }
  std::uint64_t spoolLostSamples() const { return spoolLost_; }
  std::uint64_t sequence() const { return sequence_; }

 private:
  bool Offer(Block& block);
  bool SendGaps();
  void AddGap(std::uint64_t first, std::uint64_t count);

  Publisher& publisher_;
  DeviceIdentity identity_;
  std::uint64_t sequence_ = 0;  // of the last block queued
  std::uint64_t gapFirst_ = 0, gapCount_ = 0;
  std::uint64_t spoolLost_ = 0;
};

// The message id of a device's block: host.device.run.sequence.
std::string MessageId(const DeviceIdentity& identity, std::uint64_t sequence);

}  // namespace vorn::rig
