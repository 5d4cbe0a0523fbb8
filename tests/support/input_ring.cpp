/*
 * Drives slot 0 through one acquisition and compares what lands in the mapped ring with the
 * simulator's waveform. The order is PrepareRing, StartInput, StopInput, ExpectWaveformFromStart,
 * as ExpectNewAcquisition runs it. Between steps nothing is kept but the ring pointer: each step
 * reads the record afresh with GetData, and those that go on to call the driver set the fields
 * they need in that copy.
 */
#include "input_ring.h"

#include <cstdio>
#include <string>

#include "link_waits.h"
#include "waveform.h"

namespace vorn::testing {

DeviceData RecordOf(const FamilyExports& f, std::int32_t timeout) {
  DeviceData record{};
  f.GetData(0, timeout, &record);
  return record;
}

const std::uint16_t* PrepareRing(const FamilyExports& f, std::uint32_t length, std::int32_t timeout) {
  DeviceData record = RecordOf(f, timeout);
  record.adcChannelMask = 1;
  EXPECT_EQ(f.PutInfo(0, timeout, &record), ResultOk);
  record = RecordOf(f, timeout);
  record.ioSelect = 0;
  record.adcBufferSize = length;
  EXPECT_EQ(f.BufferSize(0, timeout, &record), ResultOk);
  record = RecordOf(f, timeout);
  record.ioSelect = 0;
  // A failed PutInfo or BufferSize is recorded as a test failure and the sequence goes on; a
  // refused Buffer ends it with null, which the caller must test before reading the ring.
  if (f.Buffer(0, timeout, &record) != ResultOk) return nullptr;
  return reinterpret_cast<const std::uint16_t*>(static_cast<std::uintptr_t>(record.adcBufferView));
}

void StartInput(const FamilyExports& f, std::uint64_t packets, std::int32_t timeout, std::chrono::milliseconds bound) {
  DeviceData record = RecordOf(f, timeout);
  record.ioSelect = 0;
  ASSERT_EQ(f.Start(0, timeout, &record), ResultOk);
  // ASSERT leaves only this function, so a caller that must stop as well wraps the call in
  // ASSERT_NO_FATAL_FAILURE.
  ASSERT_TRUE(AwaitWithin(bound, [&] { return RecordOf(f, timeout).adcPacketCount >= packets; }).has_value())
      << "the ring does not fill";
}

std::uint32_t StopInput(const FamilyExports& f, std::int32_t timeout) {
  DeviceData record = RecordOf(f, timeout);
  record.ioSelect = 0;
  return f.Stop(0, timeout, &record);
}

std::int64_t FirstMismatchFromStart(const std::uint16_t* ring, std::uint32_t n, std::uint32_t positions) {
  for (std::uint32_t at = 0; at < positions; ++at) {
    // Packets count from 1, samples from 0: with n = 100, position 250 is sample 50 of packet 3.
    // Positions are not wrapped, so they must lie within the ring.
    if (ring[at] != devsim::WaveformSample(at / n + 1, at % n)) return at;
  }
  return -1;
}

void ExpectWaveformFromStart(const FamilyExports& f, const std::uint16_t* ring, std::uint64_t packets,
                             std::int32_t timeout) {
  const DeviceData record = RecordOf(f, timeout);
  ASSERT_GE(record.adcWritePos, packets * record.adcSamplesPerPacket);
  EXPECT_EQ(record.adcWritePos % record.adcSamplesPerPacket, 0u);
  EXPECT_EQ(FirstMismatchFromStart(ring, record.adcSamplesPerPacket, record.adcWritePos), -1);
}

void ExpectNewAcquisition(const FamilyExports& f, std::int32_t timeout, std::chrono::milliseconds fillBound) {
  const std::uint16_t* ring = PrepareRing(f, kRingLength, timeout);
  ASSERT_NE(ring, nullptr);
  ASSERT_NO_FATAL_FAILURE(StartInput(f, kPacketsToFill, timeout, fillBound));
  ASSERT_EQ(StopInput(f, timeout), ResultOk);
  ExpectWaveformFromStart(f, ring, kPacketsToFill, timeout);
}

void ReportMeasured(const char* what, std::chrono::milliseconds took) {
  std::printf("[ measured ] %s: %lld ms\n", what, static_cast<long long>(took.count()));
  ::testing::Test::RecordProperty(what, std::to_string(took.count()));
}

}  // namespace vorn::testing
