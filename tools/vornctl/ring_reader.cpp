#include "ring_reader.h"

#include <algorithm>
#include <atomic>
#include <stdexcept>

namespace vornctl {

RingReader::RingReader(const std::int16_t* ring, std::uint32_t length, std::uint32_t samplesPerPacket)
    : ring_(ring), length_(length), perPacket_(samplesPerPacket == 0 ? 1 : samplesPerPacket) {}

double RingReader::Backlog(std::uint32_t writePos) const {
  if (length_ == 0) return 0;
  return static_cast<double>((writePos % length_ + length_ - readPos_) % length_) / length_;
}

void RingReader::Take(std::uint32_t writePos, std::uint64_t counter) {
  if (length_ == 0) return;
  writePos %= length_;
  // The writer advances one packet of samples per counter step (zeros for a
  // lost one): a whole ring since the last look means it lapped the reader.
  if (counter > counter_ && (counter - counter_) * perPacket_ >= length_) {
    throw std::runtime_error("the input ring overran: the device wrote more than the ring holds between two looks");
  }
  confirmed_ = counter_;
  counter_ = counter;
  // The positions are published after the samples they cover.
  std::atomic_thread_fence(std::memory_order_acquire);
  if (writePos < readPos_) {
    samples_.insert(samples_.end(), ring_ + readPos_, ring_ + length_);
    readPos_ = 0;
  }
  samples_.insert(samples_.end(), ring_ + readPos_, ring_ + writePos);
  readPos_ = writePos;
  for (; scanned_ + perPacket_ <= samples_.size(); scanned_ += perPacket_) {
    const auto first = samples_.begin() + static_cast<std::ptrdiff_t>(scanned_);
    if (std::all_of(first, first + perPacket_, [](std::int16_t s) { return s == 0; })) ++zeroPackets_;
  }
}

std::uint64_t RingReader::lost() const {
  const std::uint64_t stored = samples_.size() / perPacket_;
  return zeroPackets_ + (confirmed_ > stored ? confirmed_ - stored : 0);
}

}  // namespace vornctl
