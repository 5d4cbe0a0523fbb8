// The sample rings: writes into the input ring and reads from the output
// ring, both wrapping at the ring length, and the receive side's rule for the
// packet counter (stored, gap filled with zeros, or dropped).
#pragma once

#include <cstdint>

#include "protocol/link_packet.h"
#include "record/device_data.h"

namespace vorn::engine {

inline constexpr std::uint32_t kRingCapacity = kRingSamples;  // samples in a ring's mapping

// A ring length as the threads use it: a length the mapping cannot hold
// (0, or beyond it) is taken as the whole mapping, so a write never leaves it.
std::uint32_t UsableRingLength(std::uint32_t length);
// A position inside the ring: one at or beyond the length starts over at 0.
std::uint32_t UsablePosition(std::uint32_t position, std::uint32_t length);
// Samples per packet as the threads use them: 1..kSamplesPerPacketMax.
std::uint32_t UsableSamplesPerPacket(std::uint32_t samples);

// Copies `count` samples to the ring from `position` on, wrapping; answers
// the position after them.
std::uint32_t WriteToRing(std::uint16_t* ring, std::uint32_t length, std::uint32_t position,
                          const std::uint16_t* samples, std::uint32_t count);

// As WriteToRing, from the little-endian samples of a packet as they came
// off the wire (both targets are little-endian: one copy, no conversion).
std::uint32_t WriteWireSamplesToRing(std::uint16_t* ring, std::uint32_t length, std::uint32_t position,
                                     const std::uint8_t* samples, std::uint32_t count);

// Writes `count` zero samples from `position` on, wrapping; answers the
// position after them.
std::uint32_t ZeroRing(std::uint16_t* ring, std::uint32_t length, std::uint32_t position, std::uint32_t count);

// Copies `count` samples from the ring at `position` on, wrapping; answers
// the position after them.
std::uint32_t ReadFromRing(const std::uint16_t* ring, std::uint32_t length, std::uint32_t position, std::uint16_t* out,
                           std::uint32_t count);

// What the receive side does with a SamplePacket, from its counter.
struct CounterVerdict {
  bool store;              // false: drop the packet (and the rest of its read)
  std::uint32_t zeros;     // zero samples to write before the packet's samples
  std::uint64_t lost = 0;  // packets the counter jumped over: filled (store) or skipped
};

// The expected packet counter E of a run: 0 while idle, one more for every
// SamplePacket read. Gaps of up to 200 packets are filled with zeros; a
// larger jump is dropped and E follows the device; the first 16 packets of a
// run are never checked.
class PacketCounter {
 public:
  CounterVerdict Take(std::uint64_t counter, std::uint32_t samplesPerPacket, std::uint32_t ringLength);
  void Reset() { expected_ = 0; }
  std::uint64_t expected() const { return expected_; }

 private:
  std::uint64_t expected_ = 0;
};

}  // namespace vorn::engine
