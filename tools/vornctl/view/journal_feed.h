// A local device's stream into the view: the entries of its acquisition
// journal go through vornctl's ring reader (ring_reader.h, as `acquire`
// reads a ring), which copies exactly the samples each entry placed in the
// ring; the feed appends them to the device's frames and tells its timeline
// the lost spans (the packets the library filled with zeros, and a gap of
// frames where the stream jumped or ended and began again), the arrival time
// of each packet and the stream's fitted clock.
#pragma once

#include <vorn/vorn.h>

#include <cstdint>
#include <deque>
#include <string>

#include "../ring_reader.h"
#include "stream_timeline.h"
#include "trace_store.h"

namespace vornctl::view {

class JournalFeed {
 public:
  // `reader` follows the ring as Buffer mapped it (the device stream's own,
  // which outlives the feed); `channels` enabled channels a frame.
  JournalFeed(RingReader& reader, std::size_t channels);

  // Takes `count` entries (in order, the ones after the last taken) into
  // `store` and `timeline`. Throws std::runtime_error, taking nothing, when
  // the ring overran.
  void Take(const VornJournalEntry* entries, std::size_t count, TraceStore& store, StreamTimeline& timeline);

  // The packets lost so far (filled with zeros or skipped).
  std::uint64_t lost() const { return reader_.lost(); }
  // Why the last lost span was lost ("" none yet).
  const std::string& lastCause() const { return lastCause_; }

 private:
  void Append(std::size_t from, std::size_t count, TraceStore& store, StreamTimeline& timeline);
  void AppendGap(const Gap& gap, TraceStore& store, StreamTimeline& timeline);
  // The view's frame of the reader's sample `sample` (frames of gaps count).
  double FrameOf(std::uint64_t sample, bool afterGapAt) const;
  void Arrivals(const VornJournalEntry* entries, std::size_t count, StreamTimeline& timeline);
  void UpdateClock(StreamTimeline& timeline);

  RingReader& reader_;
  SampleBlock block_;
  std::size_t channels_;
  bool started_ = false;
  std::uint64_t entrySamples_ = 0;  // the reader's samples of the entries accounted for
  std::string lastCause_;
  std::uint64_t blockFirst_ = 0;  // the reader's index of the look's first sample
  // From reader sample `sample` on, the view's sample index is the
  // reader's plus `inserted` (the frames put in for gaps).
  struct Shift {
    std::uint64_t sample;
    std::int64_t inserted;
  };
  std::deque<Shift> shifts_{{0, 0}};
};

}  // namespace vornctl::view
