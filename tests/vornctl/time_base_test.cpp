// vornctl's time base on looks of the test's own: a start-up burst, then
// packets arriving at a steady rate and seen at looks of uneven spacing.
#include "time_base.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace vornctl {
namespace {

constexpr double kPacketsPerSecond = 400;
constexpr std::uint64_t kPerPacket = 252;

// The samples that have arrived by `t` when packet p arrives at
// `first + p / rate`.
std::uint64_t ArrivedBy(double t, double first) {
  if (t < first) return 0;
  return (static_cast<std::uint64_t>((t - first) * kPacketsPerSecond) + 1) * kPerPacket;
}

TEST(TimeBase, MeasuresTheRateAfterTheStartUpBurstNotOverIt) {
  struct Case {
    const char* what;
    std::size_t channels;
    double burstSeconds;  // what arrived before the first look, all at once
  };
  const Case cases[] = {{"one channel, no burst", 1, 0.0},
                        {"one channel, a burst of 50 ms", 1, 0.05},
                        {"four channels, a burst of 120 ms", 4, 0.12}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TimeBase base(c.channels);
    base.Started(0);
    // The burst: packets from -burst on, seen at the first look, 10 ms in.
    const double first = 0.01 - c.burstSeconds;
    // Looks every 7 to 13 ms, for two seconds.
    double t = 0.01;
    for (int i = 0; t < 2.0; ++i) {
      base.Look(t, ArrivedBy(t, first));
      t += 0.007 + 0.006 * ((i * 7919) % 11) / 10.0;
    }
    const double expected = kPacketsPerSecond * kPerPacket / c.channels;
    EXPECT_NEAR(base.FrameRate(), expected, expected * 0.002);
    EXPECT_NEAR(base.MeasuredSeconds(), 2.0, 0.02);
    EXPECT_NE(base.Method().find("after the start-up burst"), std::string::npos);
  }
}

TEST(TimeBase, ARunTooShortToMeasureFallsBackToTheTimeSinceTheStart) {
  TimeBase base(2);
  EXPECT_EQ(base.FrameRate(), 0.0) << "nothing came";
  base.Started(1.0);
  base.Look(1.5, 0);
  EXPECT_EQ(base.FrameRate(), 0.0);
  base.Look(2.0, 1000);
  EXPECT_DOUBLE_EQ(base.FrameRate(), 1000.0 / 1.0 / 2);
  EXPECT_NE(base.Method().find("too short"), std::string::npos);
}

}  // namespace
}  // namespace vornctl
