#include "ring_reader.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <utility>

namespace vornctl {

namespace {

// Clock points a stream keeps; beyond them every pair of neighbours is
// thinned to the one nearer the line (the earliest arrivals decide it).
constexpr std::size_t kMaxClockPoints = 4096;

bool CarriesSamples(const VornJournalEntry& e) { return e.kind == VornJournalStored || e.kind == VornJournalFilled; }

// A gap at `sample` whose end and length the next stored packet gives.
Gap GapAt(std::uint64_t sample, std::string cause, std::int64_t fromNs) {
  Gap gap;
  gap.sample = sample;
  gap.cause = std::move(cause);
  gap.fromNs = fromNs;
  return gap;
}

}  // namespace

std::int64_t StreamSegment::DeviceIndex(std::uint64_t sample) const {
  std::int64_t offset = offsets.front().second;
  for (const auto& [from, value] : offsets) {
    if (from > sample) break;
    offset = value;
  }
  return static_cast<std::int64_t>(sample - firstSample) + offset;
}

RingReader::RingReader(const std::int16_t* ring, std::uint32_t mappedLength, std::uint32_t samplesPerPacket)
    : ring_(ring), mapped_(mappedLength), perPacket_(samplesPerPacket == 0 ? 1 : samplesPerPacket) {}

void RingReader::Take(const VornJournalEntry* entries, std::size_t count, SampleBlock& into) {
  std::uint64_t samples = 0;
  std::uint32_t length = mapped_;
  for (std::size_t i = 0; i < count; ++i) {
    if (!CarriesSamples(entries[i])) continue;
    samples += std::uint64_t{entries[i].zeroSamples} + entries[i].samples;
    if (entries[i].ringLength > 0) length = std::min(length, entries[i].ringLength);
  }
  // The look before copied its samples while these were being written: a
  // whole ring of them in the two means the writer may have lapped the copy.
  if (started_ && length > 0 && lastLookSamples_ + samples >= length) {
    throw std::runtime_error(
        "the input ring overran: the device wrote more than the ring holds (" + std::to_string(length) +
        " samples) between two looks, so samples were overwritten before they could be saved; the recording "
        "ends here (a slow disk or a stalled vornctl; a larger --ring-samples gives more slack)");
  }
  lastLookSamples_ = samples;
  for (std::size_t i = 0; i < count; ++i) {
    const VornJournalEntry& e = entries[i];
    if (!haveUtc_ && e.monotonicNs != 0) {
      utcOffset_ = e.utcNs - e.monotonicNs;
      haveUtc_ = true;
    }
    switch (e.kind) {
      case VornJournalStart:
        if (started_ && taken_ > 0 && !pending_) {
          pending_ = GapAt(taken_, down_ ? downCause_ : "the stream was started again", lastArrival_);
        }
        started_ = true;
        down_ = false;
        stopping_ = false;
        NewSegment();
        break;
      case VornJournalStop:
        if (started_ && !stopping_) StreamEnded("another program stopped the acquisition", e.monotonicNs);
        break;
      case VornJournalStreamEnd:
        if (started_ && !stopping_) StreamEnded("the device ended the stream", e.monotonicNs);
        break;
      case VornJournalLinkDown:
        // A drop after the run's own Stop ends nothing of the recording.
        if (started_ && !stopping_) StreamEnded("the link dropped", e.monotonicNs);
        break;
      case VornJournalSkipped:
        if (!started_) break;
        lost_ += std::uint64_t{e.lostPackets} + 1;
        if (!pending_) {
          pending_ =
              GapAt(taken_, "a jump of the packet counter beyond the library's 200-packet fill limit", lastArrival_);
        }
        break;
      case VornJournalStored:
      case VornJournalFilled:
        if (started_) TakeSamples(e, into);
        break;
      default: break;  // dropped packets are counted by the counter of the next stored one; ring wraps
    }
  }
}

void RingReader::TakeSamples(const VornJournalEntry& e, SampleBlock& into) {
  if (down_) {
    // A stream after one that ended, begun without a Start entry of its own
    // (a start on a rebuilt link shows only the link's return).
    if (!pending_) pending_ = GapAt(taken_, downCause_, lastArrival_);
    down_ = false;
    NewSegment();
  }
  StreamSegment& segment = segments_.back();
  // The stream's counter gives every packet its place: counter 1 holds the
  // stream's first samples. The zeros stand for the packets before this one.
  const std::int64_t packetStart = (static_cast<std::int64_t>(e.counter) - 1) * perPacket_;
  const std::int64_t zerosStart = packetStart - static_cast<std::int64_t>(e.zeroSamples);
  const std::int64_t expected = segment.DeviceIndex(taken_);
  const bool firstOfSegment = segment.points.empty() && taken_ == segment.firstSample;
  if (!segment.points.empty() && packetStart + perPacket_ <= segment.points.back().index) {
    // The counter went back (a device that counts from 1 again): a stream of its own.
    if (!pending_) pending_ = GapAt(taken_, "the packet counter started again", lastArrival_);
    NewSegment();
    return TakeSamples(e, into);
  }
  if (firstOfSegment || zerosStart != expected) {
    if (!firstOfSegment && pending_ && zerosStart > expected) {
      pending_->lostSamples = static_cast<std::uint64_t>(zerosStart - expected);
      pending_->lostPackets = pending_->lostSamples / perPacket_;
    }
    const std::int64_t offset = zerosStart - static_cast<std::int64_t>(taken_ - segment.firstSample);
    if (firstOfSegment) {
      segment.offsets = {{taken_, offset}};
    } else {
      segment.offsets.emplace_back(taken_, offset);
    }
  }
  if (pending_) {
    pending_->sample = taken_;
    pending_->toNs = e.monotonicNs;
    into.gaps.push_back(*pending_);
    pending_.reset();
  }
  const std::uint32_t length = e.ringLength == 0 ? mapped_ : std::min(e.ringLength, mapped_);
  if (e.kind == VornJournalFilled) lost_ += e.lostPackets;
  CopyRing(e.ringPosition, e.zeroSamples, length, 1, into);
  CopyRing(static_cast<std::uint32_t>((std::uint64_t{e.ringPosition} + e.zeroSamples) % length), e.samples, length, 0,
           into);
  // Of the packets one read took (one arrival time) only the last can
  // bound the line from below, the clock rising with the index: one point
  // a read.
  const vorn::clock::ClockPoint point{packetStart + static_cast<std::int64_t>(e.samples), e.monotonicNs};
  if (!segment.points.empty() && segment.points.back().ns == point.ns) {
    segment.points.back() = point;
  } else {
    segment.points.push_back(point);
  }
  if (segment.points.size() > kMaxClockPoints) {
    Refit(segment);
    std::vector<vorn::clock::ClockPoint> thinned;
    thinned.reserve(segment.points.size() / 2 + 1);
    auto above = [&](const vorn::clock::ClockPoint& p) {
      return static_cast<double>(p.ns - segment.fit.TimeAt(p.index));
    };
    for (std::size_t i = 0; i < segment.points.size(); i += 2) {
      const bool pair = i + 1 < segment.points.size() && i + 1 != segment.points.size() - 1;
      thinned.push_back(pair && above(segment.points[i + 1]) < above(segment.points[i]) ? segment.points[i + 1]
                                                                                        : segment.points[i]);
    }
    if (thinned.back().index != segment.points.back().index) thinned.push_back(segment.points.back());
    segment.points = std::move(thinned);
    segment.fittedPoints = segment.points.size();
  }
  lastArrival_ = e.monotonicNs;
}

void RingReader::CopyRing(std::uint32_t from, std::uint32_t count, std::uint32_t length, std::uint8_t filled,
                          SampleBlock& into) {
  if (count == 0 || length == 0) return;
  from %= length;
  while (count > 0) {
    const std::uint32_t run = std::min(count, length - from);
    into.samples.insert(into.samples.end(), ring_ + from, ring_ + from + run);
    into.filled.insert(into.filled.end(), run, filled);
    taken_ += run;
    count -= run;
    from = 0;
  }
}

void RingReader::NewSegment() {
  if (!segments_.empty() && segments_.back().firstSample == taken_) {
    segments_.back() = StreamSegment{};
  } else {
    segments_.emplace_back();
  }
  segments_.back().firstSample = taken_;
}

void RingReader::StreamEnded(const std::string& cause, std::int64_t at) {
  // The first cause seen stays, but a drop says more than the end it caused.
  if (!down_ || cause == "the link dropped") downCause_ = cause;
  down_ = true;
  if (lastArrival_ == 0) lastArrival_ = at;
}

void RingReader::BeginInStream() {
  started_ = true;
  NewSegment();
}

StreamSegment& RingReader::Refit(StreamSegment& segment) {
  // Fitted again once the points have doubled, and later every 1024 new
  // ones: early on the line moves with every arrival, later hardly, and each
  // fit costs a pass over all the points.
  const std::size_t fitted = segment.fittedPoints;
  const std::size_t growth = std::min<std::size_t>(std::max<std::size_t>(fitted, 1), 1024);
  if (fitted == 0 || !segment.fit.valid || segment.points.size() >= fitted + growth) {
    segment.fit = vorn::clock::FitStreamClock(segment.points);
    segment.fittedPoints = segment.points.size();
  }
  return segment;
}

std::optional<std::int64_t> RingReader::TimeOf(std::uint64_t sample) {
  for (auto it = segments_.rbegin(); it != segments_.rend(); ++it) {
    if (it->firstSample > sample) continue;
    const StreamSegment& segment = Refit(*it);
    if (!segment.fit.valid) return std::nullopt;
    return segment.fit.TimeAt(segment.DeviceIndex(sample) + 1);
  }
  return std::nullopt;
}

const std::vector<StreamSegment>& RingReader::Segments() {
  for (StreamSegment& segment : segments_) Refit(segment);
  return segments_;
}

std::optional<std::uint64_t> SamplesSinceLastStart(const std::vector<VornJournalEntry>& entries) {
  std::uint64_t samples = 0;
  for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
    if (it->kind == VornJournalStart) return samples;
    if (CarriesSamples(*it)) samples += std::uint64_t{it->zeroSamples} + it->samples;
  }
  return std::nullopt;
}

}  // namespace vornctl
