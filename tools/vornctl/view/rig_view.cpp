/*
 * Feeds the view from a rig's broker through two live subscriptions, one for blocks and one for
 * statuses. Each look drains the statuses, then decodes blocks and hands them to the feed of their
 * device. A device joins the view at its first block whose description can be had and matches;
 * that step also fixes its channel count, its store size and the offset between its host's clock
 * and this one's. The view's data is changed under its mutex, while network requests are made
 * without it.
 */
#include "rig_view.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <set>

#include "block_feed.h"
#include "block_message.h"
#include "connection.h"
#include "description.h"
#include "subjects.h"
#include "subscription.h"
#include "time_probe.h"

namespace vornctl::view {

namespace {

namespace rig = vorn::rig;
using Clock = std::chrono::steady_clock;

// Blocks taken a look at most (the rest wait for the next look).
constexpr int kFetchBatch = 1024;
constexpr int kStatusBatch = 256;
constexpr int kProbeExchanges = 4;
constexpr int kProbeWaitMs = 250;
// A device without a description yet is asked for it again at most this often.
constexpr double kDescriptionRetrySeconds = 1.0;

double SecondsSince(Clock::time_point since) { return std::chrono::duration<double>(Clock::now() - since).count(); }

// One device of the rig in the view.
struct RigDevice {
  // Borrowed: the view's data owns the device through a unique_ptr.
  ViewDevice* device = nullptr;
  std::uint32_t channelMask = 0;
  // Empty until the description is known, since the feed is built from its channel count and clock
  // offset.
  std::optional<BlockFeed> feed;
};

class RigSource : public ViewSource {
 public:
  explicit RigSource(const RigViewOptions& options)
      : options_(options),
        connection_(rig::SettingsFor(options.url, options.credsFile, options.tlsCa, "vornctl view")),
        blocks_(connection_, BlockSubject(options)),
        status_(connection_, "vorn." + options.rig + ".*.*.status"),
        wanted_(options.devices.begin(), options.devices.end()) {}

  // Only the first fetch may wait, for up to waitMs; the later ones take what is already there, so
  // a look ends soon after the blocks run out.
  void Look(ViewData& data, int waitMs) override {
    TakeStatus(data);
    for (int i = 0; i < kFetchBatch; ++i) {
      const rig::StreamMessage m = blocks_.Next(i == 0 ? waitMs : 0);
      if (m.empty()) break;
      rig::SubjectParts parts;
      if (!rig::SplitDeviceSubject(m.subject(), parts) || parts.kind != "data") continue;
      const std::string name = parts.host + "." + parts.device;
      if (!wanted_.empty() && wanted_.count(name) == 0) continue;
      rig::Block block;
      if (rig::DecodeBlock(m.data(), m.size(), block) != rig::DecodeStatus::Ok) {
        ++malformed_;
        continue;
      }
      RigDevice* device = Find(data, parts, block);
      // The feed and store were laid out for the described channels, so a block with another mask
      // is skipped rather than interleaved wrongly.
      if (device == nullptr || block.channelMask != device->channelMask) continue;
      // Locked after Find, which takes the same non-recursive mutex itself and may wait on the
      // network.
      std::lock_guard<std::mutex> lock(data.mutex);
      device->feed->Take(block, device->device->store, device->device->timeline);
      device->device->status.lostCause = device->feed->lastCause();
    }
  }

  std::string Describe(const ViewData&) const override {
    return "rig " + options_.rig + " at " + connection_.where() +
           ": each device's blocks as they are published (a plain subscription: no consumer of the stream), its "
           "status and its description\n";
  }

 private:
  // One device: only its blocks; else every device's.
  static std::string BlockSubject(const RigViewOptions& options) {
    // "lab.dev0" splits at its first dot into host "lab" and device "dev0". A single name without
    // a dot falls back to the wildcard subject, and wanted_ does the filtering.
    const std::size_t dot = options.devices.size() == 1 ? options.devices[0].find('.') : std::string::npos;
    return dot != std::string::npos ? rig::DeviceSubject(options.rig, options.devices[0].substr(0, dot),
                                                         options.devices[0].substr(dot + 1), "data")
                                    : "vorn." + options.rig + ".*.*.data";
  }

  void TakeStatus(ViewData& data) {
    for (int i = 0; i < kStatusBatch; ++i) {
      rig::StreamMessage m = status_.Next(0);
      if (m.empty()) return;
      rig::SubjectParts parts;
      if (!rig::SplitDeviceSubject(m.subject(), parts)) continue;
      // Statuses do not add devices: one that comes before the device's first accepted block is
      // dropped.
      const auto it = devices_.find(parts.host + "." + parts.device);
      if (it == devices_.end()) continue;
      // Parsing with exceptions off gives a discarded value for bad text, which the is_object test
      // below turns away.
      const auto json =
          nlohmann::json::parse(std::string(reinterpret_cast<const char*>(m.data()), m.size()), nullptr, false);
      if (!json.is_object()) continue;
      std::lock_guard<std::mutex> lock(data.mutex);
      DeviceStatus& status = it->second.device->status;
      const std::string link = json.value("link", std::string("starting"));
      // Counts the change from up, not each status: up, down, down, up is one drop.
      if (status.link == "up" && link != "up") ++status.drops;
      status.link = link;
      status.running = link == "up";
      status.packetsPerSecond = json.value("packets_per_second", 0.0);
      status.packetsLost = json.value("lost_packets", std::uint64_t{0});
    }
  }

  // The device of the block's subject, added to the view at its first
  // block once its description is had; nothing until then.
  RigDevice* Find(ViewData& data, const rig::SubjectParts& parts, const rig::Block& block) {
    // The blocks that come while this answers nullptr are discarded, so the device's frames start
    // at the block that got it added.
    const std::string name = parts.host + "." + parts.device;
    if (const auto it = devices_.find(name); it != devices_.end()) return &it->second;
    if (const auto asked = lastAsked_.find(name);
        asked != lastAsked_.end() && SecondsSince(asked->second) < kDescriptionRetrySeconds) {
      return nullptr;
    }
    // Noted before the request, so a failed one also holds off the next; otherwise each block of
    // an undescribed device would cause a request.
    lastAsked_[name] = Clock::now();
    const rig::StreamMessage meta =
        rig::LastMessage(connection_, options_.rig, rig::DeviceSubject(options_.rig, parts.host, parts.device, "meta"));
    rig::DeviceDescription d;
    // Each channel needs its own volts scale, and a description with another mask than the block's
    // belongs to a different channel setup.
    if (meta.empty() ||
        !rig::ParseDescription(std::string(reinterpret_cast<const char*>(meta.data()), meta.size()), d) ||
        d.channels.empty() || d.voltsPerStep.size() != d.channels.size() || d.channelMask != block.channelMask) {
      return nullptr;
    }
    RigDevice device;
    device.channelMask = d.channelMask;
    device.feed.emplace(d.channels.size(), HostOffsetNs(parts.host, d), static_cast<double>(d.wallMinusMonotonicNs));
    // Room for --keep seconds at the family's full rate (532 packets/s).
    const double framesPerSecond =
        532.0 * std::max<std::uint32_t>(d.samplesPerPacket, 1) / static_cast<double>(d.channels.size());
    // With 252 samples a packet and 4 channels, 532 * 252 / 4 = 33516 frames a second, so 60
    // seconds keep 2010961 frames. The added 1 keeps the count above zero when keep is 0.
    const auto keepFrames = static_cast<std::uint64_t>(options_.keep * framesPerSecond) + 1;
    std::lock_guard<std::mutex> lock(data.mutex);
    const int number = static_cast<int>(data.devices.size());
    data.devices.push_back(std::make_unique<ViewDevice>(number, name, d.channels, d.voltsPerStep, keepFrames));
    device.device = data.devices.back().get();
    // A block has just come, so the link counts as up before any status is read; a first status
    // other than up is then a drop.
    device.device->status.link = "up";
    device.device->status.running = true;
    if (data.family.empty()) data.family = d.family;
    // A std::map does not move its elements on insertion, so the pointer stays good as more
    // devices join.
    return &devices_.emplace(name, std::move(device)).first->second;
  }

  // What maps the host's block times onto this host's monotonic clock: its
  // answer to time probes, else its wall clock against this one's.
  double HostOffsetNs(const std::string& host, const rig::DeviceDescription& d) {
    // Kept per host, so devices of one host share one offset and the probe's wait is paid once.
    // The wall clock fallback is kept too, without a new probe later.
    if (const auto known = offsets_.find(host); known != offsets_.end()) return known->second;
    double offset = 0;
    if (const auto probe = rig::ProbeHost(connection_, options_.rig, host, kProbeExchanges, kProbeWaitMs)) {
      offset = -static_cast<double>(probe->offsetNs);
    } else {
      // Right as far as the two wall clocks agree: with wall minus monotonic 1000 there and 400
      // here the offset is 600, so host time 50 (wall 1050) is 650 here.
      offset = static_cast<double>(d.wallMinusMonotonicNs - (rig::WallClockNs() - rig::MonotonicNs()));
    }
    offsets_[host] = offset;
    return offset;
  }

  RigViewOptions options_;
  // Declared before the subscriptions, which are built from it and destroyed before it.
  rig::Connection connection_;
  rig::LiveSubscription blocks_;
  rig::LiveSubscription status_;
  std::set<std::string> wanted_;
  std::map<std::string, RigDevice> devices_;
  std::map<std::string, Clock::time_point> lastAsked_;
  std::map<std::string, double> offsets_;
  std::uint64_t malformed_ = 0;
};

}  // namespace

std::unique_ptr<ViewSource> OpenRigSource(const RigViewOptions& options) {
  return std::make_unique<RigSource>(options);
}

}  // namespace vornctl::view
