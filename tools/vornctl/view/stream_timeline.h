// Where a device's stream lost packets and when its frames arrived: what the
// view shades and what it times its columns by. The view asks only this
// interface; RingTimeline answers it from what the ring and the record give
// (the packets the library filled with zeros, the packet counter, the host
// time of each look at the ring), so another source of the same facts can
// take its place without the view changing.
#pragma once

#include <cstdint>
#include <deque>
#include <vector>

#include "../counted_ring_reader.h"
#include "../time_base.h"

namespace vornctl::view {

// Frames [first, end) of a device's stream, counted from the view's start.
struct FrameSpan {
  std::uint64_t first = 0;
  std::uint64_t end = 0;
};

class StreamTimeline {
 public:
  virtual ~StreamTimeline() = default;

  // One look at the ring at host time `seconds` (wall clock, for the page)
  // took `block`; the view's frames then end at `framesEnd`.
  virtual void Took(double seconds, const counted::SampleBlock& block, std::uint64_t framesEnd) = 0;
  // Frames [first, end) are missing from the stream as a whole (the link
  // was down): they are held as lost.
  virtual void Missing(FrameSpan span) = 0;
  // The device started a new run of acquisition whose first frame is
  // `firstFrame` of the view (the first run starts at 0).
  virtual void RunStarted(std::uint64_t firstFrame) = 0;
  // The lost spans that meet [first, end), in order.
  virtual std::vector<FrameSpan> LostIn(std::uint64_t first, std::uint64_t end) const = 0;
  // Frames per second per channel; 0 until it is known.
  virtual double FrameRate() const = 0;
  // Host time (seconds since 1970) at which frame `frame` was seen in the
  // ring; 0 when it is no longer known.
  virtual double ArrivalOf(std::uint64_t frame) const = 0;
  // Forget what lies before frame `first` (the store no longer holds it).
  virtual void ForgetBefore(std::uint64_t first) = 0;
};

// The timeline read from the ring alone: a lost span per run of frames the
// library filled with zeros, the rate fitted to the looks' times.
class RingTimeline : public StreamTimeline {
 public:
  explicit RingTimeline(std::size_t channels);

  void Took(double seconds, const counted::SampleBlock& block, std::uint64_t framesEnd) override;
  void Missing(FrameSpan span) override;
  void RunStarted(std::uint64_t) override {}
  std::vector<FrameSpan> LostIn(std::uint64_t first, std::uint64_t end) const override;
  double FrameRate() const override;
  double ArrivalOf(std::uint64_t frame) const override;
  void ForgetBefore(std::uint64_t first) override;

 private:
  void AddLost(FrameSpan span);

  std::size_t channels_;
  TimeBase base_;
  double firstLook_ = -1;
  std::uint64_t samples_ = 0;
  std::deque<FrameSpan> lost_;
  struct Look {
    double seconds;
    std::uint64_t framesEnd;
  };
  std::deque<Look> looks_;
};

}  // namespace vornctl::view
