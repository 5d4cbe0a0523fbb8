#include "journal_timeline.h"

#include <algorithm>
#include <memory>

#include "stream_clock.h"

namespace vornctl::view {

namespace {
constexpr std::uint32_t kBatch = 1024;
// Arrivals kept: about a minute at 532 packets/s.
constexpr std::size_t kMaxArrivals = 40000;
// The clock is fitted to the last this many packets, about twice a second.
constexpr std::size_t kFitPoints = 2000;
constexpr std::int64_t kFitEveryNs = 500'000'000;
}  // namespace

std::unique_ptr<JournalTimeline> JournalTimeline::Open(Reader reader, std::size_t channels) {
  VornJournalCursor cursor{};
  if (reader(&cursor, nullptr) != 0) return nullptr;
  return std::make_unique<JournalTimeline>(std::move(reader), channels, cursor.written + 1);
}

JournalTimeline::JournalTimeline(Reader reader, std::size_t channels, std::uint64_t next)
    : reader_(std::move(reader)), channels_(channels == 0 ? 1 : channels), entries_(kBatch) {
  cursor_.next = next;
  runBases_.push_back(0);
}

void JournalTimeline::RunStarted(std::uint64_t firstFrame) {
  if (firstFrame != 0) runBases_.push_back(firstFrame * channels_);
}

void JournalTimeline::Missing(FrameSpan span) { AddLost(span); }

void JournalTimeline::Took(double, const counted::SampleBlock&, std::uint64_t) {
  if (!reader_) return;
  // A bounded number of batches a look: a journal that grows faster than
  // this is read on at the next look.
  for (int batch = 0; batch < 16; ++batch) {
    cursor_.capacity = kBatch;
    if (reader_(&cursor_, entries_.data()) != 0) return;
    missed_ += cursor_.missed;
    for (std::uint32_t i = 0; i < cursor_.count; ++i) Take(entries_[i]);
    if (cursor_.count < kBatch) break;
  }
}

void JournalTimeline::Take(const VornJournalEntry& e) {
  switch (e.kind) {
    case VornJournalStart:
      // The runs the view started, in order; one the library started on its
      // own (after a relink) begins where the view's frames are when the
      // view notices it, which the view reports through RunStarted too.
      if (!runBases_.empty()) {
        runBase_ = runBases_.front();
        runBases_.pop_front();
      }
      runSamples_ = 0;
      inRun_ = true;
      points_.clear();
      return;
    case VornJournalStored:
    case VornJournalFilled: {
      if (!inRun_) return;
      const std::uint64_t at = runBase_ + runSamples_;
      if (e.kind == VornJournalFilled && e.zeroSamples > 0) {
        AddLost({at / channels_, (at + e.zeroSamples + channels_ - 1) / channels_});
      }
      runSamples_ += e.zeroSamples + e.samples;
      const std::uint64_t end = runBase_ + runSamples_;
      arrivals_.push_back({static_cast<double>(e.utcNs) / 1e9, end / channels_});
      if (arrivals_.size() > kMaxArrivals) arrivals_.pop_front();
      points_.push_back({static_cast<std::int64_t>(end), e.monotonicNs});
      if (points_.size() > kFitPoints) points_.pop_front();
      Fit(e.monotonicNs);
      return;
    }
    case VornJournalSkipped: {
      if (!inRun_) return;
      // The packets are in no ring: a mark where the stream jumped.
      const std::uint64_t frame = (runBase_ + runSamples_) / channels_;
      AddLost({frame, frame + 1});
      return;
    }
    case VornJournalStop:
    case VornJournalStreamEnd:
    case VornJournalLinkDown: inRun_ = false; return;
    default: return;
  }
}

void JournalTimeline::Fit(std::int64_t nowNs) {
  if (points_.size() < 16 || nowNs - lastFitNs_ < kFitEveryNs) return;
  lastFitNs_ = nowNs;
  std::vector<vorn::clock::ClockPoint> points;
  points.reserve(points_.size());
  for (const Point& p : points_) points.push_back({p.index, p.ns});
  const vorn::clock::ClockFit fit = vorn::clock::FitStreamClock(points);
  if (fit.valid && fit.slopeNs > 0) rate_ = 1e9 / fit.slopeNs / static_cast<double>(channels_);
}

void JournalTimeline::AddLost(FrameSpan span) {
  if (span.end <= span.first) return;
  if (!lost_.empty() && lost_.back().end >= span.first) {
    lost_.back().end = std::max(lost_.back().end, span.end);
    return;
  }
  lost_.push_back(span);
}

std::vector<FrameSpan> JournalTimeline::LostIn(std::uint64_t first, std::uint64_t end) const {
  std::vector<FrameSpan> spans;
  for (const FrameSpan& s : lost_) {
    if (s.end <= first || s.first >= end) continue;
    spans.push_back({std::max(s.first, first), std::min(s.end, end)});
  }
  return spans;
}

double JournalTimeline::ArrivalOf(std::uint64_t frame) const {
  const auto it = std::upper_bound(arrivals_.begin(), arrivals_.end(), frame,
                                   [](std::uint64_t f, const Arrival& a) { return f < a.framesEnd; });
  return it == arrivals_.end() ? 0.0 : it->seconds;
}

void JournalTimeline::ForgetBefore(std::uint64_t first) {
  while (!lost_.empty() && lost_.front().end <= first) lost_.pop_front();
  while (arrivals_.size() > 1 && arrivals_[1].framesEnd <= first) arrivals_.pop_front();
}

}  // namespace vornctl::view
