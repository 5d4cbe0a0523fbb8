// A local device's stream into the view, from a ring and a journal the test
// writes as the library's receive thread does: lost spans where the library
// filled zeros and where the counter jumped or the stream began again after
// a drop, the frames' arrival times, the rate and host times from the
// stream's fitted clock.
#include "journal_feed.h"

#include "journal_writer.h"

#include <gtest/gtest.h>

#include <vector>

namespace vornctl::view {
namespace {

constexpr std::uint32_t kPacket = 252;
constexpr std::int64_t kPacketNs = 2'000'000;  // 500 packets a second
constexpr std::int64_t kUtcMinusMonotonic = 1'700'000'000'000'000'000;

// A ring of 4 channels, its journal, and the writer's side of both.
struct Writer : JournalWriter {
  Writer() : JournalWriter(64 * kPacket, kPacket, kPacketNs) { utcMinusMonotonicNs = kUtcMinusMonotonic; }
  // `count` packets, the first after `lost` lost ones filled with zeros.
  void Packets(int count, std::uint32_t lost = 0) {
    for (int p = 0; p < count; ++p, lost = 0) Packet(lost, 0, std::int16_t{100});
  }
};

// The feed and the device's frames, looking at what was written since.
struct Viewing {
  explicit Viewing(const Writer& w)
      : writer(w), reader(w.ring.data(), static_cast<std::uint32_t>(w.ring.size()), kPacket), feed(reader, 4) {}
  void Look() {
    feed.Take(writer.entries.data() + seen, writer.entries.size() - seen, store, timeline);
    seen = writer.entries.size();
  }
  const Writer& writer;
  RingReader reader;
  JournalFeed feed;
  TraceStore store{4, 1'000'000};
  StreamTimeline timeline;
  std::size_t seen = 0;
};

TEST(JournalFeed, LostSpansArrivalsAndRateFromTheEntries) {
  Writer w;
  Viewing v(w);
  w.Start();
  for (int look = 0; look < 50; ++look) {
    w.Packets(20);
    v.Look();
  }
  // Two packets lost before the next: their zeros, then its samples.
  w.Packets(10, 2);
  v.Look();
  w.Skip(500);
  w.Packets(10);
  v.Look();

  // 1000 packets of 63 frames, then 126 frames of zeros.
  const std::vector<FrameSpan> lost = v.timeline.LostIn(0, 1'000'000);
  ASSERT_EQ(lost.size(), 2u);
  EXPECT_EQ(lost[0].first, 63000u);
  EXPECT_EQ(lost[0].end, 63126u);
  // The jump: its 501 packets as frames of zeros where the stream goes on,
  // 10 packets later.
  const std::uint64_t jump = 63126u + 10 * 63;
  EXPECT_EQ(lost[1].first, jump);
  EXPECT_EQ(lost[1].end, jump + 501 * 63);
  EXPECT_EQ(v.store.end(), jump + 501 * 63 + 10 * 63);
  EXPECT_EQ(v.feed.lost(), 2u + 501u);
  EXPECT_NEAR(v.timeline.FrameRate(), 500.0 * 63, 1.0);
  // Frame 62 came with the first packet, frame 63 with the second.
  EXPECT_NEAR(v.timeline.ArrivalOf(62) - 1.7e9, 1.002, 1e-6);
  EXPECT_NEAR(v.timeline.ArrivalOf(63) - 1.7e9, 1.004, 1e-6);
  EXPECT_EQ(v.timeline.ArrivalOf(10'000'000), 0.0);
  // The clock: a frame 10 packets on lies 20 ms later, after the jump too.
  const double at = *v.timeline.HostNsOf(6300);
  EXPECT_NEAR(*v.timeline.HostNsOf(6930) - at, 20e6, 1e3);
  EXPECT_NEAR(*v.timeline.HostNsOf(static_cast<double>(jump + 501 * 63)) - *v.timeline.HostNsOf(jump), 501 * 2e6, 1e3);
  EXPECT_NEAR(*v.timeline.FrameAtNs(at), 6300, 0.01);
}

TEST(JournalFeed, AStreamBegunAgainAfterADropFollowsAGapAsLongAsTheLinkWasAway) {
  Writer w;
  Viewing v(w);
  w.Start();
  for (int look = 0; look < 5; ++look) {
    w.Packets(20);
    v.Look();
  }
  w.entries.push_back(w.Event(VornJournalLinkDown));
  v.Look();
  // Away for a second, then the view starts the acquisition again.
  w.now += 1'000'000'000;
  w.Start();
  for (int look = 0; look < 5; ++look) {
    w.Packets(20);
    v.Look();
  }
  const std::vector<FrameSpan> lost = v.timeline.LostIn(0, 1'000'000);
  ASSERT_EQ(lost.size(), 1u);
  EXPECT_EQ(lost[0].first, 6300u);
  // The time from the last packet before to the first after, at 31500
  // frames a second.
  EXPECT_NEAR(static_cast<double>(lost[0].end - lost[0].first), 1.002 * 31500, 2.0);
  EXPECT_EQ(v.store.end(), lost[0].end + 6300);
  // The new stream's frames have their arrivals and their own clock.
  EXPECT_NEAR(v.timeline.ArrivalOf(lost[0].end) - 1.7e9, static_cast<double>(w.now - 99 * kPacketNs) / 1e9, 1e-6);
  EXPECT_NEAR(*v.timeline.HostNsOf(static_cast<double>(v.store.end())), static_cast<double>(w.now), 1e6);
}

TEST(JournalFeed, EntriesBeforeTheFirstStartAreAnotherRunsAndTakeNothing) {
  Writer w;
  w.Packets(3);
  Viewing v(w);
  v.Look();
  EXPECT_EQ(v.store.end(), 0u);
  EXPECT_EQ(v.timeline.ArrivalOf(0), 0.0);
  w.Start();
  w.Packets(1);
  v.Look();
  EXPECT_EQ(v.store.end(), 63u);
  EXPECT_NEAR(v.timeline.ArrivalOf(0) - 1.7e9, static_cast<double>(w.now) / 1e9, 1e-6);
}

}  // namespace
}  // namespace vornctl::view
