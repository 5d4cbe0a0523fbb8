// The clock of a sample stream: from the host times at which packets
// arrived, a line that gives every sample index its host time.
//
// An arrival is never earlier than the moment its samples were taken plus
// the link's least delay; a late read only ever adds to that. So the fit is
// the line that lies on or below every (index, arrival) point and is as
// high as it can be on average: the edge of the points' lower convex hull
// above their mean index (the least sum of the points' heights above a
// line that stays below all of them lies on that edge). The earliest
// arrivals decide it; late reads, however many, do not pull it. What is
// left above the line is the spread of the arrivals: every residual is 0
// or more, and the line's times are the samples' times plus the link's least
// delay, a constant the host cannot see.
//
// The Python package has the same algorithm in numpy (vorn/stream_clock.py),
// step for step in the same float64 arithmetic, so both give the same
// line for the same points.
#pragma once

#include <cstdint>
#include <vector>

namespace vorn::clock {

struct ClockPoint {
  std::int64_t index;  // the stream's sample index of the packet (its last sample, say)
  std::int64_t ns;     // the host time at which it arrived
};

struct ClockFit {
  bool valid = false;  // at least two different indices
  // The line: ns(index) = baseNs + interceptNs + slopeNs * (index - baseIndex),
  // baseIndex and baseNs being the first point's, so the sums stay small.
  std::int64_t baseIndex = 0;
  std::int64_t baseNs = 0;
  double interceptNs = 0;
  double slopeNs = 0;  // host nanoseconds per sample
  // The residuals above the line: the median, the 99th percentile and the
  // largest (nearest rank: the ceil(q * n)-th smallest).
  double medianNs = 0;
  double p99Ns = 0;
  double maxNs = 0;
  std::size_t points = 0;  // after merging points of one index

  // The host time of sample `index` on the line, in ns (rounded).
  std::int64_t TimeAt(std::int64_t index) const;
};

// Fits the points, which must come in ascending index order; of several
// points with one index the earliest counts.
ClockFit FitStreamClock(const std::vector<ClockPoint>& points);

}  // namespace vorn::clock
