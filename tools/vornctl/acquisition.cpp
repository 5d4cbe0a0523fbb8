#include "acquisition.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <ctime>
#include <deque>
#include <memory>
#include <stdexcept>
#include <utility>

#include "interrupt.h"
#include "library_file.h"
#include "progress_line.h"
#include "results.h"
#include "recorded_device.h"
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
                static_cast<unsigned long long>(samples), rate, static_cast<unsigned long long>(lost), backlog * 100.0);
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
  const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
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

namespace {

using Streams = std::vector<std::unique_ptr<RecordedDevice>>;

// Joins texts with "; ".
std::string Joined(const std::vector<std::string>& texts) {
  std::string out;
  for (const std::string& t : texts) out += (out.empty() ? "" : "; ") + t;
  return out;
}

std::string TitleOf(const Streams& streams) {
  const FamilyApi& api = streams.front()->session().api();
  if (streams.size() == 1) {
    const DeviceData& record = streams.front()->record();
    return std::string(api.name) + " device " + std::to_string(streams.front()->session().number()) + ": " +
           TextField(record.deviceText, sizeof record.deviceText);
  }
  std::string numbers;
  for (const auto& s : streams) numbers += (numbers.empty() ? "" : ", ") + std::to_string(s->session().number());
  return std::string(api.name) + " devices " + numbers;
}

RecordingInfo InfoOf(const Streams& streams, const Acquisition& a, const RecordRequest& request) {
  RecordingInfo info;
  const DeviceSession& first = streams.front()->session();
  info.family = first.api().name;
  info.number = first.number();
  std::vector<std::string> texts, addresses;
  for (std::size_t i = 0; i < streams.size(); ++i) {
    const DeviceData& record = streams[i]->record();
    info.devices.push_back(streams[i]->session().number());
    texts.push_back(TextField(record.deviceText, sizeof record.deviceText));
    addresses.push_back(i < request.addresses.size() ? request.addresses[i] : "");
  }
  info.deviceText = Joined(texts);
  info.address = streams.size() == 1 ? addresses.front() : Joined(addresses);
  info.channels = a.channels;
  info.channelDevices = a.channelDevices;
  info.voltsPerStep = a.resolutions;
  const std::string library = LoadedLibrary().version;
  info.libraryVersion = library.empty() ? "unknown" : library;
  info.driverVersion = LibraryVersionText(streams.front()->record());
  info.toolVersion = kVornctlVersion;
  return info;
}

// What all devices hold, frame for frame.
std::size_t HeldFrames(const Streams& streams) {
  std::size_t held = streams.front()->frames().frames();
  for (const auto& s : streams) held = std::min(held, s->frames().frames());
  return held;
}

// Time 0 of the file: the first device's first frame written, on its clock.
struct TimeAxis {
  bool set = false;
  std::int64_t originNs = 0;
};

// Scratch space of WriteFrames, kept from one write to the next.
struct WriteBuffers {
  std::vector<std::int16_t> merged;
  std::vector<std::uint8_t> lost;
  std::vector<double> times;
};

// Every frame's time on its device's clock, in seconds from the axis'
// origin (NaN while a stream has too few arrivals for a clock).
void FrameTimes(Streams& streams, SampleSink& sink, std::size_t count, TimeAxis& axis, std::vector<double>& times) {
  const std::size_t devices = streams.size();
  times.assign(count * devices, std::nan(""));
  for (std::size_t d = 0; d < devices; ++d) {
    RingReader& reader = streams[d]->reader();
    const FrameBuffer& frames = streams[d]->frames();
    for (std::size_t f = 0; f < count; ++f) {
      const std::optional<std::int64_t> ns = reader.TimeOf(frames.SampleOf(f));
      if (!ns) continue;
      if (!axis.set) {
        axis.set = true;
        axis.originNs = *ns;
        sink.SetTimeOrigin(*ns, *ns + reader.utcOffsetNs());
      }
      times[f * devices + d] = static_cast<double>(*ns - axis.originNs) / 1e9;
    }
  }
}

// Hands the first `count` frames of every device to the sink and the
// preview, side by side, with their times and the gaps among them, and
// forgets them. `written`: the frames written before.
void WriteFrames(Streams& streams, SampleSink& sink, std::optional<PlotPreview>& preview, std::size_t count,
                 std::uint64_t written, TimeAxis& axis, WriteBuffers& buffers) {
  if (count == 0) return;
  const std::int16_t* samples = streams.front()->frames().samples();
  const std::uint8_t* marks = streams.front()->frames().lost();
  std::size_t width = streams.front()->frames().width();
  if (streams.size() > 1) {
    width = 0;
    for (const auto& s : streams) width += s->frames().width();
    buffers.merged.resize(count * width);
    buffers.lost.assign(count, 0);
    std::size_t column = 0;
    for (const auto& s : streams) {
      const FrameBuffer& frames = s->frames();
      const std::size_t w = frames.width();
      for (std::size_t f = 0; f < count; ++f) {
        std::copy_n(frames.samples() + f * w, w,
                    buffers.merged.begin() + static_cast<std::ptrdiff_t>(f * width + column));
        buffers.lost[f] = static_cast<std::uint8_t>(buffers.lost[f] | frames.lost()[f]);
      }
      column += w;
    }
    samples = buffers.merged.data();
    marks = buffers.lost.data();
  }
  FrameTimes(streams, sink, count, axis, buffers.times);
  std::vector<GapRecord> gaps;
  for (auto& s : streams) {
    std::vector<GapRecord> some = s->frames().TakeGaps(written + count);
    gaps.insert(gaps.end(), some.begin(), some.end());
  }
  std::stable_sort(gaps.begin(), gaps.end(), [](const GapRecord& a, const GapRecord& b) { return a.frame < b.frame; });
  // The frames in pieces, each gap before the frame it precedes.
  const std::size_t devices = streams.size();
  std::size_t from = 0;
  for (const GapRecord& gap : gaps) {
    const std::size_t at = gap.frame > written ? static_cast<std::size_t>(gap.frame - written) : 0;
    if (at > from) sink.Append(samples + from * width, marks + from, buffers.times.data() + from * devices, at - from);
    from = std::max(from, at);
    sink.AddGap(gap);
  }
  if (count > from) {
    sink.Append(samples + from * width, marks + from, buffers.times.data() + from * devices, count - from);
  }
  if (preview) preview->Add(samples, count);
  for (auto& s : streams) s->frames().Drop(count);
}

// Every stream clock of every device, for the file.
std::vector<ClockRecord> ClocksOf(Streams& streams) {
  std::vector<ClockRecord> clocks;
  for (auto& s : streams) {
    for (const StreamSegment& segment : s->reader().Segments()) {
      if (!segment.fit.valid) continue;
      ClockRecord c;
      c.device = s->session().number();
      c.firstFrame = s->frames().FrameOf(segment.firstSample);
      c.firstIndex = segment.DeviceIndex(segment.firstSample);
      c.baseIndex = segment.fit.baseIndex;
      c.baseNs = segment.fit.baseNs;
      c.interceptNs = segment.fit.interceptNs;
      c.slopeNs = segment.fit.slopeNs;
      c.medianNs = segment.fit.medianNs;
      c.p99Ns = segment.fit.p99Ns;
      c.maxNs = segment.fit.maxNs;
      c.points = segment.fit.points;
      clocks.push_back(c);
    }
  }
  return clocks;
}

// The frame rate of a device's latest stream clock and how it was found;
// the look-based measure while the clock has too few arrivals.
std::pair<double, std::string> RateOf(RecordedDevice& stream) {
  const std::vector<StreamSegment>& segments = stream.reader().Segments();
  for (auto it = segments.rbegin(); it != segments.rend(); ++it) {
    if (!it->fit.valid || it->fit.slopeNs <= 0) continue;
    char text[240];
    std::snprintf(text, sizeof text,
                  "the stream clock: a line of sample index over the packets' arrival times in the library's "
                  "journal (the lower hull of the arrivals; %zu points); arrivals above it: median %.0f us, p99 "
                  "%.0f us, largest %.0f us",
                  it->fit.points, it->fit.medianNs / 1e3, it->fit.p99Ns / 1e3, it->fit.maxNs / 1e3);
    return {1e9 / (it->fit.slopeNs * static_cast<double>(stream.frames().width())), text};
  }
  return {stream.timeBase().FrameRate(), stream.timeBase().Method()};
}

// A note when a device's measured rate is not the first one's.
void NoteRates(Streams& streams, std::FILE* out) {
  const double first = RateOf(*streams.front()).first;
  for (const auto& s : streams) {
    const double rate = RateOf(*s).first;
    if (first > 0 && rate > 0 && std::fabs(rate - first) > 0.01 * first) {
      std::fprintf(out,
                   "note: device %d measured %.1f frames/s, device %d %.1f: the file's frames are aligned by "
                   "index; each device's times are those of its own clock\n",
                   streams.front()->session().number(), first, s->session().number(), rate);
    }
  }
}

std::uint64_t LostPackets(const Streams& streams) {
  std::uint64_t lost = 0;
  for (const auto& s : streams) lost += s->reader().lost();
  return lost;
}

// One recording, from the devices' start to the file's end. Begin
// configures the devices, maps their rings, begins the sink and starts the
// devices; each Poll takes what came, shows the progress, now and then
// writes what is held, and says whether the run goes on; Finish stops every
// device, writes the rest and ends the sink. Once the devices started, a
// failure ends the run with `failure` set and what was taken kept.
class Recording {
 public:
  Recording(const std::vector<const DeviceSession*>& sessions, const RecordRequest& request, SampleSink& sink,
            std::FILE* out)
      : sessions_(sessions), request_(request), sink_(sink), out_(out) {}

  // Throws CallFailed for a failed call.
  void Begin();
  bool Poll();
  Acquisition Finish();

 private:
  void OpenDevices();
  bool Round();
  bool Enough(double elapsed, std::uint64_t taken, double rate);
  void WriteHeld(bool last);
  double MeasuredSeconds() const;
  std::size_t HeldSamples() const;
  // Runs `step`; should it throw, the run's first failure is kept.
  template <typename Step>
  void Survive(Step step);

  const std::vector<const DeviceSession*>& sessions_;
  const RecordRequest& request_;
  SampleSink& sink_;
  std::FILE* out_;
  Streams streams_;
  Acquisition result_;
  std::optional<ProgressLine> progress_;
  PacketRate packetRate_;
  bool rateFirst_ = false;
  bool rateFixed_ = false;
  std::uint64_t written_ = 0;
  Clock::time_point start_;
  Clock::time_point lastFlush_;
  double reachedAt_ = -1;  // when the run had its frames
  WriteBuffers buffers_;
  TimeAxis axis_;
};

template <typename Step>
void Recording::Survive(Step step) {
  try {
    step();
  } catch (const std::exception& e) {
    if (result_.failure.empty()) result_.failure = e.what();
  }
}

void Recording::OpenDevices() {
  const bool several = sessions_.size() > 1;
  StreamSettings settings;
  settings.mask = request_.mask;
  settings.ringSamples = request_.ringSamples;
  settings.attach = request_.attach;
  for (const DeviceSession* session : sessions_) {
    const std::string prefix = several ? "device " + std::to_string(session->number()) + ": " : "";
    streams_.push_back(std::make_unique<RecordedDevice>(*session, settings, request_.healSeconds, prefix, out_));
  }
  result_.title = TitleOf(streams_);
  for (const auto& s : streams_) {
    for (std::size_t c = 0; c < s->channels().size(); ++c) {
      result_.channels.push_back(s->channels()[c]);
      result_.channelDevices.push_back(s->session().number());
      result_.resolutions.push_back(s->resolutions()[c]);
    }
  }
  if (request_.plot) result_.preview.emplace(result_.channels.size(), PlotColumns(result_.channelDevices));
}

void Recording::Begin() {
  if (sessions_.empty()) throw std::runtime_error("no device to record from");
  OpenDevices();
  RecordingInfo info = InfoOf(streams_, result_, request_);
  ThrowIfInterrupted();

  info.startUtc = UtcNow();
  sink_.Begin(info);
  start_ = Clock::now();
  for (auto& s : streams_) {
    if (sink_.KeepsJournal()) s->KeepJournal();
    s->Start();
  }
  std::fprintf(out_, "started\n");
  rateFirst_ = sink_.NeedsRateFirst();
  lastFlush_ = start_;
  progress_.emplace(out_);
}

bool Recording::Poll() {
  bool goesOn = false;
  // A failed call, an overrun or a failed write: the devices are stopped
  // and what was taken before is kept.
  Survive([&] { goesOn = Round(); });
  return goesOn;
}

// One look at every device: false once the run has what it asked for, or
// is interrupted.
bool Recording::Round() {
  double backlog = 0;
  std::uint64_t samples = 0, packets = 0;
  for (auto& s : streams_) {
    s->Look();
    backlog = std::max(backlog, s->backlog());
    samples += s->reader().taken();
    packets += s->record().adcPacketCount;
  }
  const Clock::time_point now = Clock::now();
  packetRate_.Look(now, packets);
  const double elapsed = SecondsBetween(start_, now);
  const double rate = streams_.front()->timeBase().FrameRate();
  const std::uint64_t taken = written_ + HeldFrames(streams_);
  const double recorded = rate > 0 ? taken / rate : elapsed;
  const std::string text = ProgressText(recorded, samples, packetRate_.perSecond(), LostPackets(streams_), backlog);
  if (request_.frames > 0 && request_.frames > written_) {
    for (auto& s : streams_) s->frames().KeepAtMost(request_.frames - written_);
  }
  const bool enough = Enough(elapsed, taken, rate);
  if (enough || Interrupted()) {
    result_.interrupted = !enough && Interrupted();
    progress_->Finish(text);
    return false;
  }
  progress_->Update(text);
  if (SecondsBetween(lastFlush_, now) >= kFlushSeconds) WriteHeld(false);
  return true;
}

// Enough frames (by count, or by time at the rate measured so far), and the
// rate measured; a device that falls short ends the run kOvertimeSeconds
// late. A run that lost time to a drop ends by the clock: its frames at the
// rate would come only later.
bool Recording::Enough(double elapsed, std::uint64_t taken, double rate) {
  const std::uint64_t target = TargetFrames(request_, rate);
  const bool dropped = std::any_of(streams_.begin(), streams_.end(), [](const auto& s) { return s->hadDrop(); });
  const bool counted = request_.frames > 0 ? taken >= request_.frames
                                           : elapsed >= request_.seconds && (target == 0 || taken >= target || dropped);
  if (counted && reachedAt_ < 0) reachedAt_ = elapsed;
  const bool measured = MeasuredSeconds() >= kMinMeasuredSeconds;
  return (counted && (measured || elapsed - reachedAt_ >= kOvertimeSeconds)) ||
         (request_.frames == 0 && elapsed >= request_.seconds + kOvertimeSeconds) ||
         std::any_of(streams_.begin(), streams_.end(), [](const auto& s) { return s->RunEnded(); });
}

double Recording::MeasuredSeconds() const {
  double least = streams_.front()->timeBase().MeasuredSeconds();
  for (const auto& s : streams_) least = std::min(least, s->timeBase().MeasuredSeconds());
  return least;
}

std::size_t Recording::HeldSamples() const {
  std::size_t held = 0;
  for (const auto& s : streams_) held += s->frames().heldSamples();
  return held;
}

// Writes what is held, up to the run's frames, and flushes.
void Recording::WriteHeld(bool last) {
  const auto [rate, method] = RateOf(*streams_.front());
  if (rateFirst_ && !rateFixed_) {
    if (!last && MeasuredSeconds() < kWarmUpSeconds && HeldSamples() < kMaxHeldSamples) return;
    rateFixed_ = true;
  }
  sink_.SetRate(rate, method);
  result_.frameRate = rate;
  result_.rateMethod = method;
  std::uint64_t count = HeldFrames(streams_);
  const std::uint64_t target = TargetFrames(request_, result_.frameRate);
  if (target > 0 && !result_.interrupted)
    count = std::min<std::uint64_t>(count, target > written_ ? target - written_ : 0);
  WriteFrames(streams_, sink_, result_.preview, static_cast<std::size_t>(count), written_, axis_, buffers_);
  written_ += count;
  for (auto& s : streams_) {
    if (!sink_.KeepsJournal()) break;
    sink_.AddJournal(s->session().number(), s->journalRead().data(), s->journalRead().size());
    s->ClearJournal();
  }
  sink_.SetClocks(ClocksOf(streams_));
  sink_.Flush(LostPackets(streams_));
  lastFlush_ = Clock::now();
}

Acquisition Recording::Finish() {
  progress_.reset();
  // Every device is stopped, whatever failed before or with another one.
  for (auto& s : streams_) {
    Survive([&] {
      s->Stop();
      if (result_.failure.empty()) s->TakeRest();
    });
  }
  std::fprintf(out_, "stopped\n");
  if (streams_.size() > 1) NoteRates(streams_, out_);
  for (const auto& s : streams_) result_.packets += s->record().adcPacketCount;
  result_.packetsLost = LostPackets(streams_);
  Survive([&] {
    WriteHeld(true);
    sink_.Finish(result_.packetsLost);
  });
  result_.frames = written_;
  if (result_.preview) result_.preview->Close();
  for (auto& s : streams_) {
    const std::string failed = s->RemoveBuffer();
    if (!failed.empty() && result_.failure.empty()) result_.failure = failed;
  }
  return std::move(result_);
}

}  // namespace

Acquisition Acquire(const std::vector<const DeviceSession*>& sessions, const RecordRequest& request, SampleSink& sink,
                    std::FILE* out) {
  Recording recording(sessions, request, sink, out);
  recording.Begin();
  while (recording.Poll()) SleepMs(kPollMs);
  return recording.Finish();
}

}  // namespace vornctl
