// The stream clock fitted from arrival times: the line under the earliest
// arrivals, not pulled by late reads, and the spread it leaves.
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "stream_clock.h"

namespace vorn::clock {
namespace {

// A device at 532 packets/s of 252 samples: the host nanoseconds of one
// sample.
constexpr double kNsPerSample = 1e9 / (532.0 * 252.0);
constexpr std::int64_t kStartNs = 1'700'000'000'000'000'000;

// Packet k's last sample, arriving `delayNs` after it was taken.
ClockPoint Arrival(std::int64_t k, double delayNs) {
  const std::int64_t index = (k + 1) * 252 - 1;
  return {index, kStartNs + std::llround(static_cast<double>(index) * kNsPerSample + delayNs)};
}

TEST(StreamClock, ArrivalsWithoutDelayGiveTheirOwnLineAndNoSpread) {
  std::vector<ClockPoint> points;
  for (int k = 0; k < 1000; ++k) points.push_back(Arrival(k, 0));
  const ClockFit fit = FitStreamClock(points);
  ASSERT_TRUE(fit.valid);
  EXPECT_NEAR(fit.slopeNs, kNsPerSample, 1e-6);
  for (int k : {0, 500, 999}) EXPECT_NEAR(fit.TimeAt(points[k].index), points[k].ns, 1) << k;
  EXPECT_LE(fit.maxNs, 1);
}

// Reads come late by up to 20 ms, a few at no delay at all: the line goes
// through the undelayed ones, whatever the late ones do. A least-squares
// line over the same points lies milliseconds off.
TEST(StreamClock, LateReadsDoNotPullTheLine) {
  std::mt19937_64 random(25);
  std::exponential_distribution<double> late(1.0 / 2e6);
  std::vector<ClockPoint> points;
  for (int k = 0; k < 5000; ++k) {
    double delay = k % 97 == 0 ? 0 : late(random);
    if (k >= 2000 && k < 2600) delay += 20e6;  // a stretch of very late reads
    points.push_back(Arrival(k, delay));
  }
  const ClockFit fit = FitStreamClock(points);
  ASSERT_TRUE(fit.valid);
  EXPECT_NEAR(fit.slopeNs, kNsPerSample, 1e-5);
  for (int k = 0; k < 5000; k += 97) EXPECT_NEAR(fit.TimeAt(points[k].index), Arrival(k, 0).ns, 2) << k;

  double sx = 0, sy = 0, sxx = 0, sxy = 0;
  for (const ClockPoint& p : points) {
    const double x = static_cast<double>(p.index), y = static_cast<double>(p.ns - kStartNs);
    sx += x, sy += y, sxx += x * x, sxy += x * y;
  }
  const double n = static_cast<double>(points.size());
  const double slope = (n * sxy - sx * sy) / (n * sxx - sx * sx);
  const double intercept = (sy - slope * sx) / n;
  EXPECT_GT(std::abs(intercept + slope * 1e6 - (1e6 * kNsPerSample)), 1e6) << "the case must pull least squares";
}

TEST(StreamClock, TheSpreadIsTheResidualsAboveTheLineByNearestRank) {
  // Two undelayed ends and 98 points between them, 1 ms to 98 ms late.
  std::vector<ClockPoint> points{Arrival(0, 0)};
  for (int k = 1; k <= 98; ++k) points.push_back(Arrival(k, k * 1e6));
  points.push_back(Arrival(99, 0));
  const ClockFit fit = FitStreamClock(points);
  ASSERT_TRUE(fit.valid);
  EXPECT_EQ(fit.points, 100u);
  // Residuals: 0, 0, 1, 2, ..., 98 ms; the 50th smallest is 48 ms, the 99th 97 ms.
  EXPECT_NEAR(fit.medianNs, 48e6, 2);
  EXPECT_NEAR(fit.p99Ns, 97e6, 2);
  EXPECT_NEAR(fit.maxNs, 98e6, 2);
}

TEST(StreamClock, TooFewIndicesGiveNoLineAndOneIndexKeepsItsEarliestArrival) {
  EXPECT_FALSE(FitStreamClock({}).valid);
  EXPECT_FALSE(FitStreamClock({Arrival(3, 0)}).valid);
  EXPECT_FALSE(FitStreamClock({Arrival(3, 5e6), Arrival(3, 0)}).valid);
  const ClockFit fit = FitStreamClock({Arrival(0, 0), Arrival(1, 9e6), Arrival(1, 0), Arrival(2, 0)});
  ASSERT_TRUE(fit.valid);
  EXPECT_EQ(fit.points, 3u);
  EXPECT_NEAR(fit.maxNs, 0, 1);
}

}  // namespace
}  // namespace vorn::clock
