/*
 * Condenses a channel's samples into one line of text. Add tracks the extremes in raw codes over
 * the whole run and a sum for the current refresh; EndRefresh turns that sum into a mean in volts
 * for the sparkline, and Line scales and prints the rest.
 */
#include "monitor.h"

#include <algorithm>
#include <cstdio>

namespace vornctl {

void ChannelView::Add(std::int16_t code) {
  if (!any_) {
    low_ = high_ = code;
    any_ = true;
  }
  last_ = code;
  low_ = std::min(low_, code);
  high_ = std::max(high_, code);
  sum_ += code;
  ++count_;
}

void ChannelView::EndRefresh() {
  // A refresh without frames adds no mark, and the division below never sees zero.
  if (count_ == 0) return;
  recent_.push_back(sum_ / static_cast<double>(count_) * step_);
  if (recent_.size() > kSparkWidth) recent_.erase(recent_.begin());
  sum_ = 0;
  count_ = 0;
}

std::string ChannelView::Line() const {
  char text[96];
  if (!any_) {
    std::snprintf(text, sizeof text, "ch%-3d %12s %12s %12s  ", channel_, "-", "-", "-");
  } else {
    std::snprintf(text, sizeof text, "ch%-3d %12.6f %12.6f %12.6f  ", channel_, last_ * step_, low_ * step_,
                  high_ * step_);
  }
  return text + Sparkline(recent_);
}

std::string Sparkline(const std::vector<double>& values) {
  static const char* const kBars[8] = {"\u2581", "\u2582", "\u2583", "\u2584", "\u2585", "\u2586", "\u2587", "\u2588"};
  if (values.empty()) return "";
  const auto [low, high] = std::minmax_element(values.begin(), values.end());
  const double span = *high - *low;
  std::string line;
  for (double v : values) {
    // Adding 0.5 rounds to the nearest bar: between 0 and 1, the value 0.5 gives 3.5 + 0.5 = 4,
    // the fifth bar. Equal values all get the lowest bar.
    const int level = span > 0 ? static_cast<int>((v - *low) / span * 7.0 + 0.5) : 0;
    line += kBars[std::clamp(level, 0, 7)];
  }
  return line;
}

}  // namespace vornctl
