// A device opened against vorn-devsim, end to end: the input ring holds the
// simulator's waveform in order (also as a second process reads it), lost
// packets are replaced by zeros or dropped as the counter rule says, Stop
// drains to the EndPacket (or gives up at its poll limit), Flag answers the
// device's count, and an output run sends numbered packets from the output
// ring, its sequence word wrapping after 65535.
#include <gtest/gtest.h>

#include <chrono>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "family_exports.h"
#include "engine/test_hooks.h"
#include "json_value.h"
#include "platform/bluetooth.h"
#include "protocol/link_packet.h"
#include "record/device_data.h"
#include "sim_radio.h"
#include "test_seam.h"
#include "waveform.h"
#include "link/slot_links.h"
#include "link/test_hooks.h"
#include "driver/worker_wake.h"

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
::testing::AssertionResult OpenDevice() { return testing::SwitchOnAndOpen(testing::Exports4848(), 0, 10000, kTimeout); }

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

// The layout from position `start` on, wrapping at `length`.
std::int64_t FirstMismatchFrom(const std::uint16_t* ring, std::uint32_t length, std::uint32_t start,
                               const std::vector<Segment>& layout) {
  std::uint32_t at = start;
  for (const Segment& segment : layout) {
    for (std::uint64_t p = 0; p < segment.packets; ++p) {
      for (std::uint32_t k = 0; k < kSamples; ++k, at = (at + 1) % length) {
        const std::uint16_t expected =
            segment.firstCounter == 0 ? 0 : devsim::WaveformSample(segment.firstCounter + p, k);
        if (ring[at] != expected) return at;
      }
    }
  }
  return -1;
}

std::int64_t FirstMismatchFromStart(const std::uint16_t* ring, const std::vector<Segment>& layout) {
  return FirstMismatchFrom(ring, 8388608, 0, layout);
}

JsonValue DeviceReport(const DevsimProcess& sim) {
  const auto report = JsonValue::Parse(sim.Control("report"));
  return report ? (*report)["devices"][0] : JsonValue{};
}

class Acquisition : public ::testing::Test {
 protected:
  void SetUp() override { testing::SeamReset(FamilyId::Adc4848); }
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
  ASSERT_TRUE(OpenDevice());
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
  EXPECT_EQ(LinkSocket(DriverFor(FamilyId::Adc4848), 0).PeerStreams(), false) << "drained to the end";
}

// The receive thread reads what waits in the link in batches; a Stop still
// stores every packet that had arrived before the thread saw it, as reading
// each packet as it came would have. At a device's top rate (532 packets/s,
// one every 1.9 ms) the Stop's halt reaches the device before the next
// packet is due, so at most the one in flight then is drained. Several
// rounds, each stopping at a different moment of the batch pause.
TEST_F(Acquisition, AStopStoresWhatHadArrivedBeforeIt) {
  DevsimProcess sim({"family=4848,address=000000000001"}, {"--rate", "532"});
  ASSERT_TRUE(sim.running());
  ASSERT_TRUE(OpenDevice());
  ASSERT_NO_FATAL_FAILURE(Configure(8388608));
  for (const int delayMs : {0, 6, 12}) {
    SCOPED_TRACE(delayMs);
    ASSERT_EQ(StartInput(), ResultOk);
    ASSERT_TRUE(AwaitPackets(40));
    std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
    ASSERT_EQ(StopInput(), ResultOk);
    const std::uint64_t stored = Record().adcPacketCount;
    const std::uint64_t sent = DeviceReport(sim)["stream"]["last_counter"].u();
    EXPECT_LE(sent - stored, 1u) << sent << " sent, " << stored << " stored";
  }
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
      // A jump of exactly 200 is still filled: 200 packets of zeros.
      {"lose=30-229", {{1, 29}, {0, 200}, {230, 10}}, 0},
      // A jump of more than 200 drops the packet that shows it.
      {"lose=30-230", {{1, 29}, {232, 10}}, 1},
      // An EndPacket the device sends while acquisition runs: the thread goes
      // through idle straight back into streaming and keeps its count, so
      // nothing is filled or dropped.
      {"end-at=20", {{1, 40}}, 0},
      // A packet of no known kind mid-stream starts a drain that counts it as
      // the first of its 320 packets: 319 more are read and not stored. The
      // stream then goes on, and its next packet, 320 beyond the count, is
      // dropped as a jump.
      {"stray-at=20", {{1, 20}, {341, 10}}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fault);
    testing::SeamReset(FamilyId::Adc4848);
    DevsimProcess sim({"family=4848,address=000000000001"}, Options({c.fault}));
    ASSERT_TRUE(sim.running());
    ASSERT_TRUE(OpenDevice());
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

// Lost packets near the ring's end: their zeros run over the end and go on
// at the ring's start, and the next packet follows them there.
TEST_F(Acquisition, GapZerosWrapAtTheRingsEnd) {
  // A slow stream: the check needs the ring's end not yet overwritten.
  DevsimProcess sim({"family=4848,address=000000000001"}, {"--rate", "100", "--fault", "lose=31-33"});
  ASSERT_TRUE(sim.running());
  ASSERT_TRUE(OpenDevice());
  // 8164 samples: packets 1..30 end at 7560, the three lost packets' 756
  // zeros take the last 604 places and the first 152.
  Configure(8164);
  ASSERT_EQ(StartInput(), ResultOk);
  ASSERT_TRUE(AwaitPackets(34));
  ASSERT_EQ(StopInput(), ResultOk);
  DeviceData record = Record();
  const std::uint16_t* ring = InputRing(record);
  ASSERT_NE(ring, nullptr);
  EXPECT_EQ(FirstMismatchFrom(ring, 8164, 30 * kSamples, {{0, 3}, {34, 1}}), -1);
}

TEST_F(Acquisition, ACounterRestartIsStoredWithoutFilling) {
  DevsimProcess sim({"family=4848,address=000000000001"}, Options({"restart-at=40:3"}));
  ASSERT_TRUE(sim.running());
  ASSERT_TRUE(OpenDevice());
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

// The SamplePacket with counter 131073 (its low half is the acknowledgement
// marker 0x00020001) whose first two samples are 0 looks like an AckPacket.
// Coming in its place in the stream it is a SamplePacket: its samples go to
// the ring, nothing is filled or dropped for it, and no answer is counted
// that the device never sent. The device's counter jumps to just before it
// (a jump the receive thread drops, as any beyond 200), and a slow sine
// crosses 0 at that packet's first sample: its w0 and w1 are 0, the rest
// are not.
TEST_F(Acquisition, TheSamplePacketThatLooksLikeAnAcknowledgementIsStored) {
  constexpr std::uint64_t kLookalike = kAckMarker;  // 131073 = 0x00020001
  constexpr std::uint64_t kJumpTo = kLookalike - 13;
  devsim::Waveform sine;
  sine.kind = devsim::WaveformKind::Sine;
  sine.period = 524292;  // 131073 * 252 is 63 periods
  sine.amplitude = 32767;
  ASSERT_EQ(devsim::WaveformSample(sine, kLookalike, 0), 0);
  ASSERT_EQ(devsim::WaveformSample(sine, kLookalike, 1), 0);
  ASSERT_NE(devsim::WaveformSample(sine, kLookalike, 2), 0);
  DevsimProcess sim({"family=4848,address=000000000001,waveform=sine:524292:32767"},
                    Options({"restart-at=20:" + std::to_string(kJumpTo)}));
  ASSERT_TRUE(sim.running());
  ASSERT_TRUE(OpenDevice());
  ASSERT_NO_FATAL_FAILURE(Configure(8388608));
  const std::uint16_t updatesBefore = Record().updateCount;
  ASSERT_EQ(StartInput(), ResultOk);
  ASSERT_TRUE(AwaitPackets(kLookalike + 20));
  // Every answer the link counted, the device sent (the Start's among them).
  const CBthSocket& link = LinkSocket(DriverFor(FamilyId::Adc4848), 0);
  EXPECT_EQ(static_cast<std::uint64_t>(link.CountsNow().ackCount), DeviceReport(sim)["sent"]["acks"].u());
  EXPECT_EQ(link.CountsNow().unacked, 0);
  EXPECT_EQ(StopInput(), ResultOk);
  // The Stop's answer follows the EndPacket; the control thread may take it
  // a moment after the Stop returned.
  std::uint64_t sentAcks = 0;
  for (int i = 0; i < 100; ++i) {
    sentAcks = DeviceReport(sim)["sent"]["acks"].u();
    if (static_cast<std::uint64_t>(link.CountsNow().ackCount) == sentAcks && link.CountsNow().unacked == 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(static_cast<std::uint64_t>(link.CountsNow().ackCount), sentAcks);
  EXPECT_EQ(link.CountsNow().unacked, 0);
  EXPECT_EQ(link.CountsNow().awaitingAck, 0);

  DeviceData record = Record();
  const std::uint16_t* ring = InputRing(record);
  ASSERT_NE(ring, nullptr);
  // Packets 1..19, then from the jump on (the packet that shows the jump is
  // dropped): no zeros anywhere.
  std::uint32_t at = 0;
  std::uint64_t mismatches = 0;
  auto check = [&](std::uint64_t counter) {
    for (std::uint32_t k = 0; k < kSamples; ++k, ++at) {
      mismatches += ring[at] != devsim::WaveformSample(sine, counter, k) ? 1 : 0;
    }
  };
  for (std::uint64_t counter = 1; counter < 20; ++counter) check(counter);
  for (std::uint64_t counter = kJumpTo + 1; counter <= kLookalike + 20; ++counter) {
    SCOPED_TRACE(counter);
    check(counter);
    ASSERT_EQ(mismatches, 0u) << "at ring position " << at;
  }
  // Start and Stop count one update each, the jump one more.
  EXPECT_EQ(static_cast<std::uint16_t>(Record().updateCount - updatesBefore), 3);

  // The journal marks the jump alone: nothing filled, skipped or taken for
  // an answer at the lookalike.
  VornJournalEntry entries[100];
  VornJournalCursor cursor{};
  cursor.capacity = 100;
  std::vector<std::pair<std::uint16_t, std::uint64_t>> marked;
  for (int call = 0; call < 100; ++call) {
    ASSERT_EQ(VornJournalRead_4848(0, &cursor, entries), ResultOk);
    if (cursor.count == 0) break;
    for (std::uint32_t i = 0; i < cursor.count; ++i) {
      const VornJournalEntry& e = entries[i];
      if (e.kind == VornJournalFilled || e.kind == VornJournalSkipped) marked.emplace_back(e.kind, e.counter);
      if (e.kind == VornJournalDropped && e.reason == VornJournalAnswer) marked.emplace_back(e.kind, e.counter);
      if (e.kind == VornJournalStored && e.counter == kLookalike) marked.emplace_back(e.kind, e.counter);
    }
  }
  const std::vector<std::pair<std::uint16_t, std::uint64_t>> expected = {{VornJournalSkipped, kJumpTo},
                                                                         {VornJournalStored, kLookalike}};
  EXPECT_EQ(marked, expected);
}

TEST_F(Acquisition, AnOutputRunWhileInputIsStoppedSendsTwentyPacketsThenStreamsWithInput) {
  DevsimProcess sim({"family=4848,address=000000000001"}, Options({}));
  ASSERT_TRUE(sim.running());
  ASSERT_TRUE(OpenDevice());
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
  const CBthSocket& link = LinkSocket(DriverFor(FamilyId::Adc4848), 0);
  bool found = false;
  ASSERT_NE(link.SentHistory(), nullptr);
  for (int entry = 0; entry < CBthSocket::kHistoryEntries; ++entry) {
    const LinkPacket packet = LinkPacket::FromBytes(link.SentHistory()[entry]);
    if (packet.w(0) != kOutputPacketWord || packet.w(2) != 33) continue;
    found = true;
    for (std::uint32_t k = 0; k < 252; ++k) {
      const std::uint32_t at = k < 10 ? 8064 + k : k - 10;
      ASSERT_EQ(packet.w(4 + k), static_cast<std::uint16_t>(at * 3 + 1)) << k;
    }
  }
  EXPECT_TRUE(found);
}

// An output run that starts, with input stopped, after more than 20 packets
// went out sends its own 20 packets again, numbered from 1.
TEST_F(Acquisition, AnOutputRunAfterMoreThanTwentyPacketsStartsItsSequenceAgainAtOne) {
  DevsimProcess sim({"family=4848,address=000000000001"}, Options({}));
  ASSERT_TRUE(sim.running());
  ASSERT_TRUE(OpenDevice());
  Configure(8388608);
  DeviceData record = Record();
  record.ioSelect = 1;
  ASSERT_EQ(VornStart_4848(0, kTimeout, &record), ResultOk);
  ASSERT_EQ(StartInput(), ResultOk);
  for (int i = 0; i < 500 && DeviceReport(sim)["output"]["count"].u() < 30; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(StopInput(), ResultOk);  // stops both sides
  const std::uint64_t first = DeviceReport(sim)["output"]["count"].u();
  ASSERT_GT(first, 20u);

  record = Record();
  record.ioSelect = 1;
  ASSERT_EQ(VornStart_4848(0, kTimeout, &record), ResultOk);
  for (int i = 0; i < 500 && DeviceReport(sim)["output"]["count"].u() < first + 20; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const std::vector<std::uint64_t> sequences = DeviceReport(sim)["output"]["sequences"].numbers();
  ASSERT_EQ(sequences.size(), first + 20) << "the second run sends 20 packets";
  for (std::size_t i = 0; i < first; ++i) EXPECT_EQ(sequences[i], i + 1) << i;
  for (std::size_t i = 0; i < 20; ++i) EXPECT_EQ(sequences[first + i], i + 1) << "second run " << i;
}

// After 65535 packets the sequence word wraps to 0 and the numbering goes on
// without a gap. The pass's count starts a few packets short of the wrap; the
// record says input runs (the device is not told), so that the output run has
// no limit of 20 packets, whose restart at 1 would hide the wrap.
TEST_F(Acquisition, TheSequenceWordWrapsToZeroAfter65535Packets) {
  constexpr std::uint32_t kFirstCount = 65530;
  engine::hooks::outputFirstCount = kFirstCount;
  DevsimProcess sim({"family=4848,address=000000000001"}, Options({}));
  ASSERT_TRUE(sim.running());
  ASSERT_TRUE(OpenDevice());
  SharedRecord& shared = testing::TableOf(FamilyId::Adc4848).slots[0].Record;
  VORN_SHARED_FIELD(shared, adcRunning).store(1);
  DeviceData record = Record();
  record.ioSelect = 1;
  ASSERT_EQ(VornStart_4848(0, kTimeout, &record), ResultOk);
  for (int i = 0; i < 500 && DeviceReport(sim)["output"]["count"].u() < 12; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  VORN_SHARED_FIELD(shared, dacRunning).store(0);
  VORN_SHARED_FIELD(shared, adcRunning).store(0);
  const JsonValue output = DeviceReport(sim)["output"];
  const std::vector<std::uint64_t> sequences = output["sequences"].numbers();
  ASSERT_GE(sequences.size(), 12u);
  for (std::size_t i = 0; i < sequences.size(); ++i) {
    EXPECT_EQ(sequences[i], (kFirstCount + 1 + i) % 65536) << i;
  }
  EXPECT_EQ(output["gap_count"].u(), 0u);
}

// The output thread's holds: while a send has failed, and while the control
// thread sends a command until its acknowledgements are in, no output packet
// goes out; each hold ends when its cause does. The test sets the flags that
// the control thread and the link supervisor otherwise set.
class OutputHolds : public Acquisition {
 protected:
  std::uint64_t OutputCount(const DevsimProcess& sim) { return DeviceReport(sim)["output"]["count"].u(); }
  bool AwaitOutputCount(const DevsimProcess& sim, std::uint64_t count) {
    for (int i = 0; i < 500 && OutputCount(sim) < count; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return OutputCount(sim) >= count;
  }
  // No packet goes out for a while.
  void ExpectHeld(const DevsimProcess& sim, std::uint64_t count, const char* what) {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(OutputCount(sim), count) << what;
  }
  std::uint32_t StartOutput() {
    DeviceData record = Record();
    record.ioSelect = 1;
    return VornStart_4848(0, kTimeout, &record);
  }
  DeviceTable& table() { return testing::TableOf(FamilyId::Adc4848); }
  CBthSocket& link() { return LinkSocket(DriverFor(FamilyId::Adc4848), 0); }
};

TEST_F(OutputHolds, NothingGoesOutWhileASendHasFailed) {
  DevsimProcess sim({"family=4848,address=000000000001"}, Options({}));
  ASSERT_TRUE(sim.running());
  ASSERT_TRUE(OpenDevice());
  Store(table().slots[0].SendFailed, 1);
  ASSERT_EQ(StartOutput(), ResultOk);
  ExpectHeld(sim, 0, "sent while a send had failed");
  Store(table().slots[0].SendFailed, 0);
  EXPECT_TRUE(AwaitOutputCount(sim, 20));
}

TEST_F(OutputHolds, NothingGoesOutWhileACommandIsSentAndUntilItsAcknowledgementsAreIn) {
  DevsimProcess sim({"family=4848,address=000000000001"}, Options({}));
  ASSERT_TRUE(sim.running());
  ASSERT_TRUE(OpenDevice());
  ASSERT_EQ(StartOutput(), ResultOk);
  ASSERT_TRUE(AwaitOutputCount(sim, 20));
  // A command on its way out with one acknowledgement outstanding; input
  // acquisition, as the record says, lifts the run's limit of 20 packets.
  // The thread, asleep since its 20 packets, is woken as a Start wakes it.
  link::hooks::LinkSeam::HoldCommand(link(), true, 1);
  VORN_SHARED_FIELD(table().slots[0].Record, adcRunning).store(1);
  WakeWorkers(DriverFor(FamilyId::Adc4848).local(0), kWakeOutput);
  ExpectHeld(sim, 20, "sent while a command was sent and unacknowledged");
  // The command has gone out; its acknowledgement has not come.
  link::hooks::LinkSeam::HoldCommand(link(), false, 1);
  ExpectHeld(sim, 20, "sent before the acknowledgement came");
  // The next command on its way out, nothing outstanding.
  link::hooks::LinkSeam::HoldCommand(link(), true, 0);
  ExpectHeld(sim, 20, "sent while a command was sent");
  link::hooks::LinkSeam::HoldCommand(link(), false, 0);
  EXPECT_TRUE(AwaitOutputCount(sim, 21));
  VORN_SHARED_FIELD(table().slots[0].Record, adcRunning).store(0);
}

// A send that fails ends the output thread's pass: the restart mark is set
// and the next pass waits for the link before it is ready again.
TEST_F(OutputHolds, AFailedSendEndsThePassAndTheNextWaitsForTheLink) {
  DevsimProcess sim({"family=4848,address=000000000001"}, Options({}));
  ASSERT_TRUE(sim.running());
  ASSERT_TRUE(OpenDevice());
  ASSERT_EQ(StartOutput(), ResultOk);
  ASSERT_TRUE(AwaitOutputCount(sim, 20));
  VORN_SHARED_FIELD(table().slots[0].Record, adcRunning).store(1);  // output without limit
  ASSERT_TRUE(AwaitOutputCount(sim, 40));
  ASSERT_EQ(sim.Control("fault drop"), "ok");
  bool restarting = false;
  for (int i = 0; i < 2500 && !restarting; ++i) {
    restarting = Load(table().slots[0].OutputRestart) == 4 && Load(table().slots[0].Output.Ready) == 0;
    if (!restarting) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  EXPECT_TRUE(restarting) << "OutputRestart " << Load(table().slots[0].OutputRestart) << ", OutputReady "
                          << Load(table().slots[0].Output.Ready);
  VORN_SHARED_FIELD(table().slots[0].Record, adcRunning).store(0);
}

// At 1000 packets a second the receive thread finds several packets waiting
// at each wake-up; it still reads them one at a time, so each is an entry of
// the read history of its own, in order.
TEST_F(Acquisition, PacketsThatWaitTogetherAreReadOneByOneIntoTheHistory) {
  constexpr int kChecked = 200;
  DevsimProcess sim({"family=4848,address=000000000001"}, Options({}));
  ASSERT_TRUE(sim.running());
  ASSERT_TRUE(OpenDevice());
  ASSERT_NO_FATAL_FAILURE(Configure(8388608));
  ASSERT_EQ(StartInput(), ResultOk);
  ASSERT_TRUE(AwaitPackets(kChecked + 50));
  ASSERT_EQ(sim.Control("fault silent"), "ok");
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  // The history is read once the threads that write it have ended (Close
  // clears its index).
  const CBthSocket& link = LinkSocket(DriverFor(FamilyId::Adc4848), 0);
  const int last = link.CountsNow().rxSlot;
  ASSERT_EQ(VornClose_4848(0, kTimeout), ResultOk);
  testing::AwaitWorkersEnded(FamilyId::Adc4848);
  ASSERT_NE(link.ReadHistory(), nullptr);
  const std::uint64_t newest = LinkPacket::FromBytes(link.ReadHistory()[last]).counter();
  ASSERT_GT(newest, std::uint64_t{kChecked});
  for (int back = 1; back < kChecked; ++back) {
    const int entry = (last - back + CBthSocket::kHistoryEntries) % CBthSocket::kHistoryEntries;
    ASSERT_EQ(LinkPacket::FromBytes(link.ReadHistory()[entry]).counter(), newest - back) << "entry " << entry;
  }
  ASSERT_EQ(sim.Control("clear silent"), "ok");
}

// A send that fails because the socket is not connected (10057) is followed by
// a pause of 200 ms before the pass ends. The test puts a socket that never
// connected in the link's place while output streams; the restart mark comes
// no sooner than the pause after that (a lower bound only: load can only make
// it later).
TEST_F(OutputHolds, ASendOnASocketNotConnectedPausesBeforeThePassEnds) {
  DevsimProcess sim({"family=4848,address=000000000001"}, Options({}));
  ASSERT_TRUE(sim.running());
  ASSERT_TRUE(OpenDevice());
  ASSERT_EQ(StartOutput(), ResultOk);
  ASSERT_TRUE(AwaitOutputCount(sim, 20));
  VORN_SHARED_FIELD(table().slots[0].Record, adcRunning).store(1);  // output without limit
  ASSERT_TRUE(AwaitOutputCount(sim, 40));
  const platform::Socket unconnected = platform::OpenLinkSocket();
  ASSERT_NE(unconnected, platform::kInvalidSocket);
  const auto swapped = std::chrono::steady_clock::now();
  const platform::Socket connected = link::hooks::LinkSeam::SwapSocket(link(), unconnected);
  bool restarting = false;
  for (int i = 0; i < 5000 && !restarting; ++i) {
    restarting = Load(table().slots[0].OutputRestart) == 4;
    if (!restarting) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  const auto waited = std::chrono::steady_clock::now() - swapped;
  ASSERT_TRUE(restarting) << "the failed send did not end the pass";
  EXPECT_GE(waited, std::chrono::milliseconds(190))
      << "no pause after the send that was not connected: "
      << std::chrono::duration_cast<std::chrono::milliseconds>(waited).count() << " ms";
  VORN_SHARED_FIELD(table().slots[0].Record, adcRunning).store(0);
  platform::CloseSocket(connected);
}

// A stop request while the receive thread waits for the next packet of a
// stream: the device's stream counts as ended, so that a command after it
// does not wait for an EndPacket no one reads, and the thread ends.
TEST_F(Acquisition, AStopWhileWaitingForDataEndsTheStreamAndTheThread) {
  DevsimProcess sim({"family=4848,address=000000000001"}, Options({}));
  ASSERT_TRUE(sim.running());
  ASSERT_TRUE(OpenDevice());
  ASSERT_EQ(StartInput(), ResultOk);
  ASSERT_TRUE(AwaitPackets(20));
  ASSERT_EQ(sim.Control("fault silent"), "ok");
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  DeviceTable& table = testing::TableOf(FamilyId::Adc4848);
  const CBthSocket& link = LinkSocket(DriverFor(FamilyId::Adc4848), 0);
  ASSERT_TRUE(link.PeerStreams()) << "the device streamed";
  Store(table.slots[0].Receive.Stop, 1);
  bool ended = false;
  for (int i = 0; i < 250 && !ended; ++i) {
    ended = Load(table.slots[0].Receive.Running) == 0;
    if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(ended) << "the receive thread runs on";
  EXPECT_FALSE(link.PeerStreams()) << "the stream still counts as running";
  ASSERT_EQ(sim.Control("clear silent"), "ok");
}

// A drain that meets neither data nor an EndPacket gives up at its poll limit:
// the stream counts as ended and the thread is idle again. The limit is
// lowered from 20000 polls (about 40 s) to 1500 (at least 3 s).
TEST_F(Acquisition, ADrainThatGetsNothingGivesUpAtItsPollLimit) {
  engine::hooks::drainPolls = 1500;
  DevsimProcess sim({"family=4848,address=000000000001"}, {"--rate", "200"});
  ASSERT_TRUE(sim.running());
  ASSERT_TRUE(OpenDevice());
  ASSERT_EQ(StartInput(), ResultOk);
  ASSERT_TRUE(AwaitPackets(20));
  DeviceTable& table = testing::TableOf(FamilyId::Adc4848);
  const CBthSocket& link = LinkSocket(DriverFor(FamilyId::Adc4848), 0);
  // Acquisition stops (the device is not told): the thread drains what the
  // device goes on sending, until the device falls silent with the link open.
  VORN_SHARED_FIELD(table.slots[0].Record, adcRunning).store(0);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ASSERT_EQ(sim.Control("fault silent"), "ok");
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  ASSERT_EQ(Load(table.slots[0].Receive.StopAck), 0) << "draining";
  ASSERT_TRUE(link.PeerStreams());
  bool idle = false;
  for (int i = 0; i < 400 && !idle; ++i) {
    idle = Load(table.slots[0].Receive.StopAck) == 1;
    if (!idle) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(idle) << "the drain polls on past its limit";
  EXPECT_FALSE(link.PeerStreams()) << "the stream still counts as running";
  ASSERT_EQ(sim.Control("clear silent"), "ok");
}

// The drain after acquisition stopped, on a link another thread has closed:
// the poll ends as soon as the link is no longer connected, and the thread is
// idle again, in both families (no wait outlives the link it waits on).
struct ClosedLinkCase {
  const char* name;
  FamilyId family;
  bool drainEnds;
  const testing::FamilyExports& f() const { return testing::ExportsOf(family); }
};

void PrintTo(const ClosedLinkCase& c, std::ostream* out) { *out << c.name; }

class DrainOnAClosedLink : public ::testing::TestWithParam<ClosedLinkCase> {
 protected:
  void SetUp() override { testing::SeamReset(GetParam().family); }
  void TearDown() override { GetParam().f().Close(0, kTimeout); }
};

TEST_P(DrainOnAClosedLink, EndsAtOnceInBothFamilies) {
  const ClosedLinkCase& c = GetParam();
  // 200 packets a second: the drain's 320 packets would take 1.6 s.
  DevsimProcess sim({std::string("family=") + c.f().devsimFamily + ",address=000000000001"}, {"--rate", "200"});
  ASSERT_TRUE(sim.running());
  ASSERT_TRUE(testing::SwitchOnAndOpen(c.f(), 0, 10000, kTimeout));
  DeviceData record{};
  ASSERT_EQ(c.f().GetData(0, kTimeout, &record), ResultOk);
  record.ioSelect = 0;
  ASSERT_EQ(c.f().Start(0, kTimeout, &record), ResultOk);
  DeviceTable& table = testing::TableOf(c.family);
  SharedRecord& shared = table.slots[0].Record;
  for (int i = 0; i < 500 && VORN_SHARED_FIELD(shared, adcPacketCount).load() < 20; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_GE(VORN_SHARED_FIELD(shared, adcPacketCount).load(), 20u);
  // Acquisition stops (the device is not told): the thread drains what the
  // device goes on sending, until the device falls silent with the link open.
  VORN_SHARED_FIELD(shared, adcRunning).store(0);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ASSERT_EQ(sim.Control("fault silent"), "ok");
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  ASSERT_EQ(Load(table.slots[0].Receive.StopAck), 0) << "draining";
  // Another thread closes the link as it would on its way to a reconnect.
  link::hooks::LinkSeam::MarkDown(LinkSocket(DriverFor(c.family), 0));
  bool idle = false;
  for (int i = 0; i < 100 && !idle; ++i) {
    idle = Load(table.slots[0].Receive.StopAck) == 1;
    if (!idle) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(idle, c.drainEnds);
}

const ClosedLinkCase kClosedLinkCases[] = {
    {"Osc", FamilyId::Osc, true},
    {"Adc4848", FamilyId::Adc4848, true},
};

INSTANTIATE_TEST_SUITE_P(Families, DrainOnAClosedLink, ::testing::ValuesIn(kClosedLinkCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vorn
