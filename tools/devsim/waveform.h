// The waveform the simulated device streams, and its packet counter rule,
// in one header that tests, benchmarks and tools include to check a stream
// sample by sample.
//
// Sample k (0..251) of the SamplePacket whose 64-bit counter is c, from a
// device whose waveform offset is o (0 unless its profile gives another):
//
//     sample(c, k) = ((c * 252 + k) * 7 + o) mod 65536
//
// The offset tells devices apart: with several devices on one host, each
// stream carries its own device's values.
//
// The same value for the same (c, k) on every run, every device and every
// connection: a test needs nothing but the counter in the packet to know all
// 252 samples in it. The global index c * 252 + k runs on without a break
// from one packet to the next, so consecutive samples of a stream without
// lost packets differ by 7 (mod 65536). Seven is odd, so every 16-bit value
// occurs once per 65536 samples. Words w0 and w1 are never both 0 (w1 is w0
// + 7), so no SamplePacket can be taken for an acknowledgement.
//
// Counter rule: each run of acquisition starts at counter 1 and counts up
// by 1 per packet slot. A counter whose low 32 bits are 0 is never used (a
// SamplePacket's d126 must not be 0): after 0xFFFFFFFF comes 0x100000001.
// A lost packet (a fault) consumes its counter without being sent.
#pragma once

#include <cstdint>

namespace vorn::devsim {

inline constexpr std::uint64_t kWaveformSamplesPerPacket = 252;
inline constexpr std::uint64_t kWaveformStep = 7;

constexpr std::uint16_t WaveformSample(std::uint64_t counter, std::uint64_t index, std::uint16_t offset = 0) {
  return static_cast<std::uint16_t>((counter * kWaveformSamplesPerPacket + index) * kWaveformStep + offset);
}

// The counter that follows `counter` in a stream without faults.
constexpr std::uint64_t NextCounter(std::uint64_t counter) {
  std::uint64_t next = counter + 1;
  if (static_cast<std::uint32_t>(next) == 0) next += 1;
  return next;
}

}  // namespace vorn::devsim
