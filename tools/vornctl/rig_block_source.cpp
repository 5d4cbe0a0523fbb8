#include "rig_block_source.h"

#include <algorithm>

namespace vornctl {

using vorn::rig::Block;
using vorn::rig::LostCause;

namespace {

bool CarriesSamples(const VornJournalEntry& e) { return e.kind == VornJournalStored || e.kind == VornJournalFilled; }

}  // namespace

void BlockSource::Add(const std::vector<VornJournalEntry>& entries, const SampleBlock& taken, RingReader& reader,
                      std::vector<Block>& blocks) {
  // Each packet's arrival, at the reader's index of the sample after it:
  // the entries' samples count on from the last look's, up to what the
  // reader took (entries before the run's Start put nothing in).
  const std::uint64_t end = readerNext_ + taken.samples.size();
  arrivals_.clear();
  std::uint64_t counted = 0;
  for (const VornJournalEntry& e : entries) {
    if (CarriesSamples(e)) counted += std::uint64_t{e.zeroSamples} + e.samples;
  }
  // The entries' samples end where the reader's do.
  std::uint64_t at = end >= counted ? end - counted : 0;
  for (const VornJournalEntry& e : entries) {
    if (!CarriesSamples(e)) continue;
    at += std::uint64_t{e.zeroSamples} + e.samples;
    if (at > readerNext_) arrivals_.push_back({std::min(at, end), e.monotonicNs});
  }
  std::size_t from = 0;
  for (const Gap& gap : taken.gaps) {
    const std::size_t before =
        gap.sample > readerNext_ + from ? static_cast<std::size_t>(gap.sample - readerNext_ - from) : 0;
    AddData(taken, from, std::min(before, taken.samples.size() - from), blocks);
    from += std::min(before, taken.samples.size() - from);
    AddGap(gap, blocks);
  }
  AddData(taken, from, taken.samples.size() - from, blocks);
  readerNext_ = end;
  const vorn::rig::StreamClock clock = ClockOf(reader);
  for (Block& b : blocks) b.clock = clock;
}

void BlockSource::AddGap(const Gap& gap, std::vector<Block>& blocks) {
  // A counter jump says how many samples the device took that are not in
  // the ring; across a stream's end nobody knows: one frame marks the place
  // and the new stream's first sample starts a frame.
  std::uint64_t samples = gap.lostSamples;
  LostCause cause = LostCause::DevicePacket;
  if (samples == 0) {
    cause = LostCause::LinkDown;
    samples = width_ + (width_ - published_ % width_) % width_;
  }
  for (std::uint64_t left = samples; left > 0;) {
    Block& b = blocks.emplace_back();
    b.flags = vorn::rig::kNoCodes;
    b.firstSample = published_;
    b.sampleCount = static_cast<std::uint32_t>(std::min<std::uint64_t>(left, vorn::rig::kMaxBlockSamples));
    b.lost.push_back({b.firstSample, b.sampleCount, cause});
    published_ += b.sampleCount;
    left -= b.sampleCount;
  }
}

void BlockSource::AddData(const SampleBlock& taken, std::size_t from, std::size_t count, std::vector<Block>& blocks) {
  if (count == 0) return;
  Block& b = blocks.emplace_back();
  b.firstSample = published_;
  b.codes.assign(taken.samples.begin() + static_cast<std::ptrdiff_t>(from),
                 taken.samples.begin() + static_cast<std::ptrdiff_t>(from + count));
  b.sampleCount = static_cast<std::uint32_t>(count);
  // Runs of filled samples are the packets the library filled in.
  for (std::size_t i = 0; i < count;) {
    if (taken.filled[from + i] == 0) {
      ++i;
      continue;
    }
    std::size_t stop = i;
    while (stop < count && taken.filled[from + stop] != 0) ++stop;
    b.lost.push_back({published_ + i, static_cast<std::uint32_t>(stop - i), LostCause::DevicePacket});
    i = stop;
  }
  const std::uint64_t first = readerNext_ + from;
  for (const vorn::rig::ArrivalTime& a : arrivals_) {
    if (a.sample > first && a.sample <= first + count) b.arrivals.push_back({a.sample - first + published_, a.hostNs});
  }
  published_ += count;
}

// The latest stream's clock, on the published run's indices: the reader's
// fit is over the device's indices of that stream.
vorn::rig::StreamClock BlockSource::ClockOf(RingReader& reader) const {
  vorn::rig::StreamClock clock;
  const std::vector<StreamSegment>& segments = reader.Segments();
  if (segments.empty() || readerNext_ == 0) return clock;
  const StreamSegment& s = segments.back();
  if (!s.fit.valid || s.fit.slopeNs <= 0) return clock;
  // The last sample taken: its reader and published index.
  const std::uint64_t last = readerNext_ - 1;
  if (last < s.firstSample) return clock;
  const double lastNs = static_cast<double>(s.fit.TimeAt(s.DeviceIndex(last)));
  clock.samplesPerSecond = 1e9 / s.fit.slopeNs;
  clock.originNs = static_cast<std::int64_t>(lastNs - s.fit.slopeNs * static_cast<double>(published_ - 1));
  return clock;
}

}  // namespace vornctl
