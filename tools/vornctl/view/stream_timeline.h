// Where a device's stream lost frames, when its frames arrived and its
// clock: what the view shades, what it times its columns by and how it lays
// several devices on one time axis. Whoever follows the stream (a local
// device's ring and journal, journal_feed.h; a rig's blocks, block_feed.h)
// tells the timeline these facts in the view's frames; the view asks only
// this.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <vector>

namespace vornctl::view {

// Frames [first, end) of a device's stream, counted from the view's start.
struct FrameSpan {
  std::uint64_t first = 0;
  std::uint64_t end = 0;
};

// The stream's clock from frame `firstFrame` on (up to the next clock's
// first frame): frame f lies at anchorNs + (f - anchorFrame) / framesPerSecond
// seconds on the view's host clock (the monotonic clock of the host the view
// runs on).
struct FrameClock {
  std::uint64_t firstFrame = 0;
  double anchorFrame = 0;
  double anchorNs = 0;
  double framesPerSecond = 0;
};

class StreamTimeline {
 public:
  // Frames [first, end) are lost (zeros, or a gap the stream jumped).
  void Lost(FrameSpan span);
  // The frames up to `framesEnd` had arrived by `utcSeconds`.
  void Arrived(double utcSeconds, std::uint64_t framesEnd);
  // The clock from `clock.firstFrame` on; a clock of the same first frame
  // replaces the one before (a later fit of the same stream).
  void SetClock(const FrameClock& clock);

  // The lost spans that meet [first, end), in order.
  std::vector<FrameSpan> LostIn(std::uint64_t first, std::uint64_t end) const;
  // Frames per second per channel, of the newest clock; 0 until it is known.
  double FrameRate() const { return clocks_.empty() ? 0.0 : clocks_.back().framesPerSecond; }
  // UTC seconds at which `frame` had arrived; 0 when it is no longer known.
  double ArrivalOf(std::uint64_t frame) const;
  // Host time (ns) of `frame` on its stream's clock; nothing without one.
  std::optional<double> HostNsOf(double frame) const;
  // The frame at host time `ns`, on the clock of the stream that holds it
  // (between two streams: the later one's); nothing without a clock.
  std::optional<double> FrameAtNs(double ns) const;
  // Forgets what lies before frame `first` (the store no longer holds it).
  void ForgetBefore(std::uint64_t first);

 private:
  std::deque<FrameSpan> lost_;
  struct Arrival {
    double seconds;
    std::uint64_t framesEnd;
  };
  std::deque<Arrival> arrivals_;
  std::deque<FrameClock> clocks_;
};

// The lost spans of the samples of one block of `channels` interleaved
// channels whose first sample is sample `firstSample` of the view: a span
// per run of `filled` flags (a frame is lost when any of its samples is).
std::vector<FrameSpan> FilledSpans(const std::vector<std::uint8_t>& filled, std::uint64_t firstSample,
                                   std::size_t channels);

}  // namespace vornctl::view
