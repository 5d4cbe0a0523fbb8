// vornctl publish: records devices of this host as `acquire` does (the same
// configuration, the ring read through the public exports) and publishes
// each device's blocks to the rig's stream instead of writing a file.
#include <unistd.h>
#include <vorn/vorn_names.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <stdexcept>

#include "acquisition.h"
#include "description.h"
#include "device_session.h"
#include "device_stream.h"
#include "interrupt.h"
#include "publisher.h"
#include "radio_listing.h"
#include "results.h"
#include "stream_heal.h"
#include "rig_block_source.h"
#include "rig_command_line.h"
#include "subjects.h"
#include "time_probe.h"
#include "version.h"

namespace vornctl {

namespace {

namespace rig = vorn::rig;
using Clock = std::chrono::steady_clock;

constexpr int kPollMs = 5;
constexpr int kDescriptionWaitMs = 10000;
constexpr int kFinishWaitMs = 10000;
// After the run, the spool's rest goes out for at most this long.
constexpr int kDrainMs = 60000;

std::string HostName() {
  char name[256] = {};
  if (::gethostname(name, sizeof name - 1) != 0) return "host";
  return rig::NameFrom(name);
}

std::uint64_t AddressValue(const std::string& text) {
  std::uint64_t value = 0;
  for (char c : text) {
    if (std::isxdigit(static_cast<unsigned char>(c))) value = value << 4 | std::stoul(std::string(1, c), nullptr, 16);
  }
  return value;
}

std::uint64_t NewRunId() {
  std::random_device random;
  return (static_cast<std::uint64_t>(random()) << 32 | random()) ^ static_cast<std::uint64_t>(rig::WallClockNs());
}

// One device of the publication: its session and stream (device_stream.h)
// as `acquire` has them, its channel on the broker. A stream that ends
// without the run's Stop is started again as `acquire` does (stream_heal.h),
// the break published as a lost range of the link.
class PublishedDevice {
 public:
  // Opens and configures the device and maps its ring: throws, changing
  // nothing, for a device that acquires for another program.
  PublishedDevice(const RigOptions& options, int number)
      : session_(ApiOf(options.family), number, OpenSteps::AsNeeded),
        stream_(session_, Settings(options), "device " + std::to_string(number) + ": ", nullptr),
        heal_(options.healSeconds, "device " + std::to_string(number) + ": ", stdout),
        blocks_(stream_.channels().size()) {}

  // The device's channel on the broker.
  void Join(const RigOptions& options, const std::string& host, rig::Publisher& publisher) {
    const FamilyApi& api = session_.api();
    const int number = session_.number();
    rig::DeviceIdentity id;
    id.rig = options.broker.rig;
    id.host = host;
    id.device = std::string(api.name) + "-" + std::to_string(number);
    id.family = options.family == Family::Osc ? rig::Family::Osc : rig::Family::Adc4848;
    address_ = SlotAddress(api, number);
    id.address = AddressValue(address_);
    id.runId = NewRunId();
    channel_ = std::make_unique<rig::DeviceChannel>(publisher, id);
  }

  const rig::DeviceIdentity& identity() const { return channel_->identity(); }
  bool running() const { return running_; }
  const std::string& failure() const { return failure_; }
  std::uint64_t samples() const { return blocks_.samplesTaken(); }

  void Start() {
    const DeviceData& record = stream_.record();
    rig::DeviceDescription d;
    d.host = identity().host;
    d.device = identity().device;
    d.family = session_.api().name;
    d.deviceNumber = session_.number();
    d.deviceText = TextField(record.deviceText, sizeof record.deviceText);
    d.address = address_;
    d.runId = identity().runId;
    d.channelMask = record.adcChannelMask;
    d.channels = stream_.channels();
    d.voltsPerStep = stream_.resolutions();
    d.samplesPerPacket = record.adcSamplesPerPacket;
    d.startTime = UtcNow();
    d.wallMinusMonotonicNs = rig::WallClockNs() - rig::MonotonicNs();
    d.libraryVersion = LibraryVersionText(record);
    d.toolVersion = kVornctlVersion;
    if (!channel_->PublishDescription(rig::DescriptionJson(d), kDescriptionWaitMs)) {
      throw std::runtime_error("the spool has no room for the device's description");
    }
    stream_.Start();
    running_ = true;
  }

  // One look: what came is published, and a stream that ended is started
  // again. A failed call, an overrun or a link that stays down beyond the
  // heal limit ends this device's run; the others go on.
  void Look() {
    if (!running_) return;
    try {
      TakeNew();
      heal_.Look(stream_);
    } catch (const std::exception& e) {
      End(e.what());
    }
  }

  // Ends the run: stops the device, publishes the rest and the run's end.
  void End(const std::string& failure = "") {
    if (!running_) return;
    running_ = false;
    failure_ = failure;
    if (failure.empty()) {
      try {
        stream_.Stop();
        TakeNew();
      } catch (const std::exception& e) {
        failure_ = e.what();
      }
    } else {
      // The device is stopped now, not at the others' end; the failure
      // that ended the run is the one told.
      try {
        stream_.Stop();
      } catch (const std::exception&) {
      }
    }
    channel_->FinishRun(blocks_.samplesTaken(), kFinishWaitMs);
  }

  void PublishStatus(double packetsPerSecond) {
    char text[512];
    std::snprintf(
        text, sizeof text,
        "{\"link\":\"%s\",\"packets\":%llu,\"packets_per_second\":%.1f,\"lost_packets\":%llu,"
        "\"samples\":%llu,\"spool_lost_samples\":%llu,\"sequence\":%llu,\"run_id\":%llu}",
        running_ ? (stream_.reader().StreamDown() ? "down" : "up") : (failure_.empty() ? "ended" : "down"),
        static_cast<unsigned long long>(packets()), packetsPerSecond, static_cast<unsigned long long>(lostPackets()),
        static_cast<unsigned long long>(samples()), static_cast<unsigned long long>(channel_->spoolLostSamples()),
        static_cast<unsigned long long>(channel_->sequence()), static_cast<unsigned long long>(identity().runId));
    channel_->PublishStatus(text);
  }
  // The packets taken, across the run's streams.
  std::uint64_t packets() const {
    const std::uint32_t perPacket = stream_.record().adcSamplesPerPacket;
    return perPacket == 0 ? 0 : stream_.reader().taken() / perPacket;
  }
  std::uint64_t lostPackets() const { return stream_.reader().lost(); }
  std::uint64_t spoolLostSamples() const { return channel_->spoolLostSamples(); }
  std::size_t width() const { return stream_.channels().size(); }

  // Unmaps the ring: "" or why it failed.
  std::string Close() { return stream_.RemoveBuffer(); }

 private:
  static StreamSettings Settings(const RigOptions& options) {
    StreamSettings settings;
    settings.mask = options.channels;
    return settings;
  }

  void TakeNew() {
    const std::vector<VornJournalEntry>& entries = stream_.Look();
    std::vector<rig::Block> blocks;
    blocks_.Add(entries, stream_.block(), stream_.reader(), blocks);
    for (rig::Block& block : blocks) {
      block.channelMask = stream_.record().adcChannelMask;
      channel_->PublishBlock(std::move(block));
    }
  }

  DeviceSession session_;
  DeviceStream stream_;
  StreamHeal heal_;
  BlockSource blocks_;
  std::string address_;
  std::unique_ptr<rig::DeviceChannel> channel_;
  bool running_ = false;
  std::string failure_;
};

std::string SpoolDirectory(const RigOptions& options) {
  if (!options.spoolDirectory.empty()) return options.spoolDirectory;
  const char* tmp = std::getenv("TMPDIR");
  return tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
}

bool Done(const RigOptions& options, const std::vector<std::unique_ptr<PublishedDevice>>& devices, double elapsed) {
  if (options.seconds > 0 && elapsed >= options.seconds) return true;
  bool anyRunning = false;
  bool allCounted = options.samples > 0;
  for (const auto& d : devices) {
    anyRunning = anyRunning || d->running();
    if (d->running() && d->samples() < options.samples * d->width()) allCounted = false;
  }
  return !anyRunning || allCounted;
}

}  // namespace

int RunPublish(const RigOptions& options) {
  const std::string host = options.host.empty() ? HostName() : options.host;
  // The devices first: one that acquires for another program is refused
  // before anything goes to the broker.
  std::vector<std::unique_ptr<PublishedDevice>> devices;
  for (int number : options.numbers) devices.push_back(std::make_unique<PublishedDevice>(options, number));
  rig::Connection connection(
      rig::SettingsFor(options.broker.url, options.broker.credsFile, options.broker.tlsCa, "vornctl publish " + host));
  rig::StreamSettings stream;
  stream.maxBytes = options.streamBytes;
  rig::EnsureStream(connection, options.broker.rig, stream);
  rig::TimeResponder clock(connection, options.broker.rig, host);
  rig::PublisherSettings settings;
  settings.spoolMemoryBytes = options.spoolMemoryBytes;
  settings.spoolFileBytes = options.spoolFileBytes;
  settings.spoolDirectory = SpoolDirectory(options);
  // A test's setting: resends that overtake, as lost answers make them.
  if (const char* every = std::getenv("VORN_RIG_TEST_HOLD_BACK"); every != nullptr) {
    settings.holdBackEvery = static_cast<std::size_t>(std::strtoul(every, nullptr, 10));
  }
  rig::Publisher publisher(connection, settings);

  for (std::size_t i = 0; i < devices.size(); ++i) {
    devices[i]->Join(options, host, publisher);
    const int number = options.numbers[i];
    std::printf("publishing device %d as %s (lost ranges and times from the acquisition journal)\n", number,
                rig::DeviceSubject(options.broker.rig, host, devices[i]->identity().device, "data").c_str());
  }
  ThrowIfInterrupted();
  for (auto& d : devices) d->Start();
  std::printf("started, to %s, stream %s\n", connection.where().c_str(), rig::StreamName(options.broker.rig).c_str());

  const Clock::time_point start = Clock::now();
  Clock::time_point lastStatus = start;
  std::vector<std::uint64_t> lastPackets(devices.size(), 0);
  while (!Interrupted()) {
    for (auto& d : devices) d->Look();
    const Clock::time_point now = Clock::now();
    const double elapsed = std::chrono::duration<double>(now - start).count();
    if (Done(options, devices, elapsed)) break;
    const double sinceStatus = std::chrono::duration<double>(now - lastStatus).count();
    if (sinceStatus >= 1.0) {
      const rig::PublisherStats s = publisher.stats();
      for (std::size_t i = 0; i < devices.size(); ++i) {
        devices[i]->PublishStatus((devices[i]->packets() - lastPackets[i]) / sinceStatus);
        lastPackets[i] = devices[i]->packets();
      }
      std::printf("%6.1f s  published %llu  spooled %zu  retries %llu%s%s\n", elapsed,
                  static_cast<unsigned long long>(s.published), s.spooled, static_cast<unsigned long long>(s.retries),
                  s.spooled > 0 && !s.lastError.empty() ? "  " : "", s.spooled > 0 ? s.lastError.c_str() : "");
      lastStatus = now;
    }
    SleepMs(kPollMs);
  }
  // A stop waits for the device's answer: the others are looked at
  // between the stops, so their blocks do not wait for all of them.
  for (auto& d : devices) {
    d->End();
    for (auto& other : devices) other->Look();
  }
  std::printf("stopped\n");
  const bool drained = publisher.Drain(kDrainMs);
  const rig::PublisherStats s = publisher.stats();
  int status = 0;
  for (std::size_t i = 0; i < devices.size(); ++i) {
    const auto& d = devices[i];
    std::printf("device %d (%s): %llu samples, %llu packets lost, %llu samples lost to the spool%s%s\n",
                options.numbers[i], d->identity().device.c_str(), static_cast<unsigned long long>(d->samples()),
                static_cast<unsigned long long>(d->lostPackets()),
                static_cast<unsigned long long>(d->spoolLostSamples()),
                d->failure().empty() ? "" : "; ended early: ", d->failure().c_str());
    if (!d->failure().empty()) status = 1;
    if (const std::string unmapped = d->Close(); !unmapped.empty()) {
      std::fprintf(stderr, "vornctl: device %d: %s\n", options.numbers[i], unmapped.c_str());
      status = 1;
    }
  }
  std::printf("published %llu messages (%llu sent again, %llu of them already held by the broker)\n",
              static_cast<unsigned long long>(s.published), static_cast<unsigned long long>(s.retries),
              static_cast<unsigned long long>(s.duplicates));
  if (!drained) {
    std::fprintf(stderr, "vornctl: %zu messages could not be published before the end: %s\n", s.spooled,
                 s.lastError.c_str());
    return 1;
  }
  return status;
}

}  // namespace vornctl
