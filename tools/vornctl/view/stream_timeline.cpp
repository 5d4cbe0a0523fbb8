#include "stream_timeline.h"

#include <algorithm>

namespace vornctl::view {

namespace {
// Looks kept for arrival times: about a minute at one look per 5 ms.
constexpr std::size_t kMaxLooks = 12000;
}  // namespace

RingTimeline::RingTimeline(std::size_t channels) : channels_(channels == 0 ? 1 : channels), base_(channels_) {}

void RingTimeline::Took(double seconds, const counted::SampleBlock& block, std::uint64_t framesEnd) {
  if (firstLook_ < 0) {
    firstLook_ = seconds;
    base_.Started(seconds);
  }
  // A lost span per run of filled samples, in frames (a frame is lost when
  // any of its samples is).
  const std::uint64_t before = samples_;
  std::size_t i = 0;
  while (i < block.filled.size()) {
    if (block.filled[i] == 0) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < block.filled.size() && block.filled[j] != 0) ++j;
    AddLost({(before + i) / channels_, (before + j + channels_ - 1) / channels_});
    i = j;
  }
  samples_ += block.samples.size();
  base_.Look(seconds - firstLook_, samples_);
  if (!block.samples.empty()) {
    looks_.push_back({seconds, framesEnd});
    if (looks_.size() > kMaxLooks) looks_.pop_front();
  }
}

void RingTimeline::Missing(FrameSpan span) {
  // The frames of the gap are not samples of the ring: the next look's
  // samples start after them.
  samples_ += (span.end - span.first) * channels_;
  AddLost(span);
}

void RingTimeline::AddLost(FrameSpan span) {
  if (span.end <= span.first) return;
  if (!lost_.empty() && lost_.back().end >= span.first) {
    lost_.back().end = std::max(lost_.back().end, span.end);
    return;
  }
  lost_.push_back(span);
}

std::vector<FrameSpan> RingTimeline::LostIn(std::uint64_t first, std::uint64_t end) const {
  std::vector<FrameSpan> spans;
  for (const FrameSpan& s : lost_) {
    if (s.end <= first || s.first >= end) continue;
    spans.push_back({std::max(s.first, first), std::min(s.end, end)});
  }
  return spans;
}

double RingTimeline::FrameRate() const { return base_.FrameRate(); }

double RingTimeline::ArrivalOf(std::uint64_t frame) const {
  // The first look whose frames reach past `frame` saw it.
  const auto it = std::upper_bound(looks_.begin(), looks_.end(), frame,
                                   [](std::uint64_t f, const Look& look) { return f < look.framesEnd; });
  return it == looks_.end() ? 0.0 : it->seconds;
}

void RingTimeline::ForgetBefore(std::uint64_t first) {
  while (!lost_.empty() && lost_.front().end <= first) lost_.pop_front();
  while (looks_.size() > 1 && looks_[1].framesEnd <= first) looks_.pop_front();
}

}  // namespace vornctl::view
