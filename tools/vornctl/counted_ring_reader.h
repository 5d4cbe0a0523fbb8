// Follows an input ring by the record alone, for the live view and the rig's
// publisher (which take lost marks and times from the journal where they can
// read it; vornctl acquire follows the journal, ring_reader.h): hands out
// what the writer published since the last look, marks the samples of
// packets the library filled with zeros for lost ones, and counts the
// packets lost on the way. Knows nothing of the library: it works on the
// ring's memory and the two values GetData hands out (the write position
// and the packet counter). It keeps nothing but an unfinished packet, so
// its memory stays the same however long the run.
#pragma once

#include <cstdint>
#include <vector>

namespace vornctl::counted {

// Samples taken in one look, in arrival order, each with a flag: 1 when it
// belongs to a packet the library filled with zeros for a lost one.
struct SampleBlock {
  std::vector<std::int16_t> samples;
  std::vector<std::uint8_t> filled;

  void clear() {
    samples.clear();
    filled.clear();
  }
};

// A lost packet shows as a whole packet of zero samples (the library fills
// the gap when the counter jumps) or as a counter ahead of the packets
// stored (a jump too large to fill); a device whose input reads exactly 0
// for a whole packet would be taken for a filled one: the ring carries no
// other mark.
class RingReader {
 public:
  RingReader(const std::int16_t* ring, std::uint32_t length, std::uint32_t samplesPerPacket);

  // The share of the ring written but not yet taken, 0..1.
  double Backlog(std::uint32_t writePos) const;
  // Appends the whole packets published up to `writePos` to `into`;
  // `counter` is the record's packet counter. Throws std::runtime_error,
  // taking nothing, when the writer has gone a whole ring past the reader.
  void Take(std::uint32_t writePos, std::uint64_t counter, SampleBlock& into);

  // Follows a ring another process's run is already writing: from the
  // published `writePos` on, with the packets counted from `counter`.
  void Resume(std::uint32_t writePos, std::uint64_t counter);

  // The writer has stopped: the last counter taken is final, and an
  // unfinished packet (none while the library publishes whole packets) is
  // handed out as it is.
  void Settle(SampleBlock& into);

  // The samples taken so far, whole packets handed out or held.
  std::uint64_t taken() const { return taken_; }
  // The packets lost so far.
  std::uint64_t lost() const;

 private:
  void HandOutPackets(SampleBlock& into);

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
  std::uint64_t counterBase_ = 0;  // the counter where the reader began
  std::uint64_t taken_ = 0;
  std::vector<std::int16_t> partial_;  // the start of a packet not yet whole
};

}  // namespace vornctl::counted
