// A device opened against vorn-devsim, end to end: the input ring holds the
// simulator's waveform in order (also as a second process reads it), lost
// packets are replaced by zeros or dropped as the counter rule says, Stop
// drains to the EndPacket, Flag answers the device's count, and an output run
// sends numbered packets from the output ring.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "json_value.h"
#include "protocol/link_packet.h"
#include "sim_radio.h"
#include "test_seam.h"
#include "waveform.h"

namespace vorn {
namespace {

using devsim_test::JsonValue;
using testing::DevsimProcess;

constexpr std::uint32_t kSamples = 252;
constexpr std::int32_t kTimeout = 1000;

std::vector<std::string> Options(const std::vector<std::string>& faults) {
  std::vector<std::string> options = {"--rate", "1000"};
  for (const std::string& fault : faults) options.insert(options.end(), {"--fault", fault});
  return options;
}

// Switches the 4848 family on, discovers and opens slot 0.
std::uint32_t OpenDevice() {
  if (VornOpen_4848(0, 0, 0, 0xFF) != ResultRefused) return 1;
  if (VornOpen_4848(0, 0, 0, 1) != ResultOk) return 2;
  return VornOpen_4848(0, 10000, kTimeout, 0);
}

DeviceData Record() {
  DeviceData record{};
  VornGetData_4848(0, kTimeout, &record);
  return record;
}

// Waits until the ring has taken `packets` packets.
bool AwaitPackets(std::uint64_t packets) {
  for (int i = 0; i < 1000; ++i) {
    if (Record().adcPacketCount >= packets) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

const std::uint16_t* InputRing(DeviceData& record) {
  record.ioSelect = 0;
  if (VornBuffer_4848(0, kTimeout, &record) != ResultOk) return nullptr;
  return reinterpret_cast<const std::uint16_t*>(static_cast<std::uintptr_t>(record.adcBufferView));
}

// The samples the ring holds behind the write position, newest last, must
// be those of the packets with counters up to `last`, without a break.
// Answers the first wrong position, or -1.
std::int64_t FirstMismatchBehind(const std::uint16_t* ring, std::uint32_t length, std::uint32_t position,
                                 std::uint64_t last, std::uint32_t count) {
  for (std::uint32_t back = 1; back <= count; ++back) {
    const std::uint64_t global = (last + 1) * kSamples - back;  // packet c, sample k is c * 252 + k
    const std::uint64_t counter = global / kSamples;
    const std::uint64_t index = global % kSamples;
    const std::uint32_t at = (position + length - back % length) % length;
    if (ring[at] != devsim::WaveformSample(counter, index)) return at;
  }
  return -1;
}

// A ring position's content as the stream should have put it: one segment
// per run of packets, or of zeros.
struct Segment {
  std::uint64_t firstCounter;  // 0: zeros
  std::uint64_t packets;
};

std::int64_t FirstMismatchFromStart(const std::uint16_t* ring, const std::vector<Segment>& layout) {
  std::uint32_t at = 0;
  for (const Segment& segment : layout) {
    for (std::uint64_t p = 0; p < segment.packets; ++p) {
      for (std::uint32_t k = 0; k < kSamples; ++k, ++at) {
        const std::uint16_t expected =
            segment.firstCounter == 0 ? 0 : devsim::WaveformSample(segment.firstCounter + p, k);
        if (ring[at] != expected) return at;
      }
    }
  }
  return -1;
}

JsonValue DeviceReport(const DevsimProcess& sim) {
  const auto report = JsonValue::Parse(sim.Control("report"));
  return report ? (*report)["devices"][0] : JsonValue{};
}

class Acquisition : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::SeamReset(FamilyId::Adc4848);
  }
  void TearDown() override { VornClose_4848(0, kTimeout); }

  void Configure(std::uint32_t ringLength) {
    DeviceData record = Record();
    record.adcChannelMask = 1;
    ASSERT_EQ(VornPutInfo_4848(0, kTimeout, &record), ResultOk);
    record = Record();
    record.ioSelect = 0;
    record.adcBufferSize = ringLength;
    ASSERT_EQ(VornBufferSize_4848(0, kTimeout, &record), ResultOk);
  }

  std::uint32_t StartInput() {
    DeviceData record = Record();
    record.ioSelect = 0;
    return VornStart_4848(0, kTimeout, &record);
  }
  std::uint32_t StopInput() {
    DeviceData record = Record();
    record.ioSelect = 0;
    return VornStop_4848(0, kTimeout, &record);
  }
};

VORN_CHILD_ROUTINE(attach_and_read_ring) {
  if (VornOpen_4848(0, 10000, kTimeout, 0) != ResultOk) return 10;
  DeviceData record{};
  const std::uint16_t* ring = InputRing(record);
  int result = ring == nullptr ? 11 : 0;
  if (result == 0) {
    VornGetData_4848(0, kTimeout, &record);
    // Well behind the writer: the simulator streams 1000 packets a second.
    const std::uint32_t check = std::min<std::uint64_t>(4 * kSamples, record.adcPacketCount * kSamples);
    if (FirstMismatchBehind(ring, record.adcBufferSize, record.adcWritePos, record.adcPacketCount, check) >= 0) {
      result = 12;
    }
  }
  return VornClose_4848(0, kTimeout) == ResultOk ? result : 13;
}

TEST_F(Acquisition, TheRingHoldsTheWaveformInOrderAcrossAWrapAndInASecondProcess) {
  DevsimProcess sim({"family=4848,address=000000000001"}, Options({}));
  ASSERT_TRUE(sim.running());
  ASSERT_EQ(OpenDevice(), ResultOk);
  // 8164 samples: after 32 packets 100 are left before the end of the ring.
  Configure(8164);
  ASSERT_EQ(StartInput(), ResultOk);
  ASSERT_TRUE(AwaitPackets(40));
  EXPECT_EQ(testing::WaitChild(testing::SpawnChild("attach_and_read_ring")), 0);
  ASSERT_EQ(StopInput(), ResultOk);

  DeviceData record = Record();
  const std::uint16_t* ring = InputRing(record);
  ASSERT_NE(ring, nullptr);
  record = Record();
  EXPECT_EQ(record.adcBufferSize, 8164u);
  EXPECT_EQ(record.adcWritePos, (record.adcPacketCount * kSamples) % 8164);
  EXPECT_EQ(FirstMismatchBehind(ring, 8164, record.adcWritePos, record.adcPacketCount, 8164), -1);

  // Flag hands over the device's own count: the counter of its last packet.
  const JsonValue device = DeviceReport(sim);
  DeviceData flagged{};
  EXPECT_EQ(VornFlag_4848(0, kTimeout, &flagged), ResultOk);
  EXPECT_EQ(flagged.adcPacketCount, device["stream"]["last_counter"].u());
  // What came after the stop was drained, not stored.
  EXPECT_GE(flagged.adcPacketCount, record.adcPacketCount);
  EXPECT_GE(device["sent"]["ends"].u(), 1u) << "the stream ended with an EndPacket";
  EXPECT_EQ(DriverFor(FamilyId::Adc4848).linkSocket().m_bPeerStreaming.load(), 0) << "drained to the end";
}

TEST_F(Acquisition, LostPacketsAreFilledWithZerosOrDroppedByTheCounterRule) {
  struct Case {
    const char* fault;
    std::vector<Segment> layout;  // the ring from its start
    std::uint16_t droppedUpdates;
  };
  const Case cases[] = {
      // Two packets lost after the first 16: their place holds zeros.
      {"lose=20-21", {{1, 19}, {0, 2}, {22, 10}}, 0},
      // In the first 16 packets nothing is filled: the expected count lags
      // one behind and catches up with one packet of zeros at 17.
      {"lose=5", {{1, 4}, {6, 12}, {0, 1}, {18, 10}}, 0},
      // A jump of more than 200 drops the packet that shows it.
      {"lose=30-230", {{1, 29}, {232, 10}}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fault);
    testing::SeamReset(FamilyId::Adc4848);
    DevsimProcess sim({"family=4848,address=000000000001"}, Options({c.fault}));
    ASSERT_TRUE(sim.running());
    ASSERT_EQ(OpenDevice(), ResultOk);
    Configure(8388608);
    const std::uint16_t updatesBefore = Record().updateCount;
    ASSERT_EQ(StartInput(), ResultOk);
    std::uint64_t lastCounter = c.layout.back().firstCounter + c.layout.back().packets - 1;
    ASSERT_TRUE(AwaitPackets(lastCounter));
    ASSERT_EQ(StopInput(), ResultOk);
    DeviceData record = Record();
    const std::uint16_t* ring = InputRing(record);
    ASSERT_NE(ring, nullptr);
    EXPECT_EQ(FirstMismatchFromStart(ring, c.layout), -1);
    // Start and Stop count one update each.
    EXPECT_EQ(static_cast<std::uint16_t>(Record().updateCount - updatesBefore - 2), c.droppedUpdates);
    ASSERT_EQ(VornClose_4848(0, kTimeout), ResultOk);
  }
}

TEST_F(Acquisition, ACounterRestartIsStoredWithoutFilling) {
  DevsimProcess sim({"family=4848,address=000000000001"}, Options({"restart-at=40:3"}));
  ASSERT_TRUE(sim.running());
  ASSERT_EQ(OpenDevice(), ResultOk);
  Configure(8388608);
  ASSERT_EQ(StartInput(), ResultOk);
  ASSERT_TRUE(AwaitPackets(20));
  for (int i = 0; i < 500 && Record().adcWritePos < 60 * kSamples; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(StopInput(), ResultOk);
  DeviceData record = Record();
  const std::uint16_t* ring = InputRing(record);
  ASSERT_NE(ring, nullptr);
  // Packets 1..39, then the device counts from 3 again.
  EXPECT_EQ(FirstMismatchFromStart(ring, {{1, 39}, {3, 15}}), -1);
}

TEST_F(Acquisition, AnOutputRunWhileInputIsStoppedSendsTwentyPacketsThenStreamsWithInput) {
  DevsimProcess sim({"family=4848,address=000000000001"}, Options({}));
  ASSERT_TRUE(sim.running());
  ASSERT_EQ(OpenDevice(), ResultOk);
  Configure(8388608);
  // 8074 samples: the 33rd packet takes the last 10 and the first 242.
  DeviceData record = Record();
  record.ioSelect = 1;
  record.dacBufferSize = 8074;
  ASSERT_EQ(VornBufferSize_4848(0, kTimeout, &record), ResultOk);
  ASSERT_EQ(VornBuffer_4848(0, kTimeout, &record), ResultOk);
  auto* ring = reinterpret_cast<std::uint16_t*>(static_cast<std::uintptr_t>(record.dacBufferView));
  for (std::uint32_t i = 0; i < 8074; ++i) ring[i] = static_cast<std::uint16_t>(i * 3 + 1);

  ASSERT_EQ(VornStart_4848(0, kTimeout, &record), ResultOk);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(DeviceReport(sim)["output"]["count"].u(), 20u) << "20 packets, then the run holds";

  ASSERT_EQ(StartInput(), ResultOk);
  for (int i = 0; i < 500 && DeviceReport(sim)["output"]["count"].u() < 40; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(StopInput(), ResultOk);  // stops both sides
  const JsonValue output = DeviceReport(sim)["output"];
  const std::vector<std::uint64_t> sequences = output["sequences"].numbers();
  ASSERT_GE(sequences.size(), 33u);
  for (std::size_t i = 0; i < sequences.size(); ++i) EXPECT_EQ(sequences[i], i + 1) << i;
  EXPECT_EQ(output["gap_count"].u(), 0u);

  // The 33rd packet as it went out: the ring's last 10 samples, then its
  // first 242. The history is read once the threads that write it have ended.
  ASSERT_EQ(VornClose_4848(0, kTimeout), ResultOk);
  testing::AwaitWorkersEnded(FamilyId::Adc4848);
  const CBthSocket& link = DriverFor(FamilyId::Adc4848).linkSocket();
  bool found = false;
  ASSERT_NE(link.m_txHistory, nullptr);
  for (int entry = 0; entry < CBthSocket::kHistoryEntries; ++entry) {
    const LinkPacket packet = LinkPacket::FromBytes(link.m_txHistory[entry]);
    if (packet.w(0) != kOutputPacketWord || packet.w(2) != 33) continue;
    found = true;
    for (std::uint32_t k = 0; k < 252; ++k) {
      const std::uint32_t at = k < 10 ? 8064 + k : k - 10;
      ASSERT_EQ(packet.w(4 + k), static_cast<std::uint16_t>(at * 3 + 1)) << k;
    }
  }
  EXPECT_TRUE(found);
}

}  // namespace
}  // namespace vorn
