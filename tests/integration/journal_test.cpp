// The acquisition journal against vorn-devsim, in both families: every
// packet the receive thread takes has its entry, with the outcome the ring
// shows (stored, filled after lost packets, skipped beyond the limit,
// dropped), its place in the ring, its arrival time (never before the
// simulator sent it) and its link; Start, Stop and the stream's end are
// marked; another process reads the same journal.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "family_exports.h"
#include "json_value.h"
#include "sim_radio.h"
#include "record/device_data.h"
#include "test_seam.h"

namespace vorn {
namespace {

using devsim_test::JsonValue;
using testing::DevsimProcess;

constexpr std::int32_t kTimeout = 1000;
constexpr std::uint32_t kSamples = 252;

using testing::FamilyExports;
const FamilyExports& k4848 = testing::Exports4848();

// The family of a case, named as the simulator names it.
const FamilyExports& CallsOf(const std::string& family) {
  return family == testing::ExportsOsc().devsimFamily ? testing::ExportsOsc() : k4848;
}

DeviceData Record(const FamilyExports& f) {
  DeviceData record{};
  f.GetData(0, kTimeout, &record);
  return record;
}

std::uint32_t Configure(const FamilyExports& f, std::uint32_t ringLength = kRingSamples) {
  DeviceData record = Record(f);
  record.adcChannelMask = 1;
  if (const std::uint32_t r = f.PutInfo(0, kTimeout, &record); r != ResultOk) return r;
  record = Record(f);
  record.ioSelect = 0;
  record.adcBufferSize = ringLength;
  return f.BufferSize(0, kTimeout, &record);
}

std::uint32_t RunInput(const FamilyExports& f, bool start) {
  DeviceData record = Record(f);
  record.ioSelect = 0;
  return start ? f.Start(0, kTimeout, &record) : f.Stop(0, kTimeout, &record);
}

bool AwaitPackets(const FamilyExports& f, std::uint64_t packets) {
  for (int i = 0; i < 1000; ++i) {
    if (Record(f).adcPacketCount >= packets) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// Every entry the journal holds, read in pieces as an application would.
std::vector<VornJournalEntry> ReadWholeJournal(const FamilyExports& f, std::uint32_t& result) {
  std::vector<VornJournalEntry> all;
  VornJournalEntry piece[100];
  VornJournalCursor cursor{};
  cursor.capacity = 100;
  for (int call = 0; call < 1000; ++call) {
    result = f.JournalRead(0, &cursor, piece);
    if (result != ResultOk || cursor.count == 0) break;
    EXPECT_EQ(cursor.missed, 0u);
    all.insert(all.end(), piece, piece + cursor.count);
  }
  return all;
}

// The journal's entries of one kind, by packet counter.
std::map<std::uint64_t, VornJournalEntry> ByCounter(const std::vector<VornJournalEntry>& entries,
                                                    std::initializer_list<std::uint16_t> kinds) {
  std::map<std::uint64_t, VornJournalEntry> found;
  for (const VornJournalEntry& e : entries) {
    for (std::uint16_t kind : kinds) {
      if (e.kind == kind) found[e.counter] = e;
    }
  }
  return found;
}

std::size_t IndexOf(const std::vector<VornJournalEntry>& entries, std::uint16_t kind, std::size_t from = 0) {
  for (std::size_t i = from; i < entries.size(); ++i) {
    if (entries[i].kind == kind) return i;
  }
  return entries.size();
}

// What a fault makes of the stream, as the journal must tell it.
struct Case {
  const char* family;
  const char* fault;
  std::uint64_t lastCounter;  // wait until the ring has this many
  // Packets with an outcome other than a plain store: counter -> (kind,
  // lost packets).
  std::map<std::uint64_t, std::pair<std::uint16_t, std::uint32_t>> marked;
  std::uint32_t strays;
  std::uint32_t endsInStream;  // EndPackets while acquisition ran
  std::uint32_t ringLength = kRingSamples;
};

void PrintTo(const Case& c, std::ostream* out) {
  *out << c.family << " " << (*c.fault ? c.fault : "no fault");
  if (c.ringLength != kRingSamples) *out << ", ring " << c.ringLength;
}

class JournalOfAStream : public ::testing::TestWithParam<Case> {
 protected:
  void SetUp() override { testing::SeamReset(CallsOf(GetParam().family).id); }
  void TearDown() override { CallsOf(GetParam().family).Close(0, kTimeout); }
};

TEST_P(JournalOfAStream, HoldsEachPacketsOutcomePlaceAndTimeBetweenStartAndStop) {
  const Case& c = GetParam();
  const FamilyExports& f = CallsOf(c.family);
  std::vector<std::string> options = {"--rate", "1000", "--send-log", "4096"};
  if (*c.fault) options.insert(options.end(), {"--fault", c.fault});
  DevsimProcess sim({std::string("family=") + f.devsimFamily + ",address=000000000001"}, options);
  ASSERT_TRUE(sim.running());
  ASSERT_TRUE(testing::SwitchOnAndOpen(f, 0, 10000, kTimeout));
  ASSERT_EQ(Configure(f, c.ringLength), ResultOk);
  ASSERT_EQ(RunInput(f, true), ResultOk);
  ASSERT_TRUE(AwaitPackets(f, c.lastCounter));
  ASSERT_EQ(RunInput(f, false), ResultOk);

  std::uint32_t result = 0;
  const std::vector<VornJournalEntry> entries = ReadWholeJournal(f, result);
  ASSERT_EQ(result, ResultOk);
  ASSERT_FALSE(entries.empty());
  for (std::size_t i = 0; i < entries.size(); ++i) ASSERT_EQ(entries[i].sequence, entries[0].sequence + i);

  // The stream's bounds: a link up, Start, then the packets, Stop, and the
  // drain to the device's EndPacket.
  const std::size_t start = IndexOf(entries, VornJournalStart);
  const std::size_t stop = IndexOf(entries, VornJournalStop);
  ASSERT_LT(start, entries.size());
  ASSERT_LT(stop, entries.size());
  EXPECT_LT(IndexOf(entries, VornJournalLinkUp), start);
  EXPECT_EQ(IndexOf(entries, VornJournalStart, start + 1), entries.size()) << "one Start";
  // The EndPacket that answers the stop comes after the Stop (the drain met
  // it) or just before it (the stream met it before the thread saw the stop).
  const bool endBeforeStop = entries[stop - 1].kind == VornJournalStreamEnd;
  EXPECT_TRUE(endBeforeStop || IndexOf(entries, VornJournalStreamEnd, stop) < entries.size())
      << "the stream's end after the stop";
  std::uint32_t endsBeforeStop = 0;
  for (std::size_t i = start; i < stop - (endBeforeStop ? 1 : 0); ++i) {
    endsBeforeStop += entries[i].kind == VornJournalStreamEnd;
  }
  EXPECT_EQ(endsBeforeStop, c.endsInStream);

  // Every packet stored between Start and Stop: its counter, its place right
  // after the one before, its link, and times that never go back.
  const std::uint32_t generation = entries[start].linkGeneration;
  std::uint64_t ringAt = 0;
  std::int64_t lastArrival = entries[start].monotonicNs;
  std::uint32_t strays = 0;
  std::uint64_t wraps = 0;
  std::uint64_t written = 0;  // samples, zeros included
  bool wrapDue = false;       // the last store passed the ring's end
  std::map<std::uint64_t, std::pair<std::uint16_t, std::uint32_t>> marked;
  for (std::size_t i = start + 1; i < stop; ++i) {
    const VornJournalEntry& e = entries[i];
    SCOPED_TRACE(std::to_string(e.counter) + " kind " + std::to_string(e.kind));
    EXPECT_GE(e.monotonicNs, lastArrival);
    lastArrival = e.monotonicNs;
    EXPECT_EQ(e.linkGeneration, generation);
    EXPECT_EQ(e.kind == VornJournalRingWrap, wrapDue) << "a wrap, right after the store that passed the end";
    wrapDue = false;
    if (e.kind == VornJournalRingWrap) {
      EXPECT_EQ(e.counter, ++wraps);
      continue;
    }
    if (e.kind == VornJournalDropped) {
      strays += e.reason == VornJournalStray;
      EXPECT_TRUE(e.reason == VornJournalStray || e.reason == VornJournalDrained) << e.reason;
      continue;
    }
    if (e.kind == VornJournalStreamEnd) continue;
    ASSERT_TRUE(e.kind == VornJournalStored || e.kind == VornJournalFilled || e.kind == VornJournalSkipped);
    if (e.kind != VornJournalStored) marked[e.counter] = {e.kind, e.lostPackets};
    if (e.kind == VornJournalSkipped) continue;
    EXPECT_EQ(e.ringPosition, ringAt);
    EXPECT_EQ(e.samples, kSamples);
    EXPECT_EQ(e.zeroSamples, e.lostPackets * kSamples);
    EXPECT_EQ(e.ringLength, c.ringLength);
    wrapDue = ringAt + e.zeroSamples + e.samples >= c.ringLength;
    written += e.zeroSamples + e.samples;
    ringAt = (ringAt + e.zeroSamples + e.samples) % c.ringLength;
  }
  EXPECT_EQ(wraps, written / c.ringLength);
  if (c.ringLength < kRingSamples) {
    EXPECT_GE(wraps, 1u);
  }
  EXPECT_EQ(marked, c.marked);
  EXPECT_EQ(strays, c.strays);
  // The ring's published position is where the journal's last store ends.
  EXPECT_EQ(Record(f).adcWritePos, ringAt);

  // No packet arrived before the simulator had sent it.
  const auto report = JsonValue::Parse(sim.Control("report"));
  ASSERT_TRUE(report);
  std::map<std::uint64_t, std::int64_t> sentAt;
  const JsonValue& sent = (*report)["devices"][0]["send_log"]["packets"];
  for (std::size_t i = 0; i < sent.size(); ++i) sentAt[sent[i][0].u()] = sent[i][1].i();
  const auto stored = ByCounter(entries, {VornJournalStored, VornJournalFilled});
  EXPECT_GE(stored.size(), 20u);
  for (const auto& [counter, e] : stored) {
    const auto it = sentAt.find(counter);
    ASSERT_NE(it, sentAt.end()) << "packet " << counter << " stored but never sent";
    EXPECT_GE(e.monotonicNs, it->second) << "packet " << counter;
  }
}

INSTANTIATE_TEST_SUITE_P(Faults, JournalOfAStream,
                         ::testing::Values(Case{"4848", "", 40, {}, 0, 0}, Case{"osc", "", 40, {}, 0, 0},
                                           // Rings that wrap: inside a packet, and right at
                                           // a packet's end (8064 = 32 packets).
                                           Case{"osc", "", 40, {}, 0, 0, 8164}, Case{"4848", "", 40, {}, 0, 0, 8064},
                                           // Two packets lost after the first 16: filled with zeros.
                                           Case{"4848", "lose=20-21", 40, {{22, {VornJournalFilled, 2}}}, 0, 0},
                                           Case{"osc", "lose=20-21", 40, {{22, {VornJournalFilled, 2}}}, 0, 0},
                                           // A jump beyond 200: the packet that shows it is skipped.
                                           Case{"4848", "lose=30-230", 240, {{231, {VornJournalSkipped, 201}}}, 0, 0},
                                           // An EndPacket while acquisition runs: marked, and the stream goes on.
                                           Case{"4848", "end-at=20", 40, {}, 0, 1},
                                           // A stray packet: the drain that follows reads 319 more,
                                           // and the next packet is a jump.
                                           Case{"osc", "stray-at=20", 350, {{340, {VornJournalSkipped, 319}}}, 1, 0}));

// A process that attached to the device reads the same journal.
VORN_CHILD_ROUTINE(attach_and_read_journal) {
  const FamilyExports& f = CallsOf(args.empty() ? "4848" : args[0]);
  if (f.Open(0, 10000, kTimeout, 0) != ResultOk) return 10;
  std::uint32_t result = 0;
  const std::vector<VornJournalEntry> entries = ReadWholeJournal(f, result);
  if (result != ResultOk) return 11;
  const std::size_t start = IndexOf(entries, VornJournalStart);
  if (start == entries.size()) return 12;
  std::uint64_t stored = 0;
  for (std::size_t i = start; i < entries.size(); ++i) stored += entries[i].kind == VornJournalStored;
  if (stored < 20) return 13;
  return f.Close(0, kTimeout) == ResultOk ? 0 : 14;
}

class JournalOfADevice : public ::testing::Test {
 protected:
  void SetUp() override { testing::SeamReset(FamilyId::Adc4848); }
  void TearDown() override { VornClose_4848(0, kTimeout); }
};

TEST_F(JournalOfADevice, IsReadByAnotherProcessAndRefusedWithoutAnOpenOrACursor) {
  VornJournalCursor cursor{};
  EXPECT_EQ(VornJournalRead_4848(0, &cursor, nullptr), ResultNotOpen);
  EXPECT_EQ(VornJournalRead_4848(11, &cursor, nullptr), ResultBadNumber);
  DevsimProcess sim({"family=4848,address=000000000001"}, {"--rate", "1000"});
  ASSERT_TRUE(sim.running());
  ASSERT_TRUE(testing::SwitchOnAndOpen(k4848, 0, 10000, kTimeout));
  ASSERT_EQ(Configure(k4848), ResultOk);
  EXPECT_EQ(VornJournalRead_4848(0, nullptr, nullptr), ResultBadRecord);
  cursor.capacity = 1;
  EXPECT_EQ(VornJournalRead_4848(0, &cursor, nullptr), ResultBadRecord);
  ASSERT_EQ(RunInput(k4848, true), ResultOk);
  ASSERT_TRUE(AwaitPackets(k4848, 30));
  EXPECT_EQ(testing::WaitChild(testing::SpawnChild("attach_and_read_journal", {"4848"})), 0);
  ASSERT_EQ(RunInput(k4848, false), ResultOk);
  // A look with no room tells where the journal stands.
  cursor = VornJournalCursor{};
  ASSERT_EQ(VornJournalRead_4848(0, &cursor, nullptr), ResultOk);
  EXPECT_EQ(cursor.count, 0u);
  EXPECT_GT(cursor.written, 30u);
}

// A link that drops while the device streams: the journal marks it down
// after the last packet that came on it, and up again with the next
// generation once the link is rebuilt.
TEST_F(JournalOfADevice, MarksALinkThatDropsUnderTheStreamAndComesBack) {
  DevsimProcess sim({"family=4848,address=000000000001"}, {"--rate", "1000"});
  ASSERT_TRUE(sim.running());
  ASSERT_TRUE(testing::SwitchOnAndOpen(k4848, 0, 10000, kTimeout));
  ASSERT_EQ(Configure(k4848), ResultOk);
  ASSERT_EQ(RunInput(k4848, true), ResultOk);
  ASSERT_TRUE(AwaitPackets(k4848, 30));
  ASSERT_EQ(sim.Control("fault drop"), "ok");
  std::vector<VornJournalEntry> entries;
  std::size_t up = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline) {
    std::uint32_t result = 0;
    entries = ReadWholeJournal(k4848, result);
    ASSERT_EQ(result, ResultOk);
    const std::size_t down = IndexOf(entries, VornJournalLinkDown);
    up = IndexOf(entries, VornJournalLinkUp, down);
    if (up < entries.size()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  const std::size_t start = IndexOf(entries, VornJournalStart);
  const std::size_t down = IndexOf(entries, VornJournalLinkDown);
  ASSERT_LT(start, down);
  ASSERT_LT(up, entries.size()) << "the rebuilt link is not in the journal";
  const std::uint32_t dropped = entries[start].linkGeneration;
  EXPECT_EQ(entries[down].linkGeneration, dropped);
  EXPECT_GT(entries[up].linkGeneration, dropped);
  EXPECT_GE(entries[down].monotonicNs, entries[down - 1].monotonicNs);
  for (std::size_t i = start + 1; i < down; ++i) {
    if (entries[i].kind == VornJournalStored) {
      EXPECT_EQ(entries[i].linkGeneration, dropped) << i;
    }
  }
  std::uint64_t storedBefore = 0;
  for (std::size_t i = start; i < down; ++i) storedBefore += entries[i].kind == VornJournalStored;
  EXPECT_GE(storedBefore, 30u);
}

}  // namespace
}  // namespace vorn
