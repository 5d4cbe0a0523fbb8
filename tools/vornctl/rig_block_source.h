// What `publish` takes from a device at each look, as the rig's blocks: the
// samples, where packets were lost and why, when they arrived, and the
// stream clock fitted to the arrivals. The interface lets the publisher
// take these from the ring alone (RingBlockSource: lost packets are the
// library's zero-filled ones, arrival is the time of the look) or from a
// richer account of the acquisition where the library keeps one.
#pragma once

#include <vorn/vorn.h>

#include <cstdint>
#include <optional>

#include "block_message.h"
#include "ring_reader.h"

namespace vornctl {

// A least-squares line through (sample index, host ns) of the looks after
// the first: the samples of the first look (the start-up burst) came at
// times nobody saw.
class StreamClockFit {
 public:
  void Add(std::uint64_t samples, std::int64_t hostNs);
  vorn::rig::StreamClock clock() const;

 private:
  bool haveOrigin_ = false;
  std::uint64_t originSamples_ = 0;
  std::int64_t originNs_ = 0;
  double n_ = 0, sx_ = 0, sy_ = 0, sxx_ = 0, sxy_ = 0;
};

class BlockSource {
 public:
  virtual ~BlockSource() = default;
  // Fills `block`'s samples, lost ranges, arrival times and clock with what
  // the device wrote since the last look (`record`: GetData's). False when
  // nothing came. Throws std::runtime_error when the reader was overrun.
  virtual bool Take(const DeviceData& record, vorn::rig::Block& block) = 0;
  // After the stop: the rest.
  virtual bool Settle(const DeviceData& record, vorn::rig::Block& block) = 0;
  virtual std::uint64_t samplesTaken() const = 0;
  virtual std::uint64_t lostPackets() const = 0;
};

class RingBlockSource : public BlockSource {
 public:
  RingBlockSource(const std::int16_t* ring, std::uint32_t length, std::uint32_t samplesPerPacket);
  bool Take(const DeviceData& record, vorn::rig::Block& block) override;
  bool Settle(const DeviceData& record, vorn::rig::Block& block) override;
  std::uint64_t samplesTaken() const override { return handedOut_; }
  std::uint64_t lostPackets() const override { return reader_.lost(); }

 private:
  bool Fill(vorn::rig::Block& block);

  RingReader reader_;
  SampleBlock taken_;
  StreamClockFit fit_;
  std::uint64_t handedOut_ = 0;
};

}  // namespace vornctl
