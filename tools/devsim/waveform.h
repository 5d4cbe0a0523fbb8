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
//
// Other waveforms, chosen per device (waveform= on the command line, set
// waveform= on the control channel), for tests that need a signal of their
// own; the sawtooth above stays the default. With i = c * 252 + k the
// global sample index and o the offset:
//
//     constant:V      sample = (V + o) mod 65536       (V: -32768..65535)
//     sine:P:A        sample = (round(A * sin(2 pi (i mod P) / P)) + o)
//                              mod 65536                (P: samples per
//                              period, 2..1e9; A: 0..32767)
//
// A constant or sine sample of value 0 is a real sample: the packet's
// counter in d126/d127 tells it from an EndPacket.
#pragma once

#include <cmath>
#include <cstdint>
#include <numbers>

namespace vorn::devsim {

inline constexpr std::uint64_t kWaveformSamplesPerPacket = 252;
inline constexpr std::uint64_t kWaveformStep = 7;

constexpr std::uint16_t WaveformSample(std::uint64_t counter, std::uint64_t index, std::uint16_t offset = 0) {
  return static_cast<std::uint16_t>((counter * kWaveformSamplesPerPacket + index) * kWaveformStep + offset);
}

enum class WaveformKind { Sawtooth, Constant, Sine };

struct Waveform {
  WaveformKind kind = WaveformKind::Sawtooth;
  std::int32_t value = 0;  // constant
  double period = 0;       // sine: samples per period
  double amplitude = 0;    // sine
};

inline std::uint16_t WaveformSample(const Waveform& w, std::uint64_t counter, std::uint64_t index,
                                    std::uint16_t offset = 0) {
  switch (w.kind) {
    case WaveformKind::Sawtooth: break;
    case WaveformKind::Constant: return static_cast<std::uint16_t>(w.value + offset);
    case WaveformKind::Sine: {
      const std::uint64_t sample = counter * kWaveformSamplesPerPacket + index;
      // The phase from the index modulo the period, so a long stream keeps
      // its precision.
      const double phase = std::fmod(static_cast<double>(sample), w.period) / w.period;
      const long value = std::lround(w.amplitude * std::sin(2 * std::numbers::pi * phase));
      return static_cast<std::uint16_t>(value + offset);
    }
  }
  return WaveformSample(counter, index, offset);
}

// The counter that follows `counter` in a stream without faults.
constexpr std::uint64_t NextCounter(std::uint64_t counter) {
  std::uint64_t next = counter + 1;
  if (static_cast<std::uint32_t>(next) == 0) next += 1;
  return next;
}

}  // namespace vorn::devsim
