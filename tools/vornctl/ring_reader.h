// Follows an input ring as the library's receive thread writes it: copies
// what the writer published since the last look, and counts the packets
// lost on the way. Knows nothing of the library: it works on the ring's
// memory and the two values GetData hands out (the write position and the
// packet counter).
#pragma once

#include <cstdint>
#include <vector>

namespace vornctl {

// A lost packet shows as a whole packet of zero samples (the library fills
// the gap when the counter jumps) or as a counter ahead of the packets
// stored (a jump too large to fill); a device whose input reads exactly 0
// for a whole packet would count too.
class RingReader {
 public:
  RingReader(const std::int16_t* ring, std::uint32_t length, std::uint32_t samplesPerPacket);

  // The share of the ring written but not yet taken, 0..1.
  double Backlog(std::uint32_t writePos) const;
  // Takes the samples up to `writePos`; `counter` is the record's packet
  // counter. Throws std::runtime_error when the writer has gone round the
  // ring past the reader.
  void Take(std::uint32_t writePos, std::uint64_t counter);

  // The writer has stopped: the last counter taken is final.
  void Settle() { confirmed_ = counter_; }

  std::vector<std::int16_t>& samples() { return samples_; }
  // The packets lost so far.
  std::uint64_t lost() const;

 private:
  const std::int16_t* ring_;
  std::uint32_t length_;
  std::uint32_t perPacket_;
  std::uint32_t readPos_ = 0;
  std::uint64_t counter_ = 0;
  // The counter of the look before: GetData's copy of a record the writer
  // is changing may show the counter of samples whose position it does not
  // show yet, but by the next look they are in.
  std::uint64_t confirmed_ = 0;
  std::uint64_t zeroPackets_ = 0;
  std::size_t scanned_ = 0;  // samples already looked at for zero packets
  std::vector<std::int16_t> samples_;
};

}  // namespace vornctl
