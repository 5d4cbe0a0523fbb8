// The frames of one device of a recording, taken but not yet written. The
// ring holds the samples in the order they arrived, without channel meaning:
// with C channels enabled, sample i of the run belongs to the (i mod C)-th
// enabled channel in ascending order, and C samples make a frame (a partial
// frame at the end is dropped). A frame is marked lost when any of its
// samples is one the library filled for a lost packet.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "ring_reader.h"
#include "sample_sink.h"

namespace vornctl {

// Cuts the stream of samples into frames with their lost marks, and holds
// the frames not yet written with the gaps among them. Knows where its frames
// lie in the reader's samples, for their times.
class FrameBuffer {
 public:
  explicit FrameBuffer(std::size_t width) : width_(width == 0 ? 1 : width) {}

  // Drops the next `count` samples: an attached run's first frame starts
  // at its channel 0.
  void Skip(std::size_t count) {
    skip_ = count;
    skipped_ = count;
  }
  void Add(const SampleBlock& block, int device);
  // Whole frames held.
  std::size_t frames() const { return lost_.size(); }
  // Forgets the frames beyond the first `count` (and a partial one).
  void KeepAtMost(std::size_t count);
  std::size_t heldSamples() const { return samples_.size(); }
  std::size_t width() const { return width_; }
  const std::int16_t* samples() const { return samples_.data(); }
  const std::uint8_t* lost() const { return lost_.data(); }
  // The reader's index of the first sample of held frame `f`.
  std::uint64_t SampleOf(std::size_t f) const { return skipped_ + (dropped_ + f) * width_; }
  // The device's frame that reader sample `sample` begins or lies in.
  std::uint64_t FrameOf(std::uint64_t sample) const { return sample > skipped_ ? (sample - skipped_) / width_ : 0; }
  // Forgets the first `count` whole frames.
  void Drop(std::size_t count);
  // The gaps before frame `end` (of the file), taken out.
  std::vector<GapRecord> TakeGaps(std::uint64_t end);

 private:
  std::size_t width_;
  std::vector<std::int16_t> samples_;  // whole frames, then a partial one
  std::vector<std::uint8_t> lost_;     // one per whole frame
  std::vector<GapRecord> gaps_;        // not yet written
  bool partLost_ = false;
  std::size_t skip_ = 0;
  std::uint64_t skipped_ = 0;  // samples skipped at the start
  std::uint64_t dropped_ = 0;  // frames written and forgotten
};

}  // namespace vornctl
