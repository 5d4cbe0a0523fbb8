// The last frames of one device's stream, kept for the view: a ring of
// frames (one code per enabled channel), the newest `capacity` of them, so
// memory stays the same however long the view runs. Answers the pictures
// the page draws: per screen column the smallest and largest value of each
// channel (nothing between two pixels is hidden), a trigger search, and the
// readings of a channel over a span of frames.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace vornctl::view {

// One channel's values over one screen column, in codes.
struct ColumnValues {
  std::int16_t low = 0, high = 0;
  bool any = false;
};

struct Readings {
  double frequency = 0;  // Hz; 0 when fewer than two periods were seen
  double peakToPeak = 0;
  double rms = 0;
  double mean = 0;
  bool any = false;
};

enum class Edge { Rising, Falling };

class TraceStore {
 public:
  TraceStore(std::size_t channels, std::uint64_t capacityFrames);

  std::size_t channels() const { return channels_; }
  // Frames [begin(), end()) are held.
  std::uint64_t begin() const { return end_ > capacity_ ? end_ - capacity_ : 0; }
  std::uint64_t end() const { return end_; }
  // The samples appended since the start, a partial frame's included.
  std::uint64_t samples() const { return end_ * channels_ + partial_.size(); }

  // Appends whole frames of interleaved samples (a partial frame is held
  // until the next call completes it).
  void Append(const std::int16_t* samples, std::size_t count);
  // Appends `frames` frames of zeros (a gap the stream did not deliver).
  void AppendGap(std::uint64_t frames);

  std::int16_t At(std::uint64_t frame, std::size_t channel) const {
    return data_[(frame % capacity_) * channels_ + channel];
  }

  // The values of `channel` over frames [first, end), clamped to what is
  // held.
  ColumnValues Column(std::size_t channel, std::uint64_t first, std::uint64_t end) const;
  // The columns of [first, first + count * perColumn), perColumn frames
  // each (a fraction allowed: column c covers [first + c*perColumn,
  // first + (c+1)*perColumn)).
  std::vector<ColumnValues> Columns(std::size_t channel, double first, double perColumn, int count) const;

  // The last frame f in [from, to) at which `channel` crosses `level` in
  // the direction `edge` (the sample before is on the other side), after
  // having been at least `hysteresis` codes on the other side.
  std::optional<std::uint64_t> FindTrigger(std::size_t channel, int level, Edge edge, int hysteresis,
                                           std::uint64_t from, std::uint64_t to) const;

  // Readings of `channel` over [first, end) in volts (`voltsPerStep` a
  // code) at `frameRate` frames per second.
  Readings Measure(std::size_t channel, std::uint64_t first, std::uint64_t end, double voltsPerStep,
                   double frameRate) const;

 private:
  std::size_t channels_;
  std::uint64_t capacity_;
  std::vector<std::int16_t> data_;
  std::uint64_t end_ = 0;
  std::vector<std::int16_t> partial_;
};

}  // namespace vornctl::view
