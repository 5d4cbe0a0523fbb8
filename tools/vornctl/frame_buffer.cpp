/*
 * Cuts sample blocks into frames with lost marks and hands out gaps by frame number. Samples left
 * over from one block wait for the next to complete their frame.
 */
#include "frame_buffer.h"

#include <utility>

namespace vornctl {

void FrameBuffer::Add(const SampleBlock& block, int device) {
  for (const Gap& gap : block.gaps) {
    GapRecord record;
    record.device = device;
    // Rounds up to the next frame start: with width 4 and 2 skipped, sample 11 gives (9 + 3) / 4 =
    // 3.
    record.frame = gap.sample > skipped_ ? (gap.sample - skipped_ + width_ - 1) / width_ : 0;
    record.lostPackets = gap.lostPackets;
    record.lostSamples = gap.lostSamples;
    record.seconds = gap.seconds();
    record.fromNs = gap.fromNs;
    record.toNs = gap.toNs;
    record.cause = gap.cause;
    gaps_.push_back(record);
  }
  std::size_t i = 0;
  for (; i < block.samples.size() && skip_ > 0; ++i) --skip_;
  for (; i < block.samples.size(); ++i) {
    samples_.push_back(block.samples[i]);
    partLost_ = partLost_ || block.filled[i] != 0;
    if (samples_.size() % width_ == 0) {
      lost_.push_back(partLost_ ? 1 : 0);
      partLost_ = false;
    }
  }
}

void FrameBuffer::KeepAtMost(std::size_t count) {
  if (count >= frames()) return;
  // The partial frame goes too, hence the reset of its mark below.
  samples_.resize(count * width_);
  lost_.resize(count);
  partLost_ = false;
}

// `count` must not exceed frames(); dropped_ keeps SampleOf right afterwards.
void FrameBuffer::Drop(std::size_t count) {
  samples_.erase(samples_.begin(), samples_.begin() + static_cast<std::ptrdiff_t>(count * width_));
  lost_.erase(lost_.begin(), lost_.begin() + static_cast<std::ptrdiff_t>(count));
  dropped_ += count;
}

std::vector<GapRecord> FrameBuffer::TakeGaps(std::uint64_t end) {
  std::vector<GapRecord> before;
  std::vector<GapRecord> rest;
  // A gap at `end` itself stays for later.
  for (GapRecord& gap : gaps_) (gap.frame < end ? before : rest).push_back(std::move(gap));
  gaps_ = std::move(rest);
  return before;
}

}  // namespace vornctl
