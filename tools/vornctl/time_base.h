// The time base of a recording. The device reports no sample clock that the
// library interprets, so vornctl measures the rate from the samples'
// arrival: at every look at the ring it notes the host time and the count
// of samples taken so far. The samples of the first look that finds any
// (the start-up burst: what arrived while Start was still answering) came
// at unknown times, so that look is the origin and only the arrivals after
// it are measured: the rate is the least-squares slope of the count over
// the host time of the looks that found new samples. Sample 0 is time 0 and
// frame i lies at i / rate, so a file's span is its frame count at that
// rate. A run too short for two such looks falls back to the samples over
// the host time since the start.
#pragma once

#include <cstdint>
#include <string>

namespace vornctl {

class TimeBase {
 public:
  // `channels` samples make one frame.
  explicit TimeBase(std::size_t channels) : channels_(channels == 0 ? 1 : channels) {}

  // The device was started at host time `seconds`.
  void Started(double seconds) { started_ = seconds; }
  // A look at host time `seconds` found `total` samples taken in all.
  void Look(double seconds, std::uint64_t total);

  // Seconds of arrivals after the start-up burst measured so far.
  double MeasuredSeconds() const { return last_ - origin_; }
  // Frames per second per channel; 0 while nothing can be said.
  double FrameRate() const;
  // How the rate was obtained, for the file's metadata.
  std::string Method() const;

 private:
  bool Fitted() const { return count_ >= 2 && sxx_ > 0; }

  std::size_t channels_;
  double started_ = 0;
  bool haveOrigin_ = false;
  double origin_ = 0, last_ = 0;
  std::uint64_t originTotal_ = 0, lastTotal_ = 0;
  // Running sums of the fit, relative to the origin.
  double count_ = 0, sx_ = 0, sy_ = 0, sxx_ = 0, sxy_ = 0;
};

}  // namespace vornctl
