// A rig's device stream into the view: the blocks of its .data subject
// (tools/rig/block_message.h) appended to the device's frames, their lost
// ranges as lost spans, their arrival times and the stream clock they carry
// told to its timeline. A block that does not follow the one before (one
// the view did not get, a new run) comes after a gap: of the samples missing
// within a run, or as long as the time between two runs by their clocks.
#pragma once

#include <cstdint>
#include <string>

#include "block_message.h"
#include "stream_timeline.h"
#include "trace_store.h"

namespace vornctl::view {

class BlockFeed {
 public:
  // `channels` a frame. `hostOffsetNs` maps the publishing host's
  // monotonic clock onto the view host's (added); `wallMinusMonotonicNs`
  // its wall clock from its monotonic one (for the arrivals, in UTC).
  BlockFeed(std::size_t channels, double hostOffsetNs, double wallMinusMonotonicNs);

  void Take(const vorn::rig::Block& block, TraceStore& store, StreamTimeline& timeline);

  std::uint64_t lostSamples() const { return lostSamples_; }
  // The cause of the last lost range seen ("" none yet).
  const std::string& lastCause() const { return lastCause_; }

 private:
  void StartRun(const vorn::rig::Block& block, TraceStore& store, StreamTimeline& timeline);
  void Gap(std::uint64_t frames, TraceStore& store, StreamTimeline& timeline);
  // The view's sample index of the run's sample `sample`.
  double ViewSample(std::uint64_t sample) const { return static_cast<double>(runBase_) + static_cast<double>(sample); }

  std::size_t channels_;
  double hostOffsetNs_;
  double wallMinusMonotonicNs_;
  bool any_ = false;
  std::uint64_t runId_ = 0;
  std::int64_t runBase_ = 0;         // the view's sample index minus the run's
  std::uint64_t runFirstFrame_ = 0;  // the view's first frame of the run
  std::uint64_t nextSample_ = 0;     // the run's sample the next block should begin with
  vorn::rig::StreamClock clock_;     // the newest clock of the run
  std::uint64_t lostSamples_ = 0;
  std::string lastCause_;
};

}  // namespace vornctl::view
