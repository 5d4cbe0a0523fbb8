/*
 * Turns looks at a growing sample count into a frame rate: Look keeps only running sums, and
 * FrameRate solves the line fit from them on demand.
 */
#include "time_base.h"

namespace vornctl {

void TimeBase::Look(double seconds, std::uint64_t total) {
  if (!haveOrigin_) {
    if (total == 0) return;
    haveOrigin_ = true;
    origin_ = last_ = seconds;
    originTotal_ = lastTotal_ = total;
  } else if (total == lastTotal_) {
    // Nothing new: this look says only that no packet came.
    return;
  }
  last_ = seconds;
  lastTotal_ = total;
  const double x = seconds - origin_;
  const double y = static_cast<double>(total - originTotal_);
  // The origin look is counted too, as the point (0, 0), so one later look completes a fit.
  count_ += 1;
  sx_ += x;
  sy_ += y;
  sxx_ += x * x;
  sxy_ += x * y;
}

double TimeBase::FrameRate() const {
  double samplesPerSecond = 0;
  if (Fitted()) {
    const double spread = sxx_ - sx_ * sx_ / count_;
    // Points (0, 0), (1, 100), (2, 200) give spread 5 - 9/3 = 2 and slope (500 - 300) / 2 = 100.
    if (spread > 0) samplesPerSecond = (sxy_ - sx_ * sy_ / count_) / spread;
  }
  // Also reached when the fit gives no positive slope; this average includes the burst.
  if (samplesPerSecond <= 0 && haveOrigin_ && last_ > started_) {
    samplesPerSecond = static_cast<double>(lastTotal_) / (last_ - started_);
  }
  return samplesPerSecond > 0 ? samplesPerSecond / static_cast<double>(channels_) : 0;
}

std::string TimeBase::Method() const {
  if (Fitted()) {
    return "measured: the least-squares slope of the samples taken over host time, at the looks at the ring "
           "after the start-up burst";
  }
  if (haveOrigin_) {
    return "measured: the samples taken over the host time since the start (the run was too short to measure "
           "after the start-up burst)";
  }
  return "not measured: no sample came";
}

}  // namespace vornctl
