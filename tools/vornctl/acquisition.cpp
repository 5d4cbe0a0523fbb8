#include "acquisition.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <ctime>
#include <deque>
#include <memory>
#include <stdexcept>
#include <utility>

#include "command_line.h"
#include "interrupt.h"
#include "journal_cursor.h"
#include "library_file.h"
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

// Cuts the stream of samples into frames with their lost marks, and holds
// the frames not yet written with the gaps among them. Knows where its frames
// lie in the reader's samples, for their times.
class FrameBuffer {
 public:
  explicit FrameBuffer(std::size_t width) : width_(width == 0 ? 1 : width) {}

  // Drops the next `count` samples: an attached run's first frame starts
  // at its channel 0.
  void Skip(std::size_t count) {
    skip_ = count;
    skipped_ = count;
  }
  void Add(const SampleBlock& block, int device) {
    for (const Gap& gap : block.gaps) {
      GapRecord record;
      record.device = device;
      record.frame = gap.sample > skipped_ ? (gap.sample - skipped_ + width_ - 1) / width_ : 0;
      record.lostPackets = gap.lostPackets;
      record.lostSamples = gap.lostSamples;
      record.seconds = gap.seconds();
      record.fromNs = gap.fromNs;
      record.toNs = gap.toNs;
      record.cause = gap.cause;
      gaps_.push_back(record);
    }
    std::size_t i = 0;
    for (; i < block.samples.size() && skip_ > 0; ++i) --skip_;
    for (; i < block.samples.size(); ++i) {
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
  std::size_t width() const { return width_; }
  const std::int16_t* samples() const { return samples_.data(); }
  const std::uint8_t* lost() const { return lost_.data(); }
  // The reader's index of the first sample of held frame `f`.
  std::uint64_t SampleOf(std::size_t f) const { return skipped_ + (dropped_ + f) * width_; }
  // The device's frame that reader sample `sample` begins or lies in.
  std::uint64_t FrameOf(std::uint64_t sample) const { return sample > skipped_ ? (sample - skipped_) / width_ : 0; }
  // Forgets the first `count` whole frames.
  void Drop(std::size_t count) {
    samples_.erase(samples_.begin(), samples_.begin() + static_cast<std::ptrdiff_t>(count * width_));
    lost_.erase(lost_.begin(), lost_.begin() + static_cast<std::ptrdiff_t>(count));
    dropped_ += count;
  }
  // The gaps before frame `end` (of the file), taken out.
  std::vector<GapRecord> TakeGaps(std::uint64_t end) {
    std::vector<GapRecord> before;
    std::vector<GapRecord> rest;
    for (GapRecord& gap : gaps_) (gap.frame < end ? before : rest).push_back(std::move(gap));
    gaps_ = std::move(rest);
    return before;
  }

 private:
  std::size_t width_;
  std::vector<std::int16_t> samples_;  // whole frames, then a partial one
  std::vector<std::uint8_t> lost_;     // one per whole frame
  std::vector<GapRecord> gaps_;        // not yet written
  bool partLost_ = false;
  std::size_t skip_ = 0;
  std::uint64_t skipped_ = 0;  // samples skipped at the start
  std::uint64_t dropped_ = 0;  // frames written and forgotten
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

DeviceData RecordToConfigure(const DeviceSession& session, std::optional<std::uint32_t> mask) {
  DeviceData record = session.Record();
  const std::string device = std::string(session.api().name) + " device " + std::to_string(session.number());
  if (record.adcRunning != 0) {
    char text[320];
    std::snprintf(text, sizeof text,
                  "%s is acquiring for another program (its record shows input running, input mask 0x%X): vornctl "
                  "changes no configuration under a running acquisition. --attach follows that run read-only; or "
                  "stop it in that program first",
                  device.c_str(), static_cast<unsigned>(record.adcChannelMask));
    throw std::runtime_error(text);
  }
  const int total = record.adcChannelTotal < 32 ? record.adcChannelTotal : 32;
  if (mask && total > 0 && total < 32 && (*mask >> total) != 0) {
    char text[320];
    std::snprintf(text, sizeof text,
                  "--channels 0x%X names channels %s does not have: it has input channels 0 to %d (vornctl info %d "
                  "shows them; a bare number is a channel, a mask is written with 0x)",
                  static_cast<unsigned>(*mask), device.c_str(), total - 1, session.number());
    throw std::runtime_error(text);
  }
  return record;
}

DeviceData RecordToAttach(const DeviceSession& session) {
  DeviceData record = session.Record();
  if (record.adcRunning == 0) {
    throw std::runtime_error(std::string(session.api().name) + " device " + std::to_string(session.number()) +
                             " is not acquiring: --attach follows a running acquisition (of another program), "
                             "and there is none");
  }
  return record;
}

std::size_t SamplesToFrameStart(std::uint64_t samplesWritten, std::size_t channels) {
  if (channels == 0) return 0;
  return static_cast<std::size_t>((channels - samplesWritten % channels) % channels);
}

namespace {

// One device of the recording: its configuration, its ring and journal, its
// clock and the frames taken from it but not yet written. A stream that ends
// without the run's Stop (the link fell, the device ended it) is started
// again as soon as the device is back, within the run's heal limit.
class DeviceStream {
 public:
  // Configures the device (PutInfo, BufferSize) and maps its ring (Buffer).
  // `prefix` goes before each line on `out` ("" for a recording of one).
  DeviceStream(const DeviceSession& session, const RecordRequest& request, const std::string& prefix, std::FILE* out)
      : session_(session),
        record_(Configure(session, request)),
        attach_(request.attach),
        healSeconds_(request.healSeconds),
        prefix_(prefix),
        out_(out),
        frames_(0),
        timeBase_(0),
        journal_(session.api(), session.number()) {
    const FamilyApi& api = session.api();
    const int number = session.number();
    channels_ = EnabledChannels(record_);
    for (int channel : channels_) resolutions_.push_back(ChannelResolution(record_, channel));
    if (channels_.empty()) throw std::runtime_error(prefix + "the device has no input channel enabled");
    std::fprintf(out, "%s%s: input mask 0x%X (%zu channel%s), blocks of %u samples\n", prefix.c_str(),
                 attach_ ? "attached read-only to the running acquisition" : "configured",
                 static_cast<unsigned>(record_.adcChannelMask), channels_.size(), channels_.size() == 1 ? "" : "s",
                 static_cast<unsigned>(record_.adcBlockSize));
    frames_ = FrameBuffer(channels_.size());
    timeBase_ = TimeBase(channels_.size());
    if (request.ringSamples && !attach_) {
      record_.ioSelect = 0;
      record_.adcBufferSize = *request.ringSamples;
      session.Check("BufferSize", api.BufferSize(number, kCommandTimeoutMs, &record_));
    }
    record_.ioSelect = 0;
    session.Check("Buffer", api.Buffer(number, kCommandTimeoutMs, &record_));
    const auto* ring = reinterpret_cast<const std::int16_t*>(static_cast<std::uintptr_t>(record_.adcBufferView));
    if (ring == nullptr || record_.adcBufferSize == 0)
      throw std::runtime_error(prefix + "Buffer answered no input ring");
    std::fprintf(out, "%sinput ring: %u samples mapped\n", prefix.c_str(),
                 static_cast<unsigned>(record_.adcBufferSize));
    // Copies: the packed record's fields are not aligned for a reference.
    reader_.emplace(ring, std::uint32_t{record_.adcBufferSize}, std::uint32_t{record_.adcSamplesPerPacket});
    if (attach_) {
      // From where the other program's run has got to, at a frame's start:
      // the journal says how many samples its stream has put in the ring.
      const std::vector<VornJournalEntry> held = journal_.Held();
      const DeviceData now = session.Record();
      const std::uint64_t written =
          SamplesSinceLastStart(held).value_or(std::uint64_t{now.adcPacketCount} * now.adcSamplesPerPacket);
      reader_->BeginInStream();
      frames_.Skip(SamplesToFrameStart(written, channels_.size()));
    }
  }

  const DeviceSession& session() const { return session_; }
  const DeviceData& record() const { return record_; }
  const std::vector<int>& channels() const { return channels_; }
  const std::vector<double>& resolutions() const { return resolutions_; }
  FrameBuffer& frames() { return frames_; }
  const FrameBuffer& frames() const { return frames_; }
  const TimeBase& timeBase() const { return timeBase_; }
  RingReader& reader() { return *reader_; }
  const RingReader& reader() const { return *reader_; }
  double backlog() const { return backlog_; }
  bool hadDrop() const { return hadDrop_; }
  // Keep the journal entries read for the file.
  void KeepJournal() { keepJournal_ = true; }
  // The journal entries read since the last ClearJournal.
  const std::vector<VornJournalEntry>& journalRead() const { return journalRead_; }
  void ClearJournal() { journalRead_.clear(); }

  void Start() {
    start_ = Clock::now();
    if (!attach_) {
      journal_.BeginNow();
      run_.emplace(session_);
      run_->Start(0);
    }
    timeBase_.Started(0);
  }
  // Attached: whether the other program's run has ended.
  bool RunEnded() const { return attach_ && record_.adcRunning == 0; }
  // Takes what the device wrote since the last look and starts a stream
  // that ended again. Throws on a failed call, an overrun or a link that
  // stays down beyond the heal limit.
  void Look() {
    record_ = session_.Record();
    TakeNew();
    if (!attach_) Heal();
  }
  void Stop() {
    if (reader_) reader_->Stopping();
    if (run_) run_->Stop();
  }
  // After the stop: the rest, up to the last packet.
  void TakeRest() {
    record_ = session_.Record();
    TakeNew();
  }
  // Unmaps the ring: "" or why it failed.
  std::string RemoveBuffer() {
    const FamilyApi& api = session_.api();
    const int number = session_.number();
    if (api.GetData(number, kCommandTimeoutMs, &record_) != ResultOk) return "";
    // Attached: the ring the opening process maps stays; only a view of
    // this process's own goes.
    if (attach_ && record_.adcBufferView == record_.adcBufferOrigin) return "";
    record_.ioSelect = 0;
    const std::uint32_t code = api.RemBuffer(number, kCommandTimeoutMs, &record_);
    return code == ResultOk ? "" : CallFailed("RemBuffer", code, api, number).what();
  }

 private:
  static DeviceData Configure(const DeviceSession& session, const RecordRequest& request) {
    if (request.attach) return RecordToAttach(session);
    DeviceData record = RecordToConfigure(session, request.mask);
    if (request.mask) record.adcChannelMask = *request.mask;
    record.adcPacketsPerBlock = kPacketsPerBlock;
    session.Check("PutInfo", session.api().PutInfo(session.number(), kCommandTimeoutMs, &record));
    return session.Record();
  }

  void TakeNew() {
    const std::vector<VornJournalEntry>& entries = journal_.ReadNew();
    block_.clear();
    reader_->Take(entries.data(), entries.size(), block_);
    if (keepJournal_) journalRead_.insert(journalRead_.end(), entries.begin(), entries.end());
    if (record_.adcBufferSize > 0) {
      std::uint64_t samples = 0;
      for (const VornJournalEntry& e : entries) samples += std::uint64_t{e.zeroSamples} + e.samples;
      backlog_ = std::min(1.0, static_cast<double>(samples) / record_.adcBufferSize);
    }
    timeBase_.Look(SecondsBetween(start_, Clock::now()), reader_->taken());
    frames_.Add(block_, session_.number());
  }

  // A stream that ended without the run's Stop: the device is started again
  // as soon as its link is back (the 4848 family's supervisor may get there
  // first; a stream it started is followed as it is).
  void Heal() {
    const Clock::time_point now = Clock::now();
    const bool down = reader_->StreamDown() || record_.adcRunning == 0;
    if (!down) {
      if (downSince_) {
        std::fprintf(out_, "%srecording again after %.1f s\n", prefix_.c_str(), SecondsBetween(*downSince_, now));
        downSince_.reset();
      }
      return;
    }
    if (!downSince_) {
      downSince_ = now;
      hadDrop_ = true;
      lastTry_.reset();
      const std::string cause = reader_->StreamDown() ? reader_->downCause() : "the acquisition ended";
      std::fprintf(out_,
                   "%s%s: starting it again when the device is back (the run ends if that takes more than "
                   "%g s: --heal-limit)\n",
                   prefix_.c_str(), cause.c_str(), healSeconds_);
    }
    const double down_for = SecondsBetween(*downSince_, now);
    if (down_for > healSeconds_) {
      char text[200];
      std::snprintf(text, sizeof text,
                    "%sthe acquisition did not come back within %g s (--heal-limit; the library answers GetReady %u)",
                    prefix_.c_str(), healSeconds_, static_cast<unsigned>(session_.api().GetReady(session_.number())));
      throw std::runtime_error(text);
    }
    // Started again, by this run or the supervisor: its Start is on the way
    // into the journal.
    if (record_.adcRunning != 0) return;
    if (lastTry_ && SecondsBetween(*lastTry_, now) < kRestartTrySeconds) return;
    lastTry_ = now;
    const FamilyApi& api = session_.api();
    if (api.GetReady(session_.number()) != VornStateReady) return;
    DeviceData record = record_;
    record.ioSelect = 0;
    // 0 once the link is up; until then it is tried again.
    api.Start(session_.number(), kCommandTimeoutMs, &record);
  }

  static constexpr double kRestartTrySeconds = 0.25;

  const DeviceSession& session_;
  DeviceData record_;
  bool attach_;
  double healSeconds_;
  std::string prefix_;
  std::FILE* out_;
  std::vector<int> channels_;
  std::vector<double> resolutions_;
  FrameBuffer frames_;
  TimeBase timeBase_;
  JournalCursor journal_;
  std::vector<VornJournalEntry> journalRead_;
  std::optional<RingReader> reader_;
  std::optional<DeviceRun> run_;
  Clock::time_point start_;
  std::optional<Clock::time_point> downSince_;
  std::optional<Clock::time_point> lastTry_;
  bool hadDrop_ = false;
  bool keepJournal_ = false;
  SampleBlock block_;
  double backlog_ = 0;
};

using Streams = std::vector<std::unique_ptr<DeviceStream>>;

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
std::pair<double, std::string> RateOf(DeviceStream& stream) {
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

}  // namespace

Acquisition Acquire(const std::vector<const DeviceSession*>& sessions, const RecordRequest& request, SampleSink& sink,
                    std::FILE* out) {
  if (sessions.empty()) throw std::runtime_error("no device to record from");
  const bool several = sessions.size() > 1;
  Streams streams;
  for (const DeviceSession* session : sessions) {
    const std::string prefix = several ? "device " + std::to_string(session->number()) + ": " : "";
    streams.push_back(std::make_unique<DeviceStream>(*session, request, prefix, out));
  }

  Acquisition result;
  result.title = TitleOf(streams);
  for (const auto& s : streams) {
    for (std::size_t c = 0; c < s->channels().size(); ++c) {
      result.channels.push_back(s->channels()[c]);
      result.channelDevices.push_back(s->session().number());
      result.resolutions.push_back(s->resolutions()[c]);
    }
  }
  const std::size_t width = result.channels.size();
  if (request.plot) result.preview.emplace(width, PlotColumns(result.channelDevices));
  RecordingInfo info = InfoOf(streams, result, request);
  ThrowIfInterrupted();

  info.startUtc = UtcNow();
  sink.Begin(info);
  const Clock::time_point start = Clock::now();
  for (auto& s : streams) {
    if (sink.KeepsJournal()) s->KeepJournal();
    s->Start();
  }
  std::fprintf(out, "started\n");

  const TimeBase& timeBase = streams.front()->timeBase();
  PacketRate packetRate;
  const bool rateFirst = sink.NeedsRateFirst();
  bool rateFixed = false;
  std::uint64_t written = 0;
  Clock::time_point lastFlush = start;
  double reachedAt = -1;  // when the run had its frames
  WriteBuffers buffers;
  TimeAxis axis;

  auto measuredSeconds = [&] {
    double least = timeBase.MeasuredSeconds();
    for (const auto& s : streams) least = std::min(least, s->timeBase().MeasuredSeconds());
    return least;
  };
  auto heldSamples = [&] {
    std::size_t held = 0;
    for (const auto& s : streams) held += s->frames().heldSamples();
    return held;
  };

  // Writes what is held, up to the run's frames, and flushes.
  auto writeHeld = [&](bool last) {
    const auto [rate, method] = RateOf(*streams.front());
    if (rateFirst && !rateFixed) {
      if (!last && measuredSeconds() < kWarmUpSeconds && heldSamples() < kMaxHeldSamples) return;
      rateFixed = true;
    }
    sink.SetRate(rate, method);
    result.frameRate = rate;
    result.rateMethod = method;
    std::uint64_t count = HeldFrames(streams);
    const std::uint64_t target = TargetFrames(request, result.frameRate);
    if (target > 0 && !result.interrupted)
      count = std::min<std::uint64_t>(count, target > written ? target - written : 0);
    WriteFrames(streams, sink, result.preview, static_cast<std::size_t>(count), written, axis, buffers);
    written += count;
    for (auto& s : streams) {
      if (!sink.KeepsJournal()) break;
      sink.AddJournal(s->session().number(), s->journalRead().data(), s->journalRead().size());
      s->ClearJournal();
    }
    sink.SetClocks(ClocksOf(streams));
    sink.Flush(LostPackets(streams));
    lastFlush = Clock::now();
  };

  try {
    ProgressLine progress(out);
    while (true) {
      double backlog = 0;
      std::uint64_t samples = 0, packets = 0;
      for (auto& s : streams) {
        s->Look();
        backlog = std::max(backlog, s->backlog());
        samples += s->reader().taken();
        packets += s->record().adcPacketCount;
      }
      const Clock::time_point now = Clock::now();
      packetRate.Look(now, packets);
      const double elapsed = SecondsBetween(start, now);
      const double rate = timeBase.FrameRate();
      const std::uint64_t taken = written + HeldFrames(streams);
      const double recorded = rate > 0 ? taken / rate : elapsed;
      const std::string text = ProgressText(recorded, samples, packetRate.perSecond(), LostPackets(streams), backlog);
      const std::uint64_t target = TargetFrames(request, rate);
      if (request.frames > 0 && request.frames > written) {
        for (auto& s : streams) s->frames().KeepAtMost(request.frames - written);
      }
      // Enough frames (by count, or by time at the rate measured so far),
      // and the rate measured; a device that falls short ends the run
      // kOvertimeSeconds late.
      // A run that lost time to a drop ends by the clock: its frames at the
      // rate would come only later.
      const bool dropped = std::any_of(streams.begin(), streams.end(), [](const auto& s) { return s->hadDrop(); });
      const bool counted = request.frames > 0
                               ? taken >= request.frames
                               : elapsed >= request.seconds && (target == 0 || taken >= target || dropped);
      if (counted && reachedAt < 0) reachedAt = elapsed;
      const bool measured = measuredSeconds() >= kMinMeasuredSeconds;
      const bool enough = (counted && (measured || elapsed - reachedAt >= kOvertimeSeconds)) ||
                          (request.frames == 0 && elapsed >= request.seconds + kOvertimeSeconds) ||
                          std::any_of(streams.begin(), streams.end(), [](const auto& s) { return s->RunEnded(); });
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
    // A failed call, an overrun or a failed write: the devices are stopped
    // and what was taken before is kept.
    result.failure = e.what();
  }

  // Every device is stopped, whatever failed before or with another one.
  for (auto& s : streams) {
    try {
      s->Stop();
      if (result.failure.empty()) s->TakeRest();
    } catch (const std::exception& e) {
      if (result.failure.empty()) result.failure = e.what();
    }
  }
  std::fprintf(out, "stopped\n");
  if (several) NoteRates(streams, out);
  for (const auto& s : streams) result.packets += s->record().adcPacketCount;
  result.packetsLost = LostPackets(streams);
  try {
    writeHeld(true);
    sink.Finish(result.packetsLost);
  } catch (const std::exception& e) {
    if (result.failure.empty()) result.failure = e.what();
  }
  result.frames = written;
  if (result.preview) result.preview->Close();
  for (auto& s : streams) {
    const std::string failed = s->RemoveBuffer();
    if (!failed.empty() && result.failure.empty()) result.failure = failed;
  }
  return result;
}

}  // namespace vornctl
