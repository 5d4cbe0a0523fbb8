// A rig's device stream into the view, from blocks the test makes: the
// codes in order, the lost ranges as lost spans, the arrival times in UTC,
// the stream clock on the view host's clock; a block the view did not get,
// a block had twice and a new run.
#include "block_feed.h"

#include <gtest/gtest.h>

namespace vornctl::view {
namespace {

namespace rig = vorn::rig;

constexpr std::size_t kChannels = 2;
constexpr double kSamplesPerSecond = 1000.0 * kChannels;  // 1000 frames a second
constexpr std::int64_t kOriginNs = 5'000'000'000;         // the publisher's clock at sample 0
constexpr double kHostOffsetNs = -1e9;                    // the view host's clock runs a second behind
constexpr double kWallMinusMonotonicNs = 1.7e18;

// Block `index` of run `run`: 200 samples (100 frames) of value `index`;
// run n's clock starts (n - 1) * 100 s after the first's.
rig::Block BlockOf(std::uint64_t run, std::uint64_t index) {
  rig::Block b;
  b.runId = run;
  b.sequence = index + 1;
  b.firstSample = index * 200;
  b.sampleCount = 200;
  b.channelMask = 0x3;
  b.codes.assign(200, static_cast<std::int16_t>(index));
  b.clock = {kOriginNs + static_cast<std::int64_t>(run - 1) * 100'000'000'000, kSamplesPerSecond};
  b.arrivals.push_back({b.firstSample + 200, b.clock.originNs + static_cast<std::int64_t>((index + 1) * 100'000'000)});
  return b;
}

struct Feeding {
  BlockFeed feed{kChannels, kHostOffsetNs, kWallMinusMonotonicNs};
  TraceStore store{kChannels, 100000};
  StreamTimeline timeline;
  void Take(const rig::Block& b) { feed.Take(b, store, timeline); }
};

TEST(BlockFeed, CodesLostRangesArrivalsAndTheClock) {
  Feeding f;
  // The view joins in the run's block 10.
  for (std::uint64_t i = 10; i < 20; ++i) {
    rig::Block b = BlockOf(1, i);
    if (i == 12) b.lost.push_back({b.firstSample + 50, 60, rig::LostCause::SpoolFull});
    f.Take(b);
  }
  EXPECT_EQ(f.store.end(), 1000u);
  EXPECT_EQ(f.store.At(0, 0), 10);
  EXPECT_EQ(f.store.At(999, 1), 19);
  const std::vector<FrameSpan> lost = f.timeline.LostIn(0, 1000);
  ASSERT_EQ(lost.size(), 1u);
  EXPECT_EQ(lost[0].first, 225u);
  EXPECT_EQ(lost[0].end, 255u);
  EXPECT_EQ(f.feed.lostSamples(), 60u);
  EXPECT_EQ(f.feed.lastCause(), "publisher spool full");
  EXPECT_NEAR(f.timeline.FrameRate(), 1000.0, 1e-9);
  // Frame 0 of the view is sample 2000 of the run: a second after the
  // origin on the publisher's clock, a second earlier on the view's.
  EXPECT_NEAR(*f.timeline.HostNsOf(0), static_cast<double>(kOriginNs), 1.0);
  EXPECT_NEAR(*f.timeline.FrameAtNs(static_cast<double>(kOriginNs) + 0.5e9), 500.0, 1e-6);
  // The frames of block 10 had arrived 1.1 s after the origin, by the
  // publisher's wall clock.
  EXPECT_NEAR(f.timeline.ArrivalOf(99), (kWallMinusMonotonicNs + kOriginNs + 1.1e9) / 1e9, 1e-6);
}

TEST(BlockFeed, AMissingBlockIsAGapAndABlockHadTwiceIsPassedOver) {
  Feeding f;
  f.Take(BlockOf(1, 0));
  f.Take(BlockOf(1, 2));
  f.Take(BlockOf(1, 2));
  f.Take(BlockOf(1, 1));
  f.Take(BlockOf(1, 3));
  EXPECT_EQ(f.store.end(), 400u);
  const std::vector<FrameSpan> lost = f.timeline.LostIn(0, 1000);
  ASSERT_EQ(lost.size(), 1u);
  EXPECT_EQ(lost[0].first, 100u);
  EXPECT_EQ(lost[0].end, 200u);
  EXPECT_EQ(f.store.At(200, 0), 2);
  EXPECT_EQ(f.store.At(300, 0), 3);
  EXPECT_EQ(f.feed.lastCause(), "blocks the view did not get");
}

TEST(BlockFeed, ANewRunFollowsAGapAsLongAsTheTimeBetweenTheRuns) {
  Feeding f;
  for (std::uint64_t i = 0; i < 5; ++i) f.Take(BlockOf(1, i));
  // Run 2's clock starts 100 s after run 1's: 99.5 s after run 1's last
  // sample.
  f.Take(BlockOf(2, 0));
  const std::vector<FrameSpan> lost = f.timeline.LostIn(0, 1'000'000);
  ASSERT_EQ(lost.size(), 1u);
  EXPECT_EQ(lost[0].first, 500u);
  EXPECT_EQ(lost[0].end, 500u + 99500u);
  EXPECT_EQ(f.store.end(), 500u + 99500u + 100u);
  // Each run's frames on its own clock.
  EXPECT_NEAR(*f.timeline.HostNsOf(100000), kOriginNs + 100e9 + kHostOffsetNs, 1.0);
  EXPECT_NEAR(*f.timeline.HostNsOf(100), kOriginNs + 0.1e9 + kHostOffsetNs, 1.0);
}

}  // namespace
}  // namespace vornctl::view
