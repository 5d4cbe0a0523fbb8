// vornctl record --from: the rig's stream into one HDF5 file, a group per
// device and run. Each block lands in its device's group in sample order;
// a block seen before (the same device, run and sequence) is dropped; a
// message is acknowledged only after the file holding it was flushed.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cmath>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <thread>
#include <utility>

#include "block_message.h"
#include "description.h"
#include "interrupt.h"
#include "rig_command_line.h"
#include "rig_hdf5_file.h"
#include "subjects.h"
#include "subscription.h"
#include "time_probe.h"

namespace vornctl {

namespace {

namespace rig = vorn::rig;
using Clock = std::chrono::steady_clock;

constexpr int kBatch = 512;
constexpr int kFetchWaitMs = 200;
constexpr double kProbeEverySeconds = 5;
constexpr int kProbeExchanges = 8;
constexpr int kProbeWaitMs = 250;
constexpr int kWaitForRigMs = 250;
constexpr double kRefreshSeconds = 0.5;
// A lost range's cause for samples no message of the stream carried.
constexpr std::uint64_t kMissingFromStream = 5;

// One device's run as it is written: the frames assembled from its blocks.
class DeviceRecording {
 public:
  DeviceRecording(RigHdf5File::Group& group, const rig::DeviceDescription& d)
      : group_(group), description_(d), width_(d.channels.size()) {}

  const rig::DeviceDescription& description() const { return description_; }
  bool ended() const { return ended_; }
  // The run's end came, written or waiting for blocks before it.
  bool endSeen() const { return endSeen_; }
  std::uint64_t duplicates() const { return duplicates_; }
  std::uint64_t frames() const { return frames_; }
  std::uint64_t lostFrames() const { return lostFrames_; }
  std::uint64_t lostPackets() const { return lostPackets_; }
  std::uint64_t missingBlocks() const { return missingBlocks_; }

  // The run's blocks are written in their order, whatever order they came
  // in: a publisher's resend can reach the stream after later blocks (no
  // more than its window apart). A block is written when all before it are;
  // one already written (the same run and sequence) is dropped. Messages
  // whose blocks are now in the file, or were dropped, go to `done`; the
  // last arrival of each block written to `written`.
  void Add(rig::Block block, rig::StreamMessage message, std::int64_t hostOffsetNs,
           std::vector<rig::StreamMessage>& done, std::vector<std::int64_t>& written) {
    if (block.sequence <= lastSequence_ || held_.count(block.sequence) != 0) {
      ++duplicates_;
      done.push_back(std::move(message));
      return;
    }
    if ((block.flags & rig::kRunEnd) != 0) endSeen_ = true;
    held_.emplace(block.sequence, Held{std::move(block), std::move(message), hostOffsetNs});
    Release(false, done, written);
  }

  // Writes what waits past blocks that did not come (the end of the
  // recording): they are missing.
  void Finish(std::vector<rig::StreamMessage>& done, std::vector<std::int64_t>& written) {
    Release(true, done, written);
  }

  // A recording of a run whose earlier blocks an earlier recorder of the
  // consumer took: it begins with this block, at its first whole frame.
  void BeginAt(const rig::Block& block) {
    lastSequence_ = block.sequence - 1;
    nextSample_ = (block.firstSample + width_ - 1) / width_ * width_;
    group_.SetCount("first_frame", nextSample_ / width_);
  }

  // The attributes that change as the run goes.
  void Refresh() {
    group_.SetNumber("sample_rate", clock_.samplesPerSecond / static_cast<double>(width_));
    group_.SetNumber("stream_clock_samples_per_second", clock_.samplesPerSecond);
    group_.SetCount("stream_clock_origin_ns", static_cast<std::uint64_t>(clock_.originNs));
    group_.SetCount("lost_packets", lostPackets_);
    group_.SetCount("duplicates_dropped", duplicates_);
    group_.SetCount("missing_blocks", missingBlocks_);
    group_.SetCount("run_ended", ended_ ? 1 : 0);
  }

 private:
  struct Held {
    rig::Block block;
    rig::StreamMessage message;
    std::int64_t hostOffsetNs = 0;
  };

  // Writes the waiting blocks that follow on from what is written. A gap
  // before them is waited for while it may still come: a block
  // kPublishWindow sequences past it went out only after the gap's block
  // was stored, so it would have come before. `all`: none is waited for.
  void Release(bool all, std::vector<rig::StreamMessage>& done, std::vector<std::int64_t>& written) {
    while (!held_.empty()) {
      auto first = held_.begin();
      if (first->first != lastSequence_ + 1 && !all && held_.rbegin()->first - lastSequence_ <= rig::kPublishWindow)
        return;
      Write(first->second.block, first->second.hostOffsetNs);
      if (!first->second.block.arrivals.empty())
        written.push_back(first->second.block.arrivals.back().hostNs - first->second.hostOffsetNs);
      done.push_back(std::move(first->second.message));
      held_.erase(first);
    }
  }

  void Write(const rig::Block& block, std::int64_t hostOffsetNs) {
    if (block.sequence != lastSequence_ + 1) missingBlocks_ += block.sequence - lastSequence_ - 1;
    lastSequence_ = block.sequence;
    if (block.firstSample > nextSample_) {
      const std::uint64_t gap = block.firstSample - nextSample_;
      group_.AppendLostRange(nextSample_, gap, kMissingFromStream);
      for (std::uint64_t i = 0; i < gap; ++i) Sample(0, true);
    }
    const std::uint64_t skip = block.firstSample < nextSample_ ? nextSample_ - block.firstSample : 0;
    std::size_t range = 0;
    for (std::uint64_t i = skip; i < block.sampleCount; ++i) {
      const std::uint64_t index = block.firstSample + i;
      while (range < block.lost.size() && block.lost[range].first + block.lost[range].count <= index) ++range;
      const bool lost = range < block.lost.size() && block.lost[range].first <= index;
      Sample(block.carriesCodes() ? block.codes[i] : 0, lost);
    }
    for (const rig::LostRange& r : block.lost) {
      group_.AppendLostRange(r.first, r.count, static_cast<std::uint64_t>(r.cause));
      if (r.cause == rig::LostCause::DevicePacket && description_.samplesPerPacket > 0) {
        lostPackets_ += (r.count + description_.samplesPerPacket - 1) / description_.samplesPerPacket;
      }
    }
    for (const rig::ArrivalTime& a : block.arrivals) {
      group_.AppendArrival(static_cast<std::int64_t>(a.sample), a.hostNs, a.hostNs - hostOffsetNs);
    }
    if (block.clock.samplesPerSecond > 0) clock_ = block.clock;
    if ((block.flags & rig::kRunEnd) != 0) ended_ = true;
    WriteFrames();
  }

  void Sample(std::int16_t code, bool lost) {
    ++nextSample_;
    partial_.push_back(code);
    partialLost_ = partialLost_ || lost;
    if (partial_.size() == width_) {
      frameCodes_.insert(frameCodes_.end(), partial_.begin(), partial_.end());
      frameLost_.push_back(partialLost_ ? 1 : 0);
      lostFrames_ += partialLost_ ? 1 : 0;
      partial_.clear();
      partialLost_ = false;
    }
  }
  void WriteFrames() {
    group_.AppendFrames(frameCodes_.data(), frameLost_.data(), frameLost_.size());
    frames_ += frameLost_.size();
    frameCodes_.clear();
    frameLost_.clear();
  }

  RigHdf5File::Group& group_;
  rig::DeviceDescription description_;
  std::size_t width_;
  std::uint64_t lastSequence_ = 0;
  std::uint64_t nextSample_ = 0;
  std::vector<std::int16_t> partial_;
  bool partialLost_ = false;
  std::vector<std::int16_t> frameCodes_;
  std::vector<std::uint8_t> frameLost_;
  rig::StreamClock clock_;
  std::map<std::uint64_t, Held> held_;  // by sequence: blocks waiting for one before them
  bool ended_ = false;
  bool endSeen_ = false;
  std::uint64_t duplicates_ = 0, frames_ = 0, lostFrames_ = 0, lostPackets_ = 0, missingBlocks_ = 0;
};

// Probes the hosts it knows every kProbeEverySeconds on its own thread.
class ClockProber {
 public:
  ClockProber(rig::Connection& connection, const std::string& rig) : connection_(connection), rig_(rig) {
    thread_ = std::thread([this] { Run(); });
  }
  ~ClockProber() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
    }
    wake_.notify_all();
    thread_.join();
  }
  ClockProber(const ClockProber&) = delete;
  ClockProber& operator=(const ClockProber&) = delete;

  void Add(const std::string& host) {
    std::lock_guard<std::mutex> lock(mutex_);
    hosts_.insert(host);
  }
  std::vector<std::pair<std::string, std::optional<rig::ClockProbe>>> Take() {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::exchange(results_, {});
  }

 private:
  void Run() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (!wake_.wait_for(lock, std::chrono::duration<double>(kProbeEverySeconds), [this] { return stop_; })) {
      const std::set<std::string> hosts = hosts_;
      for (const std::string& host : hosts) {
        if (stop_) return;
        lock.unlock();
        auto probe = rig::ProbeHost(connection_, rig_, host, kProbeExchanges, kProbeWaitMs);
        lock.lock();
        results_.emplace_back(host, probe);
      }
    }
  }

  rig::Connection& connection_;
  std::string rig_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stop_ = false;
  std::set<std::string> hosts_;
  std::vector<std::pair<std::string, std::optional<rig::ClockProbe>>> results_;
  std::thread thread_;
};

class RemoteRecorder {
 public:
  RemoteRecorder(const RigOptions& options, rig::Connection& connection, RigHdf5File& file)
      : options_(options), connection_(connection), file_(file) {
    for (const std::string& d : options.devices) wanted_.insert(d);
  }

  // Takes one batch: writes it, flushes, acknowledges. The count taken.
  std::size_t Step(rig::StreamReader& reader) {
    std::vector<rig::StreamMessage> batch = reader.Fetch(kBatch, kFetchWaitMs);
    const std::size_t taken = batch.size();
    if (batch.empty()) return 0;
    std::vector<rig::StreamMessage> done;
    for (rig::StreamMessage& m : batch) Handle(std::move(m), reader.resumed(), done);
    // The attributes that change as the run goes, twice a second: the
    // datasets are what must be in the file before the acknowledgement.
    const Clock::time_point now = Clock::now();
    if (std::chrono::duration<double>(now - lastRefresh_).count() >= kRefreshSeconds) {
      RefreshAll();
      lastRefresh_ = now;
    }
    file_.Flush();
    Acknowledge(done);
    return taken;
  }

  // The end of the recording: what waits for blocks that did not come is
  // written (they are missing), flushed and acknowledged.
  void Finish() {
    std::vector<rig::StreamMessage> done;
    for (auto& [key, recording] : recordings_) {
      std::vector<std::int64_t> written;
      recording->Finish(done, written);
      NoteLatencies(written);
    }
    RefreshAll();
    file_.Flush();
    Acknowledge(done);
  }

  // The last acknowledgement waits for the broker: the messages are pushed
  // to the recorder without requests of its own, which would otherwise be
  // what carries the acknowledgements out of the client's buffer, so a
  // recorder killed a moment later could leave them unsent and get again
  // what its file already holds.
  static void Acknowledge(std::vector<rig::StreamMessage>& done) {
    for (std::size_t i = 0; i < done.size(); ++i) done[i].Ack(i + 1 == done.size());
  }

  void RefreshAll() {
    for (auto& [key, recording] : recordings_) recording->Refresh();
  }

  // The hosts' clocks are probed again every few seconds on a thread of
  // their own (a round of many hosts takes tens of milliseconds, which
  // the blocks would wait); their results are taken here. `force`: one
  // round now, waited for (the recording's end).
  void ProbeClocks(bool force) {
    if (force) {
      prober_.reset();
      for (const std::string& host : hosts_)
        Note(host, rig::ProbeHost(connection_, options_.broker.rig, host, kProbeExchanges, kProbeWaitMs));
      return;
    }
    if (!prober_) {
      prober_ = std::make_unique<ClockProber>(connection_, options_.broker.rig);
      for (const std::string& host : hosts_) prober_->Add(host);
    }
    for (const auto& [host, probe] : prober_->Take()) Note(host, probe);
  }

  void ProbeHost(const std::string& host) {
    Note(host, rig::ProbeHost(connection_, options_.broker.rig, host, kProbeExchanges, kProbeWaitMs));
    if (prober_) prober_->Add(host);
  }

  void Note(const std::string& host, const std::optional<rig::ClockProbe>& probe) {
    if (!probe) return;
    offsets_[host] = probe->offsetNs;
    const std::int64_t row[4] = {probe->localNs, probe->offsetNs, probe->roundTripNs, probe->wallOffsetNs};
    file_.AddClockProbe(host, row);
  }

  bool AllEnded() const {
    if (recordings_.empty()) return false;
    for (const auto& [key, recording] : recordings_) {
      if (!recording->endSeen()) return false;
    }
    return true;
  }

  // From the arrival of a block's last packet on its host to its arrival
  // here, on the recorder's clock (the host's mapped by its last probe).
  void PrintLatency(std::FILE* out) {
    if (latencies_.empty()) return;
    std::sort(latencies_.begin(), latencies_.end());
    auto at = [&](double q) {
      const std::size_t rank = static_cast<std::size_t>(std::ceil(q * static_cast<double>(latencies_.size())));
      return latencies_[std::min(latencies_.size() - 1, rank == 0 ? 0 : rank - 1)] / 1e6;
    };
    std::fprintf(out, "latency from the host's ring to here: p50 %.2f ms, p99 %.2f ms, max %.2f ms (%zu blocks%s)\n",
                 at(0.5), at(0.99), at(1.0), latencies_.size(), latencySkipped_ > 0 ? ", a sample of them" : "");
  }

  void PrintSummary(std::FILE* out) const {
    for (const auto& [key, r] : recordings_) {
      std::fprintf(out,
                   "%s.%s run %llu: %llu frames, %llu lost frames, %llu lost packets, %llu duplicates dropped, "
                   "%llu blocks missing%s\n",
                   r->description().host.c_str(), r->description().device.c_str(),
                   static_cast<unsigned long long>(r->description().runId),
                   static_cast<unsigned long long>(r->frames()), static_cast<unsigned long long>(r->lostFrames()),
                   static_cast<unsigned long long>(r->lostPackets()), static_cast<unsigned long long>(r->duplicates()),
                   static_cast<unsigned long long>(r->missingBlocks()), r->ended() ? "" : " (not ended)");
    }
  }
  std::uint64_t missingBlocks() const {
    std::uint64_t n = 0;
    for (const auto& [key, r] : recordings_) n += r->missingBlocks();
    return n;
  }

 private:
  static std::string Key(const std::string& host, const std::string& device, std::uint64_t run) {
    return host + "." + device + "." + std::to_string(run);
  }

  // Handles one message; it goes to `done` once what it carries is in the
  // file or was dropped, or waits with its block for earlier ones.
  void Handle(rig::StreamMessage m, bool resumed, std::vector<rig::StreamMessage>& done) {
    rig::SubjectParts parts;
    const bool ours = rig::SplitDeviceSubject(m.subject(), parts) && parts.rig == options_.broker.rig &&
                      (wanted_.empty() || wanted_.count(parts.host + "." + parts.device) != 0);
    if (!ours || parts.kind != "data") {
      if (ours && parts.kind == "meta") Describe(parts, m);
      done.push_back(std::move(m));
      return;
    }
    rig::Block block;
    const rig::DecodeStatus status = rig::DecodeBlock(m.data(), m.size(), block);
    if (status != rig::DecodeStatus::Ok) {
      std::fprintf(stderr, "vornctl: a message on %s is %s: skipped\n", m.subject().c_str(),
                   rig::DecodeStatusText(status));
      done.push_back(std::move(m));
      return;
    }
    auto it = recordings_.find(Key(parts.host, parts.device, block.runId));
    // Resumed: the description of a run begun before may lie before the
    // consumer's place; the stream keeps it as the subject's last.
    if (it == recordings_.end() && resumed && DescribeFromStream(parts, block)) {
      it = recordings_.find(Key(parts.host, parts.device, block.runId));
      it->second->BeginAt(block);
    }
    if (it == recordings_.end()) {
      std::fprintf(stderr, "vornctl: a block of %s.%s run %llu came without its description: skipped\n",
                   parts.host.c_str(), parts.device.c_str(), static_cast<unsigned long long>(block.runId));
      done.push_back(std::move(m));
      return;
    }
    const auto offset = offsets_.find(parts.host);
    const std::int64_t hostOffset = offset == offsets_.end() ? 0 : offset->second;
    std::vector<std::int64_t> written;
    it->second->Add(std::move(block), std::move(m), hostOffset, done, written);
    NoteLatencies(written);
  }

  bool DescribeFromStream(const rig::SubjectParts& parts, const rig::Block& block) {
    const rig::StreamMessage meta = rig::LastMessageOn(connection_, options_.broker.rig,
                                                       rig::DeviceSubject(parts.rig, parts.host, parts.device, "meta"));
    if (meta.empty()) return false;
    Describe(parts, meta);
    return recordings_.count(Key(parts.host, parts.device, block.runId)) != 0;
  }

  // From the arrival of a block's last packet on its host (on the
  // recorder's clock) to now, when it is written.
  void NoteLatencies(const std::vector<std::int64_t>& lastArrivals) {
    const std::int64_t now = rig::MonotonicNs();
    for (const std::int64_t arrival : lastArrivals) NoteLatency(now - arrival);
  }

  void NoteLatency(std::int64_t latency) {
    if (latencies_.size() < kMaxLatencies) {
      latencies_.push_back(latency);
    } else {
      // Every other one from here on: the memory stays bounded.
      ++latencySkipped_;
      if (latencySkipped_ % 2 == 0) latencies_[latencySkipped_ / 2 % kMaxLatencies] = latency;
    }
  }

  void Describe(const rig::SubjectParts& parts, const rig::StreamMessage& m) {
    rig::DeviceDescription d;
    if (!rig::ParseDescription(std::string(reinterpret_cast<const char*>(m.data()), m.size()), d) ||
        d.host != parts.host || d.device != parts.device) {
      std::fprintf(stderr, "vornctl: the description on %s is not one: skipped\n", m.subject().c_str());
      return;
    }
    const std::string key = Key(d.host, d.device, d.runId);
    if (recordings_.count(key) != 0) return;  // delivered again
    const std::string base = d.host + "." + d.device;
    const int run = ++runsOf_[base];
    const std::string name = run == 1 ? base : base + "." + std::to_string(run);
    RigHdf5File::Group& group = file_.AddGroup(name, d);
    group.SetText("subject", rig::DeviceSubject(parts.rig, d.host, d.device, "data"));
    recordings_[key] = std::make_unique<DeviceRecording>(group, d);
    // A new host's clock is probed before its first block is written, so
    // the block's times land on the recorder's axis.
    if (hosts_.insert(d.host).second) ProbeHost(d.host);
    std::printf("recording %s (run %llu) into /%s\n", base.c_str(), static_cast<unsigned long long>(d.runId),
                name.c_str());
  }

 private:
  const RigOptions& options_;
  rig::Connection& connection_;
  RigHdf5File& file_;
  std::set<std::string> wanted_;
  std::map<std::string, std::unique_ptr<DeviceRecording>> recordings_;
  std::map<std::string, int> runsOf_;
  std::set<std::string> hosts_;
  std::map<std::string, std::int64_t> offsets_;
  std::unique_ptr<ClockProber> prober_;
  Clock::time_point lastRefresh_{};
  static constexpr std::size_t kMaxLatencies = 1 << 20;
  std::vector<std::int64_t> latencies_;
  std::uint64_t latencySkipped_ = 0;
};

std::string ConsumerName(const RigOptions& options) {
  if (!options.consumer.empty()) return options.consumer;
  char host[128] = {};
  ::gethostname(host, sizeof host - 1);
  return "vornctl-record-" + rig::NameFrom(host) + "-" + std::to_string(::getpid()) + "-" +
         std::to_string(rig::WallClockNs() % 1000000);
}

}  // namespace

int RunRemoteRecord(const RigOptions& options) {
  RigHdf5File file(options.out);
  rig::Connection connection(
      rig::SettingsFor(options.broker.url, options.broker.credsFile, options.broker.tlsCa, "vornctl record"));
  const Clock::time_point start = Clock::now();
  std::unique_ptr<rig::StreamReader> opened;
  // A recorder may start before the rig's first publisher: it waits for
  // the rig's stream (until --seconds or Ctrl-C).
  for (bool told = false; !opened;) {
    try {
      opened = std::make_unique<rig::StreamReader>(connection, options.broker.rig, ConsumerName(options));
    } catch (const rig::NoSuchRig& e) {
      if (!told) std::printf("waiting for the rig: %s\n", e.what());
      told = true;
      if (options.seconds > 0 && std::chrono::duration<double>(Clock::now() - start).count() >= options.seconds) throw;
      ThrowIfInterrupted();
      SleepMs(kWaitForRigMs);
    }
  }
  rig::StreamReader& reader = *opened;
  RemoteRecorder recorder(options, connection, file);
  std::printf("recording rig %s from %s into %s\n", options.broker.rig.c_str(), connection.where().c_str(),
              options.out.c_str());
  Clock::time_point lastMessage = start;
  while (!Interrupted()) {
    const std::size_t taken = recorder.Step(reader);
    const Clock::time_point now = Clock::now();
    if (taken > 0) lastMessage = now;
    recorder.ProbeClocks(false);
    const double elapsed = std::chrono::duration<double>(now - start).count();
    if (options.seconds > 0 && elapsed >= options.seconds) break;
    if (options.untilEnd && recorder.AllEnded() &&
        std::chrono::duration<double>(now - lastMessage).count() >= options.idleSeconds) {
      break;
    }
  }
  recorder.ProbeClocks(true);
  recorder.Finish();
  file.Close();
  // A consumer named for this run alone goes with it; a named one stays to
  // be resumed.
  if (options.consumer.empty()) reader.Forget();
  std::printf("stopped\n");
  recorder.PrintSummary(stdout);
  recorder.PrintLatency(stdout);
  std::printf("written: %s\n", options.out.c_str());
  return recorder.missingBlocks() == 0 ? 0 : 1;
}

}  // namespace vornctl
