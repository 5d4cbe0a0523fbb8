// vornctl monitor --from: the rig's devices live from the broker, a line per
// device refreshed in place: its link, packets per second, packets lost,
// samples lost to the publisher's spool, and the last block's channel
// ranges. It reads the stream from now on without acknowledging anything
// (nothing is kept for it) and the status subjects as they come.
#include <chrono>
#include <cstdio>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <string>

#include "block_message.h"
#include "interrupt.h"
#include "rig_command_line.h"
#include "subjects.h"
#include "subscription.h"
#include "terminal.h"

namespace vornctl {

namespace {

namespace rig = vorn::rig;
using Clock = std::chrono::steady_clock;

// One row of the display, fed from two sides: Status replaces the link and the loss figures with
// what the publisher reports, Data counts blocks and takes the code range from the blocks
// themselves. Both write link, so the later message wins.
struct DeviceView {
  std::string link = "-";
  double packetsPerSecond = 0;
  std::uint64_t lostPackets = 0;
  std::uint64_t spoolLost = 0;
  std::uint64_t blocks = 0;
  std::uint64_t samples = 0;
  int low = 0, high = 0;
  std::uint64_t lostSamples = 0;
};

std::string Line(const std::string& name, const DeviceView& v) {
  char text[256];
  // A text longer than the buffer is cut at 255 characters, not overrun; a name longer than 28
  // characters pushes the columns to the right.
  std::snprintf(text, sizeof text, "%-28s %-6s %8.0f packets/s  lost %llu  spool lost %llu  blocks %llu  codes %d..%d",
                name.c_str(), v.link.c_str(), v.packetsPerSecond, static_cast<unsigned long long>(v.lostPackets),
                static_cast<unsigned long long>(v.spoolLost), static_cast<unsigned long long>(v.blocks), v.low, v.high);
  return text;
}

void Status(DeviceView& v, const rig::StreamMessage& m) {
  // Parsing with exceptions off yields a discarded value for malformed text, so a bad status
  // leaves the row as it was. A key absent from a valid one sets its field back to the default.
  const auto j = nlohmann::json::parse(std::string(reinterpret_cast<const char*>(m.data()), m.size()), nullptr, false);
  if (j.is_discarded() || !j.is_object()) return;
  v.link = j.value("link", std::string("-"));
  v.packetsPerSecond = j.value("packets_per_second", 0.0);
  v.lostPackets = j.value("lost_packets", std::uint64_t{0});
  v.spoolLost = j.value("spool_lost_samples", std::uint64_t{0});
}

void Data(DeviceView& v, const rig::StreamMessage& m) {
  rig::Block b;
  if (rig::DecodeBlock(m.data(), m.size(), b) != rig::DecodeStatus::Ok) return;
  ++v.blocks;
  v.samples += b.sampleCount;
  if (!b.codes.empty()) {
    // The range starts afresh from each block's first code, over all its channels together: codes
    // 5, -3, 9 show as -3..9 whatever came before. A block without codes keeps the previous range.
    v.low = v.high = b.codes.front();
    for (std::int16_t c : b.codes) {
      v.low = std::min<int>(v.low, c);
      v.high = std::max<int>(v.high, c);
    }
  }
  // Stands until the next status message for this device replaces it.
  if ((b.flags & rig::kRunEnd) != 0) v.link = "ended";
}

}  // namespace

int RunRemoteMonitor(const RigOptions& options) {
  rig::Connection connection(
      rig::SettingsFor(options.broker.url, options.broker.credsFile, options.broker.tlsCa, "vornctl monitor"));
  rig::ReaderOptions reading;
  reading.fromNow = true;
  reading.acknowledged = false;
  rig::StreamReader reader(connection, options.broker.rig, reading);
  rig::LiveSubscription status(connection, "vorn." + options.broker.rig + ".*.*.status");
  const std::set<std::string> wanted(options.devices.begin(), options.devices.end());
  std::map<std::string, DeviceView> views;
  const bool terminal = IsTerminal(stdout);
  std::size_t drawn = 0;
  const Clock::time_point start = Clock::now();
  Clock::time_point lastDraw = start;
  std::printf("monitoring rig %s at %s (Ctrl-C ends)\n", options.broker.rig.c_str(), connection.where().c_str());
  while (!Interrupted()) {
    // Only the first call is given time to wait; the rest take what is already there. The cap of
    // 1000 lets the blocks and the redraw have their turn under a flood of statuses.
    for (int i = 0; i < 1000; ++i) {
      rig::StreamMessage m = status.Next(i == 0 ? 50 : 0);
      if (m.empty()) break;
      rig::SubjectParts p;
      if (!rig::SplitDeviceSubject(m.subject(), p)) continue;
      const std::string name = p.host + "." + p.device;
      // The filter comes before views[name], which creates the row: a device not asked for must
      // not get one.
      if (wanted.empty() || wanted.count(name) != 0) Status(views[name], m);
    }
    for (rig::StreamMessage& m : reader.Fetch(512, 50)) {
      rig::SubjectParts p;
      if (!rig::SplitDeviceSubject(m.subject(), p) || p.kind != "data") continue;
      const std::string name = p.host + "." + p.device;
      if (wanted.empty() || wanted.count(name) != 0) Data(views[name], m);
    }
    const Clock::time_point now = Clock::now();
    if (std::chrono::duration<double>(now - lastDraw).count() >= 1.0) {
      // Moves up over the rows of the last draw. Rows are never removed, so with 2 drawn and 3
      // now, the third lands on a fresh line; the erase after each row clears what a longer old
      // text left.
      if (terminal && drawn > 0) std::printf("\x1b[%zuA", drawn);
      for (const auto& [name, view] : views) std::printf("%s%s\n", Line(name, view).c_str(), terminal ? "\x1b[K" : "");
      if (!terminal) std::printf("\n");
      std::fflush(stdout);
      drawn = views.size();
      lastDraw = now;
    }
    if (options.seconds > 0 && std::chrono::duration<double>(now - start).count() >= options.seconds) break;
  }
  return 0;
}

}  // namespace vornctl
