/*
 * Keeps three queues in frame order, of lost spans, packet arrivals and stream clocks, and answers
 * the view's questions from them. The writers keep the order by merging, ignoring or replacing
 * entries at the back, and the lookups depend on it. ForgetBefore trims the front as the store
 * lets go of old frames.
 */
#include "stream_timeline.h"

#include <algorithm>

namespace vornctl::view {

namespace {
// Arrivals kept: about a minute at 532 packets/s.
constexpr std::size_t kMaxArrivals = 40000;
// Clocks kept: one per stream (a run, or a run after a drop).
constexpr std::size_t kMaxClocks = 64;
}  // namespace

// Spans are expected in rising order; one that touches or overlaps the last is merged, so [10, 12)
// and [12, 15) become [10, 15).
void StreamTimeline::Lost(FrameSpan span) {
  if (span.end <= span.first) return;
  if (!lost_.empty() && lost_.back().end >= span.first) {
    lost_.back().end = std::max(lost_.back().end, span.end);
    return;
  }
  lost_.push_back(span);
}

void StreamTimeline::Arrived(double utcSeconds, std::uint64_t framesEnd) {
  // Keeps framesEnd strictly rising, as the binary search in ArrivalOf needs; frames already
  // covered keep their first arrival time.
  if (!arrivals_.empty() && arrivals_.back().framesEnd >= framesEnd) return;
  arrivals_.push_back({utcSeconds, framesEnd});
  if (arrivals_.size() > kMaxArrivals) arrivals_.pop_front();
}

void StreamTimeline::SetClock(const FrameClock& clock) {
  // Written as a negation so that NaN is refused as well as zero; HostNsOf divides by this rate.
  if (!(clock.framesPerSecond > 0)) return;
  while (!clocks_.empty() && clocks_.back().firstFrame >= clock.firstFrame) clocks_.pop_back();
  clocks_.push_back(clock);
  if (clocks_.size() > kMaxClocks) clocks_.pop_front();
}

std::vector<FrameSpan> StreamTimeline::LostIn(std::uint64_t first, std::uint64_t end) const {
  std::vector<FrameSpan> spans;
  for (const FrameSpan& s : lost_) {
    if (s.end <= first || s.first >= end) continue;
    spans.push_back({std::max(s.first, first), std::min(s.end, end)});
  }
  return spans;
}

double StreamTimeline::ArrivalOf(std::uint64_t frame) const {
  // The first arrival whose frames reach past `frame` brought it.
  const auto it = std::upper_bound(arrivals_.begin(), arrivals_.end(), frame,
                                   [](std::uint64_t f, const Arrival& a) { return f < a.framesEnd; });
  // Zero also stands for a frame that has not arrived yet.
  return it == arrivals_.end() ? 0.0 : it->seconds;
}

std::optional<double> StreamTimeline::HostNsOf(double frame) const {
  for (auto it = clocks_.rbegin(); it != clocks_.rend(); ++it) {
    // Newest first, the clock that starts at or before the frame wins; the oldest one also serves
    // frames before its start, by extrapolation.
    if (static_cast<double>(it->firstFrame) > frame && std::next(it) != clocks_.rend()) continue;
    return it->anchorNs + (frame - it->anchorFrame) / it->framesPerSecond * 1e9;
  }
  return std::nullopt;
}

std::optional<double> StreamTimeline::FrameAtNs(double ns) const {
  for (auto it = clocks_.rbegin(); it != clocks_.rend(); ++it) {
    const double frame = it->anchorFrame + (ns - it->anchorNs) / 1e9 * it->framesPerSecond;
    // A time whose frame falls before this clock's first belongs to an earlier stream, so the
    // search goes on to the older clock.
    if (frame >= static_cast<double>(it->firstFrame) || std::next(it) == clocks_.rend()) return frame;
  }
  return std::nullopt;
}

void StreamTimeline::ForgetBefore(std::uint64_t first) {
  while (!lost_.empty() && lost_.front().end <= first) lost_.pop_front();
  while (arrivals_.size() > 1 && arrivals_[1].framesEnd <= first) arrivals_.pop_front();
  while (clocks_.size() > 1 && clocks_[1].firstFrame <= first) clocks_.pop_front();
}

std::vector<FrameSpan> FilledSpans(const std::vector<std::uint8_t>& filled, std::uint64_t firstSample,
                                   std::size_t channels) {
  const std::size_t width = channels == 0 ? 1 : channels;
  std::vector<FrameSpan> spans;
  std::size_t i = 0;
  while (i < filled.size()) {
    if (filled[i] == 0) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < filled.size() && filled[j] != 0) ++j;
    // Start rounds down and end rounds up: with 4 channels, firstSample 6 and flags 1 and 2 set,
    // samples 7 and 8 give (7 / 4, 12 / 4), frames [1, 3).
    spans.push_back({(firstSample + i) / width, (firstSample + j + width - 1) / width});
    i = j;
  }
  return spans;
}

}  // namespace vornctl::view
