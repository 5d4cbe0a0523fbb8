#include "acquisition.h"

#include <chrono>
#include <cmath>
#include <ctime>
#include <deque>
#include <stdexcept>

#include "interrupt.h"
#include "progress_line.h"
#include "results.h"
#include "ring_reader.h"
#include "time_base.h"
#include "version.h"

namespace vornctl {

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kPollMs = 10;
constexpr double kFlushSeconds = 0.5;
// A time column needs the rate before its first row: frames are held until
// this much arrival after the start-up burst is measured, or this many
// samples are held, whichever comes first.
constexpr double kWarmUpSeconds = 1.0;
constexpr std::size_t kMaxHeldSamples = std::size_t{1} << 22;
// A run goes on until this much arrival after the start-up burst is
// measured, however few frames it asked for (the frames beyond them are
// not kept): a rate from the burst alone would be a guess.
constexpr double kMinMeasuredSeconds = 0.5;
// A device that streams slower than it should, or stops: the run ends this
// long after its time even short of its frames or of its measurement.
constexpr double kOvertimeSeconds = 5.0;

double SecondsBetween(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double>(to - from).count();
}

// `packetsPerSecond` below 0: not measured yet.
std::string ProgressText(double seconds, std::uint64_t samples, double packetsPerSecond, std::uint64_t lost,
                         double backlog) {
  char rate[32] = "-";
  if (packetsPerSecond >= 0) std::snprintf(rate, sizeof rate, "%.0f", packetsPerSecond);
  char text[160];
  std::snprintf(text, sizeof text, "%6.1f s  samples %llu  packets/s %s  lost %llu  ring fill %.1f%%", seconds,
                static_cast<unsigned long long>(samples), rate, static_cast<unsigned long long>(lost),
                backlog * 100.0);
  return text;
}

// Packets per second over the last second of looks.
class PacketRate {
 public:
  void Look(Clock::time_point now, std::uint64_t counter) {
    window_.emplace_back(now, counter);
    while (window_.size() > 2 && SecondsBetween(window_.front().first, now) > 1.0) window_.pop_front();
    if (window_.size() >= 2 && window_.back().second >= window_.front().second) {
      const double span = SecondsBetween(window_.front().first, now);
      if (span > 0.2) perSecond_ = (window_.back().second - window_.front().second) / span;
    }
  }
  double perSecond() const { return perSecond_; }

 private:
  std::deque<std::pair<Clock::time_point, std::uint64_t>> window_;
  double perSecond_ = -1;
};

// Cuts the stream of samples into frames with their lost marks, and holds
// the frames not yet written.
class FrameBuffer {
 public:
  explicit FrameBuffer(std::size_t width) : width_(width == 0 ? 1 : width) {}

  void Add(const SampleBlock& block) {
    for (std::size_t i = 0; i < block.samples.size(); ++i) {
      samples_.push_back(block.samples[i]);
      partLost_ = partLost_ || block.filled[i] != 0;
      if (samples_.size() % width_ == 0) {
        lost_.push_back(partLost_ ? 1 : 0);
        partLost_ = false;
      }
    }
  }
  // Whole frames held.
  std::size_t frames() const { return lost_.size(); }
  // Forgets the frames beyond the first `count` (and a partial one).
  void KeepAtMost(std::size_t count) {
    if (count >= frames()) return;
    samples_.resize(count * width_);
    lost_.resize(count);
    partLost_ = false;
  }
  std::size_t heldSamples() const { return samples_.size(); }
  // Hands the first `count` whole frames to the sink and the preview, and
  // forgets them.
  void WriteTo(SampleSink& sink, std::optional<PlotPreview>& preview, std::size_t count) {
    if (count == 0) return;
    sink.Append(samples_.data(), lost_.data(), count);
    if (preview) preview->Add(samples_.data(), count);
    samples_.erase(samples_.begin(), samples_.begin() + static_cast<std::ptrdiff_t>(count * width_));
    lost_.erase(lost_.begin(), lost_.begin() + static_cast<std::ptrdiff_t>(count));
  }

 private:
  std::size_t width_;
  std::vector<std::int16_t> samples_;  // whole frames, then a partial one
  std::vector<std::uint8_t> lost_;     // one per whole frame
  bool partLost_ = false;
};

RecordingInfo InfoOf(const DeviceSession& session, const DeviceData& record, const Acquisition& a,
                     const std::string& address) {
  RecordingInfo info;
  info.family = session.api().name;
  info.number = session.number();
  info.deviceText = TextField(record.deviceText, sizeof record.deviceText);
  info.address = address;
  info.channels = a.channels;
  info.voltsPerStep = a.resolutions;
  info.libraryVersion = LibraryVersionText(record);
  info.toolVersion = kVornctlVersion;
  return info;
}

// The frames the run is to have at `rate`; 0 while unknown.
std::uint64_t TargetFrames(const RecordRequest& request, double rate) {
  if (request.frames > 0) return request.frames;
  if (request.seconds > 0 && rate > 0) return static_cast<std::uint64_t>(std::llround(request.seconds * rate));
  return 0;
}

}  // namespace

std::string LibraryVersionText(const DeviceData& record) {
  return TextField(record.driverVersionText, sizeof record.driverVersionText - 4);
}

std::string UtcNow() {
  const auto now = std::chrono::system_clock::now();
  const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  const auto millis =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm utc{};
#ifdef _WIN32
  gmtime_s(&utc, &seconds);
#else
  gmtime_r(&seconds, &utc);
#endif
  char text[40];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &utc);
  char full[48];
  std::snprintf(full, sizeof full, "%s.%03dZ", text, static_cast<int>(millis));
  return full;
}

Acquisition Acquire(const DeviceSession& session, const RecordRequest& request, SampleSink& sink, std::FILE* out) {
  const FamilyApi& api = session.api();
  const int number = session.number();

  DeviceData record = session.Record();
  if (request.mask) record.adcChannelMask = *request.mask;
  record.adcPacketsPerBlock = kPacketsPerBlock;
  session.Check("PutInfo", api.PutInfo(number, kCommandTimeoutMs, &record));
  record = session.Record();

  Acquisition result;
  result.title = std::string(api.name) + " device " + std::to_string(number) + ": " +
                 TextField(record.deviceText, sizeof record.deviceText);
  result.channels = EnabledChannels(record);
  for (int channel : result.channels) result.resolutions.push_back(ChannelResolution(record, channel));
  if (result.channels.empty()) throw std::runtime_error("the device has no input channel enabled");
  std::fprintf(out, "configured: input mask 0x%X (%zu channel%s), blocks of %u samples\n",
               static_cast<unsigned>(record.adcChannelMask), result.channels.size(),
               result.channels.size() == 1 ? "" : "s", static_cast<unsigned>(record.adcBlockSize));
  const std::size_t width = result.channels.size();
  if (request.plot) result.preview.emplace(width);

  if (request.ringSamples) {
    record.ioSelect = 0;
    record.adcBufferSize = *request.ringSamples;
    session.Check("BufferSize", api.BufferSize(number, kCommandTimeoutMs, &record));
  }
  record.ioSelect = 0;
  session.Check("Buffer", api.Buffer(number, kCommandTimeoutMs, &record));
  const auto* ring = reinterpret_cast<const std::int16_t*>(static_cast<std::uintptr_t>(record.adcBufferView));
  if (ring == nullptr || record.adcBufferSize == 0) throw std::runtime_error("Buffer answered no input ring");
  std::fprintf(out, "input ring: %u samples mapped\n", static_cast<unsigned>(record.adcBufferSize));
  RingReader reader(ring, record.adcBufferSize, record.adcSamplesPerPacket);
  RecordingInfo info = InfoOf(session, record, result, request.address);
  ThrowIfInterrupted();

  DeviceRun run(session);
  info.startUtc = UtcNow();
  sink.Begin(info);
  const Clock::time_point start = Clock::now();
  run.Start(0);
  std::fprintf(out, "started\n");

  TimeBase timeBase(width);
  timeBase.Started(0);
  FrameBuffer frames(width);
  SampleBlock block;
  PacketRate packetRate;
  const bool rateFirst = sink.NeedsRateFirst();
  bool rateFixed = false;
  std::uint64_t written = 0;
  Clock::time_point lastFlush = start;
  double reachedAt = -1;  // when the run had its frames

  // Writes what is held, up to the run's frames, and flushes.
  auto writeHeld = [&](bool last) {
    const double rate = timeBase.FrameRate();
    if (rateFirst && !rateFixed) {
      if (!last && timeBase.MeasuredSeconds() < kWarmUpSeconds && frames.heldSamples() < kMaxHeldSamples) return;
      sink.SetRate(rate, timeBase.Method());
      result.frameRate = rate;
      result.rateMethod = timeBase.Method();
      rateFixed = true;
    } else if (!rateFirst) {
      sink.SetRate(rate, timeBase.Method());
      result.frameRate = rate;
      result.rateMethod = timeBase.Method();
    }
    std::uint64_t count = frames.frames();
    const std::uint64_t target = TargetFrames(request, result.frameRate);
    if (target > 0 && !result.interrupted) count = std::min<std::uint64_t>(count, target > written ? target - written : 0);
    frames.WriteTo(sink, result.preview, static_cast<std::size_t>(count));
    written += count;
    sink.Flush(reader.lost());
    lastFlush = Clock::now();
  };

  try {
    ProgressLine progress(out);
    while (true) {
      record = session.Record();
      const Clock::time_point now = Clock::now();
      const double backlog = reader.Backlog(record.adcWritePos);
      block.clear();
      reader.Take(record.adcWritePos, record.adcPacketCount, block);
      timeBase.Look(SecondsBetween(start, now), reader.taken());
      frames.Add(block);
      packetRate.Look(now, record.adcPacketCount);
      const double elapsed = SecondsBetween(start, now);
      const double rate = timeBase.FrameRate();
      const std::uint64_t taken = written + frames.frames();
      const double recorded = rate > 0 ? taken / rate : elapsed;
      const std::string text = ProgressText(recorded, reader.taken(), packetRate.perSecond(), reader.lost(), backlog);
      const std::uint64_t target = TargetFrames(request, rate);
      if (request.frames > 0 && request.frames > written) frames.KeepAtMost(request.frames - written);
      // Enough frames (by count, or by time at the rate measured so far),
      // and the rate measured; a device that falls short ends the run
      // kOvertimeSeconds late.
      const bool counted = request.frames > 0 ? taken >= request.frames
                                              : elapsed >= request.seconds && (target == 0 || taken >= target);
      if (counted && reachedAt < 0) reachedAt = elapsed;
      const bool measured = timeBase.MeasuredSeconds() >= kMinMeasuredSeconds;
      const bool enough = (counted && (measured || elapsed - reachedAt >= kOvertimeSeconds)) ||
                          (request.frames == 0 && elapsed >= request.seconds + kOvertimeSeconds);
      if (enough || Interrupted()) {
        result.interrupted = !enough && Interrupted();
        progress.Finish(text);
        break;
      }
      progress.Update(text);
      if (SecondsBetween(lastFlush, now) >= kFlushSeconds) writeHeld(false);
      SleepMs(kPollMs);
    }
  } catch (const std::exception& e) {
    // A failed call, an overrun or a failed write: the device is stopped and
    // what was taken before is kept.
    result.failure = e.what();
  }

  try {
    run.Stop();
    if (result.failure.empty()) {
      record = session.Record();
      block.clear();
      reader.Take(record.adcWritePos, record.adcPacketCount, block);
      reader.Settle(block);
      timeBase.Look(SecondsBetween(start, Clock::now()), reader.taken());
      frames.Add(block);
    }
  } catch (const std::exception& e) {
    if (result.failure.empty()) result.failure = e.what();
  }
  std::fprintf(out, "stopped\n");
  result.packets = record.adcPacketCount;
  result.packetsLost = reader.lost();
  try {
    writeHeld(true);
    sink.Finish(reader.lost());
  } catch (const std::exception& e) {
    if (result.failure.empty()) result.failure = e.what();
  }
  result.frames = written;
  if (result.preview) result.preview->Close();
  if (api.GetData(number, kCommandTimeoutMs, &record) == ResultOk) {
    record.ioSelect = 0;
    const std::uint32_t code = api.RemBuffer(number, kCommandTimeoutMs, &record);
    if (code != ResultOk && result.failure.empty()) result.failure = CallFailed("RemBuffer", code, api, number).what();
  }
  return result;
}

}  // namespace vornctl
