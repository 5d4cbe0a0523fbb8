#include "publisher.h"

#include <chrono>

#include "subjects.h"

namespace vorn::rig {

namespace {

constexpr int kRetryPauseMs = 100;
constexpr int kIdleWaitMs = 100;

}  // namespace

Publisher::Publisher(Connection& connection, const PublisherSettings& settings)
    : connection_(connection),
      settings_(settings),
      spool_(settings.spoolMemoryBytes, settings.spoolFileBytes, settings.spoolDirectory) {
  sender_ = std::thread([this] { SendLoop(); });
}

Publisher::~Publisher() {
  stop_.store(true);
  changed_.notify_all();
  if (sender_.joinable()) sender_.join();
}

bool Publisher::Enqueue(SpoolEntry entry) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!spool_.Push(std::move(entry))) return false;
  stats_.spooled = spool_.entries();
  changed_.notify_all();
  return true;
}

void Publisher::PublishLive(const std::string& subject, const std::string& text) {
  if (!connection_.connected()) return;
  natsConnection_Publish(connection_.nats(), subject.c_str(), text.data(), static_cast<int>(text.size()));
}

bool Publisher::Drain(int timeoutMs) {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [this] { return spool_.empty(); });
}

PublisherStats Publisher::stats() const {
  std::lock_guard<std::mutex> lock(mutex_);
  PublisherStats s = stats_;
  s.spoolUnreadable = spool_.unreadable();
  return s;
}

bool Publisher::SendOne(const SpoolEntry& entry, std::string& error, bool& duplicate) {
  jsPubOptions options;
  jsPubOptions_Init(&options);
  options.MsgId = entry.messageId.c_str();
  options.MaxWait = settings_.publishWaitMs;
  jsPubAck* ack = nullptr;
  jsErrCode code = static_cast<jsErrCode>(0);
  const natsStatus status = js_Publish(&ack, connection_.jetStream(), entry.subject.c_str(), entry.payload.data(),
                                       static_cast<int>(entry.payload.size()), &options, &code);
  if (status != NATS_OK) {
    error = StatusText("publishing " + entry.subject, status, code);
    return false;
  }
  duplicate = ack != nullptr && ack->Duplicate;
  jsPubAck_Destroy(ack);
  return true;
}

void Publisher::SendLoop() {
  while (!stop_.load()) {
    SpoolEntry entry;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      const SpoolEntry* front = spool_.Front();
      if (front == nullptr) {
        changed_.notify_all();  // Drain's waiters: the spool is empty
        changed_.wait_for(lock, std::chrono::milliseconds(kIdleWaitMs));
        continue;
      }
      entry = *front;
    }
    std::string error;
    bool duplicate = false;
    if (SendOne(entry, error, duplicate)) {
      std::lock_guard<std::mutex> lock(mutex_);
      // Only this thread pops: the front is still the entry sent.
      spool_.Pop();
      ++stats_.published;
      if (duplicate) ++stats_.duplicates;
      stats_.spooled = spool_.entries();
      if (spool_.empty()) changed_.notify_all();
      continue;
    }
    {
      std::lock_guard<std::mutex> lock(mutex_);
      ++stats_.retries;
      stats_.lastError = error;
    }
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait_for(lock, std::chrono::milliseconds(kRetryPauseMs), [this] { return stop_.load(); });
  }
}

std::string MessageId(const DeviceIdentity& identity, std::uint64_t sequence) {
  return identity.host + "." + identity.device + "." + std::to_string(identity.runId) + "." + std::to_string(sequence);
}

DeviceChannel::DeviceChannel(Publisher& publisher, const DeviceIdentity& identity)
    : publisher_(publisher), identity_(identity) {}

bool DeviceChannel::Offer(Block& block) {
  block.family = identity_.family;
  block.address = identity_.address;
  block.runId = identity_.runId;
  block.sequence = sequence_ + 1;
  SpoolEntry entry;
  entry.subject = DeviceSubject(identity_.rig, identity_.host, identity_.device, "data");
  entry.messageId = MessageId(identity_, block.sequence);
  entry.payload = EncodeBlock(block);
  if (entry.payload.empty() || !publisher_.Enqueue(std::move(entry))) return false;
  sequence_ = block.sequence;
  return true;
}

void DeviceChannel::AddGap(std::uint64_t first, std::uint64_t count) {
  if (count == 0) return;
  if (gapCount_ == 0) gapFirst_ = first;
  gapCount_ = first + count - gapFirst_;
  spoolLost_ += count;
}

bool DeviceChannel::SendGaps() {
  while (gapCount_ > 0) {
    Block gap;
    gap.flags = kNoCodes;
    gap.firstSample = gapFirst_;
    gap.sampleCount = static_cast<std::uint32_t>(std::min<std::uint64_t>(gapCount_, kMaxBlockSamples));
    gap.lost.push_back({gap.firstSample, gap.sampleCount, LostCause::SpoolFull});
    if (!Offer(gap)) return false;
    gapFirst_ += gap.sampleCount;
    gapCount_ -= gap.sampleCount;
  }
  return true;
}

void DeviceChannel::PublishBlock(Block block) {
  if (!SendGaps() || !Offer(block)) AddGap(block.firstSample, block.sampleCount);
}

bool DeviceChannel::PublishDescription(const std::string& json, int timeoutMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (true) {
    SpoolEntry entry;
    entry.subject = DeviceSubject(identity_.rig, identity_.host, identity_.device, "meta");
    entry.messageId = identity_.host + "." + identity_.device + "." + std::to_string(identity_.runId) + ".meta";
    entry.payload.assign(json.begin(), json.end());
    if (publisher_.Enqueue(std::move(entry))) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    publisher_.Drain(kRetryPauseMs);
  }
}

bool DeviceChannel::FinishRun(std::uint64_t endSample, int timeoutMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (true) {
    Block end;
    end.flags = kRunEnd;
    end.firstSample = endSample;
    if (SendGaps() && Offer(end)) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    publisher_.Drain(kRetryPauseMs);
  }
}

void DeviceChannel::PublishStatus(const std::string& json) {
  publisher_.PublishLive(DeviceSubject(identity_.rig, identity_.host, identity_.device, "status"), json);
}

}  // namespace vorn::rig
