#include "acquisition.h"

#include <chrono>
#include <cstdio>
#include <deque>
#include <stdexcept>

#include "interrupt.h"
#include "progress_line.h"

namespace vornctl {

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kPollMs = 10;

double SecondsBetween(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double>(to - from).count();
}

// `packetsPerSecond` below 0: not measured yet.
std::string ProgressText(double seconds, std::size_t samples, double packetsPerSecond, std::uint64_t lost,
                         double backlog) {
  char rate[32] = "-";
  if (packetsPerSecond >= 0) std::snprintf(rate, sizeof rate, "%.0f", packetsPerSecond);
  char text[160];
  std::snprintf(text, sizeof text, "%6.1f s  samples %zu  packets/s %s  lost %llu  ring fill %.1f%%", seconds,
                samples, rate, static_cast<unsigned long long>(lost), backlog * 100.0);
  return text;
}

}  // namespace

Acquisition Acquire(const DeviceSession& session, double seconds, std::optional<std::uint32_t> mask, std::FILE* out) {
  const FamilyApi& api = session.api();
  const int number = session.number();

  DeviceData record = session.Record();
  if (mask) record.adcChannelMask = *mask;
  record.adcPacketsPerBlock = kPacketsPerBlock;
  session.Check("PutInfo", api.PutInfo(number, kCommandTimeoutMs, &record));
  record = session.Record();

  Acquisition result;
  result.title = std::string(api.name) + " device " + std::to_string(number) + ": " +
                 TextField(record.deviceText, sizeof record.deviceText);
  result.channels = EnabledChannels(record);
  for (int channel : result.channels) result.resolutions.push_back(ChannelResolution(record, channel));
  std::fprintf(out, "configured: input mask 0x%X (%zu channel%s), blocks of %u samples\n",
               static_cast<unsigned>(record.adcChannelMask), result.channels.size(),
               result.channels.size() == 1 ? "" : "s", static_cast<unsigned>(record.adcBlockSize));

  record.ioSelect = 0;
  session.Check("Buffer", api.Buffer(number, kCommandTimeoutMs, &record));
  const auto* ring = reinterpret_cast<const std::int16_t*>(static_cast<std::uintptr_t>(record.adcBufferView));
  if (ring == nullptr || record.adcBufferSize == 0) {
    throw std::runtime_error("Buffer answered no input ring");
  }
  std::fprintf(out, "input ring: %u samples mapped\n", static_cast<unsigned>(record.adcBufferSize));
  RingReader reader(ring, record.adcBufferSize, record.adcSamplesPerPacket);
  ThrowIfInterrupted();

  DeviceRun run(session);
  run.Start(0);
  std::fprintf(out, "started\n");

  const Clock::time_point start = Clock::now();
  std::optional<std::pair<Clock::time_point, std::size_t>> firstLook;
  std::pair<Clock::time_point, std::size_t> lastLook{start, 0};
  std::deque<std::pair<Clock::time_point, std::uint64_t>> window;  // the last second of counters
  {
    ProgressLine progress(out);
    double packetsPerSecond = -1;
    while (true) {
      record = session.Record();
      const Clock::time_point now = Clock::now();
      const double backlog = reader.Backlog(record.adcWritePos);
      const std::size_t before = reader.samples().size();
      reader.Take(record.adcWritePos, record.adcPacketCount);
      if (reader.samples().size() > before) {
        if (!firstLook) firstLook.emplace(now, reader.samples().size());
        lastLook = {now, reader.samples().size()};
      }
      window.emplace_back(now, record.adcPacketCount);
      while (window.size() > 2 && SecondsBetween(window.front().first, now) > 1.0) window.pop_front();
      if (window.size() >= 2 && window.back().second >= window.front().second) {
        const double span = SecondsBetween(window.front().first, now);
        if (span > 0.2) packetsPerSecond = (window.back().second - window.front().second) / span;
      }
      const double elapsed = SecondsBetween(start, now);
      const std::string text = ProgressText(elapsed, reader.samples().size(), packetsPerSecond, reader.lost(), backlog);
      if (elapsed >= seconds || Interrupted()) {
        result.seconds = elapsed;
        result.interrupted = Interrupted();
        progress.Finish(text);
        break;
      }
      progress.Update(text);
      SleepMs(kPollMs);
    }
  }

  run.Stop();
  record = session.Record();
  reader.Take(record.adcWritePos, record.adcPacketCount);
  reader.Settle();
  std::fprintf(out, "stopped\n");
  record.ioSelect = 0;
  session.Check("RemBuffer", api.RemBuffer(number, kCommandTimeoutMs, &record));

  result.packetsLost = reader.lost();
  result.samples = std::move(reader.samples());
  const std::size_t channels = result.channels.empty() ? 1 : result.channels.size();
  result.samples.resize(result.samples.size() / channels * channels);
  result.packets = record.adcPacketCount;
  double samplesPerSecond = 0;
  if (firstLook && lastLook.first > firstLook->first) {
    samplesPerSecond = (lastLook.second - firstLook->second) / SecondsBetween(firstLook->first, lastLook.first);
  } else if (result.seconds > 0) {
    samplesPerSecond = result.samples.size() / result.seconds;
  }
  result.frameRate = samplesPerSecond / channels;
  return result;
}

}  // namespace vornctl
