// Reads "index ns" lines from standard input and prints the stream clock
// fitted from them as one JSON object, so that the Python package's tests
// can compare its numpy fit with this one on the same points.
#include <cinttypes>
#include <cstdio>
#include <vector>

#include "stream_clock.h"

int main() {
  std::vector<vorn::clock::ClockPoint> points;
  std::int64_t index = 0, ns = 0;
  while (std::scanf("%" SCNd64 " %" SCNd64, &index, &ns) == 2) points.push_back({index, ns});
  const vorn::clock::ClockFit fit = vorn::clock::FitStreamClock(points);
  std::printf(
      "{\"valid\": %s, \"base_index\": %" PRId64 ", \"base_ns\": %" PRId64
      ", \"intercept_ns\": %.17g, \"slope_ns\": %.17g, \"median_ns\": %.17g, \"p99_ns\": %.17g, \"max_ns\": %.17g, "
      "\"points\": %zu}\n",
      fit.valid ? "true" : "false", fit.baseIndex, fit.baseNs, fit.interceptNs, fit.slopeNs, fit.medianNs, fit.p99Ns,
      fit.maxNs, fit.points);
  return 0;
}
