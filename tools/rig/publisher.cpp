/*
 * Carries messages from callers to JetStream through a spool and a window, on one sender thread.
 * Enqueue puts an entry in the spool; SendLoop moves it to the window and sends it; its answer,
 * handled on a library thread, marks it done or makes it due again. Spool, window, live texts and
 * counters share mutex_, which is let go around network calls, so places in the window are looked
 * up afresh afterwards. DeviceChannel sits on top, numbering blocks and remembering the samples
 * the spool refused.
 */
#include "publisher.h"

#include <algorithm>
#include <chrono>
#include <utility>
#include <vector>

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
  // A window of 0 would leave FillWindow nothing to do, and the spool would never empty.
  settings_.window = std::clamp<std::size_t>(settings_.window, 1, kPublishWindow);
  jsOptions options;
  jsOptions_Init(&options);
  // The library's own limit stays above the window: a send never stalls.
  options.PublishAsync.MaxPending = static_cast<std::int64_t>(settings_.window) + 1;
  options.PublishAsync.AckHandler = &Publisher::OnAnswer;
  options.PublishAsync.AckHandlerClosure = this;
  const natsStatus status = natsConnection_JetStream(&js_, connection.nats(), &options);
  if (status != NATS_OK) throw RigError(StatusText("preparing the publisher", status));
  // Started last: the loop uses js_ at once, and a throw above leaves no thread to join.
  sender_ = std::thread([this] { SendLoop(); });
}

Publisher::~Publisher() {
  stop_.store(true);
  changed_.notify_all();
  if (sender_.joinable()) sender_.join();
  // Taking back what still waits for an answer ends the answers to come;
  // one being handled now finishes first.
  natsMsgList pending{};
  if (js_PublishAsyncGetPendingList(&pending, js_) == NATS_OK) natsMsgList_Destroy(&pending);
  for (int i = 0; i < 1000 && inAnswer_.load() > 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  jsCtx_Destroy(js_);
}

bool Publisher::Enqueue(SpoolEntry entry) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!spool_.Push(std::move(entry))) return false;
  UpdateWaiting();
  // The sender's wait checks wake_, so a notice without it would only send the thread back to
  // sleep.
  wake_ = true;
  changed_.notify_all();
  return true;
}

void Publisher::PublishLive(const std::string& subject, const std::string& text) {
  std::lock_guard<std::mutex> lock(mutex_);
  live_[subject] = text;
  wake_ = true;
  changed_.notify_all();
}

// Called with the lock held and returns with it held. The swap takes all texts at once, so callers
// can store newer ones during the sends. Without a connection the taken texts are dropped, not put
// back.
void Publisher::SendLive(std::unique_lock<std::mutex>& lock) {
  if (live_.empty()) return;
  std::map<std::string, std::string> live;
  live.swap(live_);
  lock.unlock();
  if (connection_.connected()) {
    for (const auto& [subject, text] : live) {
      natsConnection_Publish(connection_.nats(), subject.c_str(), text.data(), static_cast<int>(text.size()));
    }
  }
  lock.lock();
}

bool Publisher::Drain(int timeoutMs) {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [this] { return Idle(); });
}

PublisherStats Publisher::stats() const {
  std::lock_guard<std::mutex> lock(mutex_);
  PublisherStats s = stats_;
  s.spoolUnreadable = spool_.unreadable();
  return s;
}

void Publisher::UpdateWaiting() { stats_.spooled = spool_.entries() + window_.size(); }

// Static because the C library calls it; `closure` is the publisher. The message is the handler's
// to destroy. The count drops last, as the destructor waits for it before going on.
void Publisher::OnAnswer(jsCtx*, natsMsg* message, jsPubAck* ack, jsPubAckErr* error, void* closure) {
  auto* self = static_cast<Publisher*>(closure);
  self->inAnswer_.fetch_add(1);
  self->Answered(message, ack, error);
  natsMsg_Destroy(message);
  self->inAnswer_.fetch_sub(1);
}

void Publisher::Answered(natsMsg* message, const jsPubAck* ack, const jsPubAckErr* error) {
  const char* id = nullptr;
  if (message == nullptr || natsMsgHeader_Get(message, "Nats-Msg-Id", &id) != NATS_OK || id == nullptr) return;
  std::lock_guard<std::mutex> lock(mutex_);
  const auto at = windowIndex_.find(id);
  if (at == windowIndex_.end()) return;
  InFlight& m = window_[at->second - removed_];
  // An answer to a send that already counted as failed: the resend's decides.
  if (!m.sent || m.acknowledged) return;
  // A timeout or a refusal by the broker ends here too; the entry keeps its place in the window
  // and is sent again.
  if (ack == nullptr || error != nullptr) {
    std::string text =
        "publishing " + m.entry.subject + ": " + natsStatus_GetText(error != nullptr ? error->Err : NATS_ERR);
    if (error != nullptr && error->ErrText != nullptr && *error->ErrText != '\0')
      text += std::string(" (") + error->ErrText + ")";
    if (error != nullptr && error->ErrCode != 0) {
      text += " [JetStream error " + std::to_string(static_cast<int>(error->ErrCode)) + "]";
    }
    Failed(m, text);
  } else {
    // Answers can come in any order. With A, B and C in the window, B's answer only marks B; A's
    // then takes off both, leaving C at the front.
    m.acknowledged = true;
    ++stats_.published;
    if (ack->Duplicate) ++stats_.duplicates;
    // The window moves on past what is answered at its front.
    while (!window_.empty() && window_.front().acknowledged) {
      spool_.GiveBack(window_.front().entry.bytes());
      windowIndex_.erase(window_.front().entry.messageId);
      window_.pop_front();
      ++removed_;
    }
  }
  UpdateWaiting();
  wake_ = true;
  changed_.notify_all();
}

// Needs mutex_ held. Clearing `sent` makes the entry due again after the pause, and also makes
// Answered ignore a late answer to the failed send.
void Publisher::Failed(InFlight& m, const std::string& error) {
  m.sent = false;
  m.sendAt = std::chrono::steady_clock::now() + std::chrono::milliseconds(kRetryPauseMs);
  ++stats_.retries;
  stats_.lastError = error;
}

void Publisher::FillWindow() {
  while (window_.size() < settings_.window) {
    const SpoolEntry* front = spool_.Front();
    if (front == nullptr) return;
    InFlight m;
    m.entry = *front;
    spool_.Pop();
    spool_.Lend(m.entry.bytes());
    // The stored place counts from the first entry ever, so taking entries off the front leaves it
    // valid. With removed_ at 5 and two entries in the window it is 7; after two leave the front,
    // 7 - 7 finds the entry at 0.
    windowIndex_[m.entry.messageId] = removed_ + window_.size();
    window_.push_back(std::move(m));
  }
}

std::chrono::steady_clock::time_point Publisher::SendDue(std::unique_lock<std::mutex>& lock) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point now = Clock::now();
  Clock::time_point next = Clock::time_point::max();
  // The messages are made under the lock (a copy each), sent without it:
  // answers come on the library's thread meanwhile.
  std::vector<std::pair<std::string, natsMsg*>> due;
  for (InFlight& m : window_) {
    if (m.sent || m.acknowledged) continue;
    if (m.sendAt > now) {
      next = std::min(next, m.sendAt);
      continue;
    }
    if (!m.tried) {
      m.tried = true;
      // With a setting of 3, the third, sixth and ninth first sends are held back. `tried` keeps
      // resends out of the count.
      if (settings_.holdBackEvery > 0 && ++firstSends_ % settings_.holdBackEvery == 0) {
        Failed(m, "held back (a test setting)");
        next = std::min(next, m.sendAt);
        continue;
      }
    }
    natsMsg* message = nullptr;
    if (natsMsg_Create(&message, m.entry.subject.c_str(), nullptr,
                       reinterpret_cast<const char*>(m.entry.payload.data()),
                       static_cast<int>(m.entry.payload.size())) != NATS_OK) {
      Failed(m, "publishing " + m.entry.subject + ": no memory for the message");
      next = std::min(next, m.sendAt);
      continue;
    }
    // Set before the lock is let go: an answer can arrive before the loop below ends, and Answered
    // passes over entries not marked as sent. The id is copied because the entry itself may leave
    // the window meanwhile.
    m.sent = true;
    due.emplace_back(m.entry.messageId, message);
  }
  lock.unlock();
  std::vector<std::pair<std::string, std::string>> failed;
  for (auto& [id, message] : due) {
    jsPubOptions options;
    jsPubOptions_Init(&options);
    options.MsgId = id.c_str();
    options.MaxWait = settings_.publishWaitMs;
    const natsStatus status = js_PublishMsgAsync(js_, &message, &options);
    if (status != NATS_OK) failed.emplace_back(id, StatusText("publishing", status));
    natsMsg_Destroy(message);  // nothing when the library took it
  }
  lock.lock();
  // The window may have moved during the sends, so entries are found again by id, not by a kept
  // reference.
  for (const auto& [id, error] : failed) {
    const auto at = windowIndex_.find(id);
    if (at == windowIndex_.end()) continue;
    InFlight& m = window_[at->second - removed_];
    if (!m.sent || m.acknowledged) continue;
    Failed(m, error);
    next = std::min(next, m.sendAt);
  }
  return next;
}

// Holds mutex_ except inside the sends and the wait. The wait ends at a wake, a stop, the next due
// resend or kIdleWaitMs, whichever comes first.
void Publisher::SendLoop() {
  std::unique_lock<std::mutex> lock(mutex_);
  while (!stop_.load()) {
    FillWindow();
    const auto next = SendDue(lock);
    SendLive(lock);
    UpdateWaiting();
    if (Idle()) changed_.notify_all();  // Drain's waiters
    const auto idle = std::chrono::steady_clock::now() + std::chrono::milliseconds(kIdleWaitMs);
    wake_ = false;
    changed_.wait_until(lock, std::min(next, idle), [this] { return wake_ || stop_.load(); });
  }
}

std::string MessageId(const DeviceIdentity& identity, std::uint64_t sequence) {
  return identity.host + "." + identity.device + "." + std::to_string(identity.runId) + "." + std::to_string(sequence);
}

DeviceChannel::DeviceChannel(Publisher& publisher, const DeviceIdentity& identity)
    : publisher_(publisher), identity_(identity) {}

// The number is taken only once the block is queued. With sequence_ at 4, a refused block 5 leaves
// it at 4 and the next block offered is 5 again, so refusals leave no hole in the sequence.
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
  // One range reaches from the first refused sample to the end of the latest. A gap of 100 from
  // 1000, followed by 100 from 1100, gives 1100 + 100 - 1000 = 200.
  gapCount_ = first + count - gapFirst_;
  spoolLost_ += count;
}

// Sends the gap as blocks without codes, each at most kMaxBlockSamples long. A part leaves the gap
// only once queued, so a refusal keeps the rest for the next call.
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
  // While part of a gap is still waiting the block is not offered, even if it would fit: its
  // samples join the gap, which keeps the run in order.
  if (!SendGaps() || !Offer(block)) AddGap(block.firstSample, block.sampleCount);
}

// Tries at least once, even with a timeout of 0. Drain serves as the pause between tries, and its
// answer does not matter. The id has no sequence number, so the run's blocks still start at 1.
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
    // Built anew for each try, while gap parts already queued stay queued and are not sent twice.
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
