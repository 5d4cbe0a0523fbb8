// The view's store of frames: what it keeps, the columns' minima and maxima,
// the trigger search and the readings, on streams the test makes.
#include "trace_store.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace vornctl::view {
namespace {

// A sawtooth in channel 0 (step `step`, wrapping at 16 bits) and its
// negation in channel 1.
std::vector<std::int16_t> Sawtooth(std::size_t frames, int step) {
  std::vector<std::int16_t> samples;
  for (std::size_t f = 0; f < frames; ++f) {
    const auto v = static_cast<std::int16_t>(static_cast<std::uint16_t>(f * step));
    samples.push_back(v);
    samples.push_back(static_cast<std::int16_t>(-v - 1));
  }
  return samples;
}

TEST(TraceStore, KeepsTheNewestFramesAndHoldsAPartialFrame) {
  TraceStore store(2, 100);
  const std::vector<std::int16_t> samples = Sawtooth(250, 7);
  store.Append(samples.data(), 3);  // a frame and a half
  EXPECT_EQ(store.end(), 1u);
  store.Append(samples.data() + 3, samples.size() - 3);
  EXPECT_EQ(store.end(), 250u);
  EXPECT_EQ(store.begin(), 150u);
  EXPECT_EQ(store.At(200, 0), static_cast<std::int16_t>(200 * 7));
  EXPECT_EQ(store.At(249, 1), static_cast<std::int16_t>(-(249 * 7) - 1));
  store.AppendGap(10);
  EXPECT_EQ(store.end(), 260u);
  EXPECT_EQ(store.At(255, 0), 0);
}

TEST(TraceStore, AColumnHoldsTheSmallestAndLargestOfItsFrames) {
  TraceStore store(2, 100000);
  const std::vector<std::int16_t> samples = Sawtooth(20000, 7);
  store.Append(samples.data(), samples.size());
  // Frames 4600..4700 hold the fall from the top to the bottom.
  const ColumnValues wrap = store.Column(0, 4600, 4700);
  EXPECT_TRUE(wrap.any);
  EXPECT_EQ(wrap.low, static_cast<std::int16_t>(4682 * 7));
  EXPECT_EQ(wrap.high, static_cast<std::int16_t>(4681 * 7));
  const std::vector<ColumnValues> columns = store.Columns(0, 100, 2.5, 4);
  ASSERT_EQ(columns.size(), 4u);
  EXPECT_EQ(columns[0].low, 700);
  EXPECT_EQ(columns[0].high, 102 * 7);  // [100, 102.5) reaches into frame 102
  EXPECT_EQ(columns[3].high, 109 * 7);  // [107.5, 110)
  EXPECT_FALSE(store.Column(0, 30000, 30010).any);
}

TEST(TraceStore, TheTriggerIsTheLastCrossingInItsDirection) {
  TraceStore store(2, 100000);
  const std::vector<std::int16_t> samples = Sawtooth(30000, 7);
  store.Append(samples.data(), samples.size());
  struct Case {
    std::size_t channel;
    int level;
    Edge edge;
    std::uint64_t expected;
  };
  // Channel 0 rises through 0 at frames 0, 9363, 18725, 28087 and falls
  // (wraps) at 4682 + k * 9362.3; channel 1 mirrors it.
  const Case cases[] = {
      {0, 0, Edge::Rising, 28087},
      {0, 0, Edge::Falling, 23406},
      {0, 7000, Edge::Rising, 28087 + 1000},
      {1, 0, Edge::Falling, 28087},
  };
  for (const Case& c : cases) {
    const auto found = store.FindTrigger(c.channel, c.level, c.edge, 64, 1, 30000);
    ASSERT_TRUE(found.has_value()) << c.level;
    EXPECT_EQ(*found, c.expected) << "channel " << c.channel << " level " << c.level;
  }
  EXPECT_FALSE(store.FindTrigger(0, 0, Edge::Rising, 64, 28100, 30000).has_value());
}

TEST(TraceStore, ReadingsOfASawtooth) {
  TraceStore store(2, 100000);
  const std::vector<std::int16_t> samples = Sawtooth(93623, 7);
  store.Append(samples.data(), samples.size());
  const double step = 10.0 / 32768;
  const Readings r = store.Measure(0, 0, 93623, step, 1000.0);
  ASSERT_TRUE(r.any);
  EXPECT_NEAR(r.frequency, 1000.0 / (65536.0 / 7), 0.01);
  EXPECT_NEAR(r.peakToPeak, 65535 * step, 7 * step);
  EXPECT_NEAR(r.mean, 0, 0.01);
  EXPECT_NEAR(r.rms, 10.0 / std::sqrt(3.0), 0.01);
}

}  // namespace
}  // namespace vornctl::view
