#include "block_feed.h"

#include <algorithm>
#include <cmath>

namespace vornctl::view {

namespace rig = vorn::rig;

namespace {
// A gap between two runs is as long as the time between them, at most this
// many frames (a day at the family's full rate).
constexpr double kMaxGapFrames = 86400.0 * 532 * 252;
}  // namespace

BlockFeed::BlockFeed(std::size_t channels, double hostOffsetNs, double wallMinusMonotonicNs)
    : channels_(channels == 0 ? 1 : channels),
      hostOffsetNs_(hostOffsetNs),
      wallMinusMonotonicNs_(wallMinusMonotonicNs) {}

void BlockFeed::Gap(std::uint64_t frames, TraceStore& store, StreamTimeline& timeline) {
  const std::uint64_t first = store.end();
  store.AppendGap(frames);
  timeline.Lost({first, first + frames});
}

void BlockFeed::StartRun(const rig::Block& block, TraceStore& store, StreamTimeline& timeline) {
  if (any_) {
    // The time from the last run's last sample to this one's first, by the
    // two runs' clocks; a mark when either is unknown.
    double frames = 1;
    if (clock_.samplesPerSecond > 0 && block.clock.samplesPerSecond > 0) {
      const double lastNs =
          static_cast<double>(clock_.originNs) + static_cast<double>(nextSample_) / clock_.samplesPerSecond * 1e9;
      const double firstNs = static_cast<double>(block.clock.originNs) +
                             static_cast<double>(block.firstSample) / block.clock.samplesPerSecond * 1e9;
      frames = std::round((firstNs - lastNs) / 1e9 * block.clock.samplesPerSecond / static_cast<double>(channels_));
    }
    Gap(static_cast<std::uint64_t>(std::clamp(frames, 1.0, kMaxGapFrames)), store, timeline);
  }
  any_ = true;
  runId_ = block.runId;
  clock_ = {};
  runFirstFrame_ = store.end();
  runBase_ = static_cast<std::int64_t>(store.samples()) - static_cast<std::int64_t>(block.firstSample);
  nextSample_ = block.firstSample;
}

void BlockFeed::Take(const rig::Block& block, TraceStore& store, StreamTimeline& timeline) {
  if (!any_ || block.runId != runId_) StartRun(block, store, timeline);
  if (block.firstSample + block.sampleCount <= nextSample_) return;  // had already
  if (block.firstSample > nextSample_) {
    // Blocks of the run that did not reach the view: their samples as lost.
    const std::uint64_t missing = block.firstSample - nextSample_;
    Gap((missing + channels_ - 1) / channels_, store, timeline);
    runBase_ = static_cast<std::int64_t>(store.samples()) - static_cast<std::int64_t>(block.firstSample);
    lastCause_ = "blocks the view did not get";
  }
  // What overlaps the samples had already is passed over.
  const std::uint64_t skip = nextSample_ > block.firstSample ? nextSample_ - block.firstSample : 0;
  if (block.carriesCodes()) {
    store.Append(block.codes.data() + skip, block.codes.size() - skip);
  } else {
    const std::vector<std::int16_t> zeros(block.sampleCount - skip, 0);
    store.Append(zeros.data(), zeros.size());
  }
  nextSample_ = block.firstSample + block.sampleCount;
  for (const rig::LostRange& range : block.lost) {
    const double first = ViewSample(range.first), end = ViewSample(range.first + range.count);
    timeline.Lost({static_cast<std::uint64_t>(std::max(0.0, first)) / channels_,
                   static_cast<std::uint64_t>(std::max(0.0, std::ceil(end / static_cast<double>(channels_))))});
    lostSamples_ += range.count;
    lastCause_ = rig::LostCauseName(range.cause);
  }
  for (const rig::ArrivalTime& arrival : block.arrivals) {
    timeline.Arrived((static_cast<double>(arrival.hostNs) + wallMinusMonotonicNs_) / 1e9,
                     static_cast<std::uint64_t>(std::max(0.0, ViewSample(arrival.sample)) / channels_));
  }
  if (block.clock.samplesPerSecond > 0) {
    clock_ = block.clock;
    FrameClock clock;
    clock.firstFrame = runFirstFrame_;
    clock.anchorFrame = ViewSample(0) / static_cast<double>(channels_);
    clock.anchorNs = static_cast<double>(block.clock.originNs) + hostOffsetNs_;
    clock.framesPerSecond = block.clock.samplesPerSecond / static_cast<double>(channels_);
    timeline.SetClock(clock);
  }
  timeline.ForgetBefore(store.begin());
}

}  // namespace vornctl::view
