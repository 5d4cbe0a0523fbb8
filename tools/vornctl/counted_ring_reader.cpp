/*
 * Copies new samples out of a circular buffer that another party writes, cuts them into packets
 * and keeps the loss count. Take carries the main path: it checks for an overrun, copies up to the
 * write position and passes each full packet through HandOutPackets into the caller's block.
 * Resume sets the starting point in a ring already in use, and Settle ends the stream by flushing
 * the remainder.
 */
#include "counted_ring_reader.h"

#include <algorithm>
#include <atomic>
#include <stdexcept>

namespace vornctl::counted {

RingReader::RingReader(const std::int16_t* ring, std::uint32_t length, std::uint32_t samplesPerPacket)
    : ring_(ring), length_(length), perPacket_(samplesPerPacket == 0 ? 1 : samplesPerPacket) {
  partial_.reserve(perPacket_);
}

// Adding length_ before subtracting keeps the unsigned difference from wrapping: with length 1000,
// read position 900 and write position 100, it gives 200 samples, or 0.2. Equal positions count as
// empty.
double RingReader::Backlog(std::uint32_t writePos) const {
  if (length_ == 0) return 0;
  return static_cast<double>((writePos % length_ + length_ - readPos_) % length_) / length_;
}

void RingReader::Take(std::uint32_t writePos, std::uint64_t counter, SampleBlock& into) {
  if (length_ == 0) return;
  writePos %= length_;
  // The writer advances one packet of samples per counter step (zeros for a
  // lost one): a whole ring since the last look means it lapped the reader.
  if (counter > counter_ && (counter - counter_) * perPacket_ >= length_) {
    throw std::runtime_error(
        "the input ring overran: the device wrote more than the ring holds (" + std::to_string(length_) +
        " samples) between two looks, so samples were overwritten before they could be saved; the recording "
        "ends here (a slow disk or a stalled vornctl; a larger --ring-samples gives more slack)");
  }
  confirmed_ = counter_;
  counter_ = counter;
  // The positions are published after the samples they cover.
  std::atomic_thread_fence(std::memory_order_acquire);
  auto append = [&](std::uint32_t from, std::uint32_t to) {
    partial_.insert(partial_.end(), ring_ + from, ring_ + to);
    taken_ += to - from;
    HandOutPackets(into);
  };
  // In steps of at most a packet, so the unfinished packet stays small.
  while (readPos_ != writePos) {
    const std::uint32_t end = writePos < readPos_ ? length_ : writePos;
    const std::uint32_t room = perPacket_ - static_cast<std::uint32_t>(partial_.size());
    const std::uint32_t to = std::min(end, readPos_ + room);
    append(readPos_, to);
    readPos_ = to == length_ ? 0 : to;
  }
}

void RingReader::HandOutPackets(SampleBlock& into) {
  if (partial_.size() < perPacket_) return;
  const bool zeros = std::all_of(partial_.begin(), partial_.end(), [](std::int16_t s) { return s == 0; });
  if (zeros) ++zeroPackets_;
  into.samples.insert(into.samples.end(), partial_.begin(), partial_.end());
  into.filled.insert(into.filled.end(), partial_.size(), zeros ? 1 : 0);
  partial_.clear();
}

void RingReader::Resume(std::uint32_t writePos, std::uint64_t counter) {
  readPos_ = length_ == 0 ? 0 : writePos % length_;
  counter_ = confirmed_ = counterBase_ = counter;
}

void RingReader::Settle(SampleBlock& into) {
  confirmed_ = counter_;
  into.samples.insert(into.samples.end(), partial_.begin(), partial_.end());
  into.filled.insert(into.filled.end(), partial_.size(), 0);
  partial_.clear();
}

// With base 100, confirmed 110, eight packets stored and one of them zeros, the result is 1 + 2 =
// 3. The comparison prevents unsigned wrap when stored packets run ahead of the confirmed counter.
std::uint64_t RingReader::lost() const {
  const std::uint64_t stored = taken_ / perPacket_;
  const std::uint64_t counted = confirmed_ - counterBase_;
  return zeroPackets_ + (counted > stored ? counted - stored : 0);
}

}  // namespace vornctl::counted
