// vornctl's ring reader on a ring and a journal of the test's own, written
// as the library's receive thread writes them: packets of samples in arrival
// order, wrapping at the end, zeros in place of lost packets, and for each
// packet an entry saying where its samples are, what became of it and when
// it arrived.
#include "ring_reader.h"

#include "journal_writer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <stdexcept>
#include <vector>

namespace vornctl {
namespace {

constexpr std::uint32_t kPerPacket = 4;
constexpr std::int64_t kPacketNs = 2'000'000;  // 500 packets a second

// A ring, its journal, and the writer's side of both.
struct Writer : JournalWriter {
  explicit Writer(std::uint32_t length) : JournalWriter(length, kPerPacket, kPacketNs) {}
};

// A reader and everything it handed out.
struct Reading {
  explicit Reading(const Writer& w)
      : writer(w), reader(w.ring.data(), static_cast<std::uint32_t>(w.ring.size()), kPerPacket) {}
  // Takes the entries written since the last look.
  void Look() {
    reader.Take(writer.entries.data() + seen, writer.entries.size() - seen, taken);
    seen = writer.entries.size();
  }
  const Writer& writer;
  RingReader reader;
  SampleBlock taken;
  std::size_t seen = 0;
};

TEST(RingReader, TakesEveryStoredSampleInOrderAcrossWrapsOfTheRing) {
  Writer w(10 * kPerPacket + 2);
  Reading r(w);
  w.Start();
  for (int look = 0; look < 6; ++look) {
    for (int p = 0; p < 3; ++p) w.Packet();
    r.Look();
  }
  ASSERT_EQ(r.taken.samples.size(), 18u * kPerPacket);
  for (std::size_t i = 0; i < r.taken.samples.size(); ++i) {
    ASSERT_EQ(r.taken.samples[i], static_cast<std::int16_t>((1 + i / kPerPacket) * 100 + i % kPerPacket)) << i;
    ASSERT_EQ(r.taken.filled[i], 0) << i;
  }
  EXPECT_EQ(r.reader.lost(), 0u);
  EXPECT_TRUE(r.taken.gaps.empty());
}

TEST(RingReader, MarksExactlyTheFilledZerosAndNeverASignalOfZeros) {
  Writer w(1000);
  Reading r(w);
  w.Start();
  w.Packet(0, 0, std::int16_t{0});  // a real packet of zeros
  w.Packet(2, 0, std::int16_t{0});  // two lost, then one more of real zeros
  w.Packet();
  r.Look();
  const std::vector<std::uint8_t> expected = [] {
    std::vector<std::uint8_t> marks(kPerPacket, 0);
    marks.insert(marks.end(), 2 * kPerPacket, 1);
    marks.insert(marks.end(), 2 * kPerPacket, 0);
    return marks;
  }();
  EXPECT_EQ(r.taken.filled, expected);
  EXPECT_EQ(r.reader.lost(), 2u);
  EXPECT_TRUE(r.taken.gaps.empty()) << "filled packets are lost frames, no gap";
}

TEST(RingReader, ASkipBeyondTheFillLimitIsAGapOfItsLength) {
  Writer w(4000);
  Reading r(w);
  w.Start();
  for (int p = 0; p < 3; ++p) w.Packet();
  const std::int64_t before = w.now;
  w.Skip(250);
  w.Packet();
  r.Look();
  ASSERT_EQ(r.taken.gaps.size(), 1u);
  const Gap& gap = r.taken.gaps[0];
  EXPECT_EQ(gap.sample, 3u * kPerPacket);
  // The 250 jumped over and the packet that showed the jump.
  EXPECT_EQ(gap.lostPackets, 251u);
  EXPECT_EQ(gap.lostSamples, 251u * kPerPacket);
  EXPECT_EQ(gap.fromNs, before);
  EXPECT_EQ(gap.toNs, w.now);
  EXPECT_EQ(r.taken.samples.size(), 4u * kPerPacket);
  EXPECT_EQ(r.reader.lost(), 251u);
  // The device's index goes on past the gap (packet 1 to packet 255): one clock.
  const auto t0 = r.reader.TimeOf(0), tAfter = r.reader.TimeOf(3 * kPerPacket);
  ASSERT_TRUE(t0 && tAfter);
  EXPECT_NEAR(static_cast<double>(*tAfter - *t0), 254.0 * kPacketNs, 1000.0);
}

TEST(RingReader, AStreamThatEndsAndStartsAgainIsAGapWithItsCauseAndItsOwnClock) {
  Writer w(4000);
  Reading r(w);
  w.Start();
  for (int p = 0; p < 5; ++p) w.Packet();
  r.Look();
  w.entries.push_back(w.Event(VornJournalLinkDown));
  r.Look();
  EXPECT_TRUE(r.reader.StreamDown());
  EXPECT_EQ(r.reader.downCause(), "the link dropped");
  const std::int64_t last = w.now;
  w.now += 3'500'000'000;
  w.entries.push_back(w.Event(VornJournalLinkUp));
  w.Start();
  for (int p = 0; p < 5; ++p) w.Packet();
  r.Look();
  EXPECT_FALSE(r.reader.StreamDown());
  ASSERT_EQ(r.taken.gaps.size(), 1u);
  EXPECT_EQ(r.taken.gaps[0].sample, 5u * kPerPacket);
  EXPECT_EQ(r.taken.gaps[0].cause, "the link dropped");
  EXPECT_EQ(r.taken.gaps[0].fromNs, last);
  EXPECT_NEAR(r.taken.gaps[0].seconds(), 3.502, 1e-6);
  ASSERT_EQ(r.reader.Segments().size(), 2u);
  // Each stream on its own clock: the first sample after the gap is timed
  // by the second stream's arrivals.
  const auto after = r.reader.TimeOf(5 * kPerPacket);
  ASSERT_TRUE(after);
  EXPECT_NEAR(static_cast<double>(*after - last), 3.5e9 + kPacketNs / kPerPacket, 1e3);
}

TEST(RingReader, TheRunsOwnStopIsNoGap) {
  Writer w(4000);
  Reading r(w);
  w.Start();
  w.Packet();
  r.Look();
  r.reader.Stopping();
  w.entries.push_back(w.Event(VornJournalStreamEnd));
  w.entries.push_back(w.Event(VornJournalStop));
  r.Look();
  EXPECT_FALSE(r.reader.StreamDown());
  EXPECT_TRUE(r.taken.gaps.empty());
}

TEST(RingReader, TheClockIsTheLowerEdgeOfTheArrivalsNotPulledByLateReads) {
  Writer w(100000);
  Reading r(w);
  w.Start();
  for (int p = 0; p < 400; ++p) w.Packet(0, p % 7 == 3 ? 9'000'000 : (p % 5) * 1000);
  r.Look();
  // Sample i of packet c (c from 1) lies at the packet's arrival, on the
  // line of the least-delayed ones.
  for (std::uint64_t c : {1u, 100u, 399u}) {
    const auto t = r.reader.TimeOf(c * kPerPacket - 1);
    ASSERT_TRUE(t);
    EXPECT_NEAR(static_cast<double>(*t), 1e9 + static_cast<double>(c) * kPacketNs, 1500.0) << c;
  }
}

TEST(RingReader, AWriterAWholeRingAheadIsAnOverrunNotSilentLoss) {
  Writer w(10 * kPerPacket);
  Reading r(w);
  w.Start();
  w.Packet();
  r.Look();
  for (int p = 0; p < 10; ++p) w.Packet();
  EXPECT_THROW(r.Look(), std::runtime_error);
}

TEST(RingReader, SamplesSinceTheLastStartCountFromItsEntry) {
  Writer w(4000);
  w.Start();
  w.Packet();
  w.Start();
  w.Packet(1);
  w.Packet();
  EXPECT_EQ(SamplesSinceLastStart(w.entries), std::optional<std::uint64_t>(3 * kPerPacket));
  EXPECT_EQ(SamplesSinceLastStart({}), std::nullopt);
}

}  // namespace
}  // namespace vornctl
