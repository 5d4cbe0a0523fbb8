#include "stream_clock.h"

#include <algorithm>
#include <cmath>

namespace vorn::clock {

namespace {

struct Relative {
  double x;  // index - baseIndex
  double t;  // ns - baseNs
};

// The points relative to the first, one per index (the earliest).
std::vector<Relative> Merged(const std::vector<ClockPoint>& points) {
  std::vector<Relative> merged;
  merged.reserve(points.size());
  const ClockPoint& base = points.front();
  for (const ClockPoint& p : points) {
    const Relative r{static_cast<double>(p.index - base.index), static_cast<double>(p.ns - base.ns)};
    if (!merged.empty() && merged.back().x == r.x) {
      merged.back().t = std::min(merged.back().t, r.t);
    } else {
      merged.push_back(r);
    }
  }
  return merged;
}

// Whether b lies on or above the line from a to c: b is then no vertex of
// the lower hull.
bool NotBelow(const Relative& a, const Relative& b, const Relative& c) {
  return (b.x - a.x) * (c.t - a.t) - (b.t - a.t) * (c.x - a.x) <= 0;
}

std::vector<Relative> LowerHull(const std::vector<Relative>& points) {
  std::vector<Relative> hull;
  for (const Relative& p : points) {
    while (hull.size() >= 2 && NotBelow(hull[hull.size() - 2], hull.back(), p)) hull.pop_back();
    hull.push_back(p);
  }
  return hull;
}

double Mean(const std::vector<Relative>& points) {
  double sum = 0;
  for (const Relative& p : points) sum += p.x;
  return sum / static_cast<double>(points.size());
}

// The nearest-rank quantile of sorted values.
double Quantile(const std::vector<double>& sorted, double q) {
  const auto rank = static_cast<std::size_t>(std::ceil(q * static_cast<double>(sorted.size())));
  return sorted[std::clamp<std::size_t>(rank, 1, sorted.size()) - 1];
}

}  // namespace

std::int64_t ClockFit::TimeAt(std::int64_t index) const {
  return baseNs + std::llround(interceptNs + slopeNs * static_cast<double>(index - baseIndex));
}

ClockFit FitStreamClock(const std::vector<ClockPoint>& points) {
  ClockFit fit;
  if (points.empty()) return fit;
  const std::vector<Relative> merged = Merged(points);
  fit.points = merged.size();
  fit.baseIndex = points.front().index;
  fit.baseNs = points.front().ns;
  if (merged.size() < 2) return fit;
  const std::vector<Relative> hull = LowerHull(merged);
  const double mean = Mean(merged);
  // The hull edge whose index range holds the mean: the first whose end
  // lies beyond it.
  std::size_t edge = 0;
  while (edge + 2 < hull.size() && hull[edge + 1].x <= mean) ++edge;
  const Relative& a = hull[edge];
  const Relative& b = hull[edge + 1];
  fit.slopeNs = (b.t - a.t) / (b.x - a.x);
  fit.interceptNs = a.t - fit.slopeNs * a.x;
  std::vector<double> residuals;
  residuals.reserve(merged.size());
  for (const Relative& p : merged) residuals.push_back(p.t - (fit.interceptNs + fit.slopeNs * p.x));
  std::sort(residuals.begin(), residuals.end());
  fit.medianNs = Quantile(residuals, 0.5);
  fit.p99Ns = Quantile(residuals, 0.99);
  fit.maxNs = residuals.back();
  fit.valid = true;
  return fit;
}

}  // namespace vorn::clock
