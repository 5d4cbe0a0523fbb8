// A plot of a recording as an SVG file, written directly: time in seconds
// on the x axis, the input in volts on the y axis, one trace per channel
// (up to kMaxTraces channels: the first ones, or of several devices the
// first channels of each in turn), a legend that names each trace's channel
// (and device) and a title. The plot is made
// from a PlotPreview that follows the run in bounded memory: it keeps each
// trace as at most a few thousand buckets, each the smallest and largest
// code of its frames in the order they came, so the plot stays small and
// shows every peak however long the run.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vornctl {

inline constexpr std::size_t kMaxTraces = 4;

class PlotPreview {
 public:
  // `width` samples make a frame; the columns `columns` of each are kept
  // (at most kMaxTraces), by default the first min(width, kMaxTraces).
  explicit PlotPreview(std::size_t width, std::vector<std::size_t> columns = {});
  void Add(const std::int16_t* samples, std::size_t frames);
  // The run has ended: the last, partly filled bucket joins the others.
  void Close();

  struct Bucket {
    std::int16_t first, second;  // the extremes, in the order they came
  };
  std::size_t traces() const { return traces_.size(); }
  // The frame column of each trace.
  const std::vector<std::size_t>& columns() const { return columns_; }
  const std::vector<Bucket>& trace(std::size_t t) const { return traces_[t]; }
  // Frames per bucket; the last bucket may hold fewer.
  std::uint64_t span() const { return span_; }
  std::uint64_t frames() const { return frames_; }

 private:
  void Halve();

  struct Extremes {
    std::int16_t low, high;
    bool lowFirst;
  };
  std::size_t width_;
  std::vector<std::size_t> columns_;
  std::uint64_t span_ = 1;
  std::uint64_t frames_ = 0;
  std::vector<std::vector<Bucket>> traces_;
  std::vector<Extremes> open_;  // the bucket being filled, per trace
  std::uint64_t inOpen_ = 0;
};

struct PlotInfo {
  std::string title;                // "4848 device 0: <device text>"
  std::vector<int> channels;        // all channels of the recording
  std::vector<double> resolutions;  // volts per code step, per channel
  double frameRate = 0;
  std::vector<int> channelDevices;  // of several devices: the device of each channel; else empty
};

// The columns a plot of these channels shows: the first kMaxTraces, or of
// several devices the first channel of each, then the second of each, ...
std::vector<std::size_t> PlotColumns(const std::vector<int>& channelDevices);

// Throws std::runtime_error when the file cannot be written.
void WriteSvgPlot(const std::string& path, const PlotInfo& info, const PlotPreview& preview);

}  // namespace vornctl
