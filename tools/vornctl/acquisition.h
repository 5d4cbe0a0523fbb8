// An acquisition through the public exports: configure the input channels
// and the block size (PutInfo), map the input ring (Buffer), Start, follow
// the ring with GetData while copying what the device wrote, Stop, take the
// rest, RemBuffer.
//
// The ring holds the samples in the order they arrived, without channel
// meaning. vornctl reads them as frames: with C channels enabled, sample i
// of the run belongs to the (i mod C)-th enabled channel in ascending order
// (a partial frame at the end is dropped). The device reports no sample
// clock the library interprets, so the time base is measured: the samples
// that arrived between the first and the last look at the ring, over the
// host time between them.
#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "device_session.h"
#include "ring_reader.h"

namespace vornctl {

struct Acquisition {
  std::string title;                  // "4848 device 0: <device text>"
  std::vector<int> channels;          // channel numbers, in frame order
  std::vector<double> resolutions;    // volts per code step, per channel
  std::vector<std::int16_t> samples;  // whole frames, channel by channel
  double frameRate = 0;               // frames per second
  std::uint64_t packets = 0;          // the device's packet counter at the end
  std::uint64_t packetsLost = 0;
  double seconds = 0;                 // how long the run was followed
  bool interrupted = false;           // ended early by Ctrl-C

  std::size_t frames() const { return channels.empty() ? 0 : samples.size() / channels.size(); }
};

// Block size vornctl configures: packets of the device's size per block.
inline constexpr std::uint16_t kPacketsPerBlock = 4;

// Runs an acquisition of `seconds` on the open device, with `mask` as the
// input channel mask (nothing: the device's own), showing progress on `out`.
// Throws CallFailed; the device is stopped on every path once started.
Acquisition Acquire(const DeviceSession& session, double seconds, std::optional<std::uint32_t> mask, std::FILE* out);

}  // namespace vornctl
