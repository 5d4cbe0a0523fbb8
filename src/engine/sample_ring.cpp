/*
 * Turns record values and packet counters into bounded ring accesses for the receive and output
 * threads. The copy loops trust their arguments: the length must be nonzero and the position below
 * it, so callers pass the length through UsableRingLength first and then the position through
 * UsablePosition. Nothing here locks or publishes; the new position is only returned, for the
 * caller to store.
 */
#include "engine/sample_ring.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace vorn::engine {

namespace {

constexpr std::uint64_t kUncheckedPackets = 16;
constexpr std::uint64_t kLargestFilledGap = 200;

}  // namespace

std::uint32_t UsableRingLength(std::uint32_t length) {
  return length == 0 || length > kRingCapacity ? kRingCapacity : length;
}

std::uint32_t UsablePosition(std::uint32_t position, std::uint32_t length) { return position < length ? position : 0; }

std::uint32_t UsableSamplesPerPacket(std::uint32_t samples) {
  return std::clamp<std::uint32_t>(samples, 1, kSamplesPerPacketMax);
}

std::uint32_t WriteToRing(std::uint16_t* ring, std::uint32_t length, std::uint32_t position,
                          const std::uint16_t* samples, std::uint32_t count) {
  // With length 10, position 8 and count 5, the pieces are 2 and 3 and the result is 3; a piece
  // ending exactly at the length gives 0.
  while (count > 0) {
    const std::uint32_t piece = std::min(count, length - position);
    std::memcpy(ring + position, samples, piece * sizeof *samples);
    samples += piece;
    count -= piece;
    position = (position + piece) % length;
  }
  return position;
}

std::uint32_t WriteWireSamplesToRing(std::uint16_t* ring, std::uint32_t length, std::uint32_t position,
                                     const std::uint8_t* samples, std::uint32_t count) {
  static_assert(std::endian::native == std::endian::little, "the ring holds the wire's samples as they are");
  while (count > 0) {
    const std::uint32_t piece = std::min(count, length - position);
    std::memcpy(ring + position, samples, piece * sizeof *ring);
    samples += piece * sizeof *ring;
    count -= piece;
    position = (position + piece) % length;
  }
  return position;
}

std::uint32_t ZeroRing(std::uint16_t* ring, std::uint32_t length, std::uint32_t position, std::uint32_t count) {
  while (count > 0) {
    const std::uint32_t piece = std::min(count, length - position);
    std::memset(ring + position, 0, piece * sizeof *ring);
    count -= piece;
    position = (position + piece) % length;
  }
  return position;
}

std::uint32_t ReadFromRing(const std::uint16_t* ring, std::uint32_t length, std::uint32_t position, std::uint16_t* out,
                           std::uint32_t count) {
  while (count > 0) {
    const std::uint32_t piece = std::min(count, length - position);
    std::memcpy(out, ring + position, piece * sizeof *out);
    out += piece;
    count -= piece;
    position = (position + piece) % length;
  }
  return position;
}

CounterVerdict PacketCounter::Take(std::uint64_t counter, std::uint32_t samplesPerPacket, std::uint32_t ringLength) {
  expected_ += 1;
  // A repeated counter lands here too: after 50, E becomes 51, a second 50 is below it, and the
  // packet is stored again with E back at 50.
  if (counter < expected_) {
    expected_ = counter;  // the device restarted its count
    return {true, 0};
  }
  // E is not moved to the counter here, so a lead gained in the first 16 packets shows up as a gap
  // at the 17th.
  if (counter == expected_ || expected_ <= kUncheckedPackets) return {true, 0};
  if (counter > expected_ + kLargestFilledGap) {
    const std::uint64_t skipped = counter - expected_;
    expected_ = counter;
    return {false, 0, skipped};
  }
  // The gap is at most 200, so the low halves give it exactly even across a 32-bit carry.
  const std::uint32_t lost = static_cast<std::uint32_t>(counter) - static_cast<std::uint32_t>(expected_);
  expected_ = counter;
  // Whole laps are taken out: 3 lost packets of 100 samples in a ring of 250 give 50 zeros, ending
  // at the same position as 300.
  return {true, static_cast<std::uint32_t>((std::uint64_t{lost} * samplesPerPacket) % ringLength), lost};
}

}  // namespace vorn::engine
