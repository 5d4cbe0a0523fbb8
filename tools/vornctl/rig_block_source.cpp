#include "rig_block_source.h"

#include "connection.h"

namespace vornctl {

using vorn::rig::Block;
using vorn::rig::LostCause;

void StreamClockFit::Add(std::uint64_t samples, std::int64_t hostNs) {
  if (!haveOrigin_) {
    haveOrigin_ = true;
    originSamples_ = samples;
    originNs_ = hostNs;
    return;
  }
  const double x = static_cast<double>(samples - originSamples_);
  const double y = static_cast<double>(hostNs - originNs_);
  n_ += 1;
  sx_ += x;
  sy_ += y;
  sxx_ += x * x;
  sxy_ += x * y;
}

vorn::rig::StreamClock StreamClockFit::clock() const {
  vorn::rig::StreamClock c;
  const double d = n_ * sxx_ - sx_ * sx_;
  if (n_ < 2 || d <= 0) return c;
  const double nsPerSample = (n_ * sxy_ - sx_ * sy_) / d;
  if (!(nsPerSample > 0)) return c;
  const double intercept = (sy_ - nsPerSample * sx_) / n_;
  c.samplesPerSecond = 1e9 / nsPerSample;
  c.originNs = originNs_ + static_cast<std::int64_t>(intercept - nsPerSample * static_cast<double>(originSamples_));
  return c;
}

RingBlockSource::RingBlockSource(const std::int16_t* ring, std::uint32_t length, std::uint32_t samplesPerPacket)
    : reader_(ring, length, samplesPerPacket) {}

bool RingBlockSource::Fill(Block& block) {
  block.firstSample = handedOut_;
  block.codes = taken_.samples;
  block.sampleCount = static_cast<std::uint32_t>(taken_.samples.size());
  block.lost.clear();
  // Runs of zero-filled samples are the packets the library filled in.
  for (std::size_t i = 0; i < taken_.filled.size();) {
    if (taken_.filled[i] == 0) {
      ++i;
      continue;
    }
    std::size_t end = i;
    while (end < taken_.filled.size() && taken_.filled[end] != 0) ++end;
    block.lost.push_back({handedOut_ + i, static_cast<std::uint32_t>(end - i), LostCause::DevicePacket});
    i = end;
  }
  handedOut_ += taken_.samples.size();
  const std::int64_t now = vorn::rig::MonotonicNs();
  block.arrivals = {{handedOut_, now}};
  fit_.Add(handedOut_, now);
  block.clock = fit_.clock();
  return true;
}

bool RingBlockSource::Take(const DeviceData& record, Block& block) {
  taken_.clear();
  reader_.Take(record.adcWritePos, record.adcPacketCount, taken_);
  if (taken_.samples.empty()) return false;
  return Fill(block);
}

bool RingBlockSource::Settle(const DeviceData& record, Block& block) {
  taken_.clear();
  reader_.Take(record.adcWritePos, record.adcPacketCount, taken_);
  reader_.Settle(taken_);
  if (taken_.samples.empty()) return false;
  return Fill(block);
}

}  // namespace vornctl
