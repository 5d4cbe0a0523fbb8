// vornctl monitor N: a live view of a device's inputs in the terminal, for
// checking a setup before recording. Per channel: the last value in volts,
// the smallest and largest since the start, and a sparkline of the last
// moments (one mark per refresh: the mean of the frames that came in it);
// the packets per second and the packets lost. On a terminal the view is
// redrawn in place every 200 ms; elsewhere it is printed once a second.
// Nothing is kept: memory stays the same however long it runs.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vornctl {

// One channel's column of the view.
class ChannelView {
 public:
  ChannelView(int channel, double voltsPerStep) : channel_(channel), step_(voltsPerStep) {}
  void Add(std::int16_t code);
  // Ends one refresh: its mean joins the sparkline.
  void EndRefresh();
  // "ch0    -1.234567    -9.999695     9.999390  ▁▂▃▅▇"
  std::string Line() const;

  static constexpr std::size_t kSparkWidth = 40;

 private:
  int channel_;
  double step_;
  bool any_ = false;
  std::int16_t last_ = 0, low_ = 0, high_ = 0;
  double sum_ = 0;
  std::uint64_t count_ = 0;
  std::vector<double> recent_;  // the last kSparkWidth means, oldest first
};

// The sparkline of `values` (eight heights of block characters, scaled
// between their smallest and largest value); spaces where there is none.
std::string Sparkline(const std::vector<double>& values);

}  // namespace vornctl
