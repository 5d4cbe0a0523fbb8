/*
 * Holds the newest frames of a device in a ring of interleaved samples and computes what the page
 * shows from them: column extremes, a trigger point and readings. Frames are numbered from the
 * start and never renumbered; frame f lies in slot f % capacity_, so a new frame overwrites the
 * oldest once the ring is full. The queries first clamp their range to the frames still held.
 */
#include "trace_store.h"

#include <algorithm>
#include <cmath>

namespace vornctl::view {

// Both sizes are at least 1, so the modulo and the frame width stay valid. The whole ring is
// allocated here.
TraceStore::TraceStore(std::size_t channels, std::uint64_t capacityFrames)
    : channels_(channels == 0 ? 1 : channels),
      capacity_(std::max<std::uint64_t>(capacityFrames, 1)),
      data_(capacity_ * channels_, 0) {
  partial_.reserve(channels_);
}

// Samples need not come in whole frames: a remainder waits in partial_ for the next call, and end_
// moves only when a frame is complete.
void TraceStore::Append(const std::int16_t* samples, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) {
    partial_.push_back(samples[i]);
    if (partial_.size() < channels_) continue;
    std::copy(partial_.begin(), partial_.end(),
              data_.begin() + static_cast<std::ptrdiff_t>((end_ % capacity_) * channels_));
    ++end_;
    partial_.clear();
  }
}

void TraceStore::AppendGap(std::uint64_t frames) {
  // An unfinished frame is dropped, so the samples after the gap start again at channel 0.
  partial_.clear();
  const std::uint64_t written = std::min(frames, capacity_);
  // Frames the ring could not hold are counted without being written: with capacity 100, a gap of
  // 250 moves end_ on by 150, then writes 100 frames of zeros.
  end_ += frames - written;
  for (std::uint64_t f = 0; f < written; ++f, ++end_) {
    std::fill_n(data_.begin() + static_cast<std::ptrdiff_t>((end_ % capacity_) * channels_), channels_, 0);
  }
}

// A range with no held frames leaves any unset, which tells "no data" from a signal at zero.
ColumnValues TraceStore::Column(std::size_t channel, std::uint64_t first, std::uint64_t end) const {
  ColumnValues column;
  first = std::max(first, begin());
  end = std::min(end, end_);
  for (std::uint64_t f = first; f < end; ++f) {
    const std::int16_t v = At(f, channel);
    if (!column.any) {
      column.low = column.high = v;
      column.any = true;
    }
    column.low = std::min(column.low, v);
    column.high = std::max(column.high, v);
  }
  return column;
}

std::vector<ColumnValues> TraceStore::Columns(std::size_t channel, double first, double perColumn, int count) const {
  std::vector<ColumnValues> columns(static_cast<std::size_t>(std::max(count, 0)));
  for (int c = 0; c < count; ++c) {
    const double from = first + c * perColumn;
    const double to = from + perColumn;
    if (to <= 0) continue;
    const auto a = static_cast<std::uint64_t>(std::max(0.0, std::floor(from)));
    // A column narrower than a frame shows the frame it lies in.
    const auto b = std::max(a + 1, static_cast<std::uint64_t>(std::max(0.0, std::ceil(to))));
    columns[static_cast<std::size_t>(c)] = Column(channel, a, b);
  }
  return columns;
}

std::optional<std::uint64_t> TraceStore::FindTrigger(std::size_t channel, int level, Edge edge, int hysteresis,
                                                     std::uint64_t from, std::uint64_t to) const {
  // One past the oldest frame, because the loop starts from the value at from - 1.
  from = std::max(from, begin() + 1);
  to = std::min(to, end_);
  std::optional<std::uint64_t> found;
  if (from >= to) return found;
  // A falling edge is searched as a rising one of the negated signal: level 100 with hysteresis 10
  // arms above 110 and fires at 100 or below.
  const int sign = edge == Edge::Rising ? 1 : -1;
  const int lev = sign * level;
  // Armed once the signal was on the far side of the level by the
  // hysteresis, so noise around the level does not trigger twice.
  bool armed = false;
  int previous = sign * At(from - 1, channel);
  for (std::uint64_t f = from; f < to; ++f) {
    const int v = sign * At(f, channel);
    if (previous < lev - hysteresis) armed = true;
    if (armed && previous < lev && v >= lev) {
      // The search goes on, so the newest trigger in the range is the one returned.
      found = f;
      armed = false;
    }
    previous = v;
  }
  return found;
}

Readings TraceStore::Measure(std::size_t channel, std::uint64_t first, std::uint64_t end, double voltsPerStep,
                             double frameRate) const {
  Readings r;
  first = std::max(first, begin());
  end = std::min(end, end_);
  if (first >= end) return r;
  double sum = 0, squares = 0;
  int low = 32767, high = -32768;
  for (std::uint64_t f = first; f < end; ++f) {
    const int v = At(f, channel);
    sum += v;
    squares += static_cast<double>(v) * v;
    low = std::min(low, v);
    high = std::max(high, v);
  }
  const double n = static_cast<double>(end - first);
  const double meanCode = sum / n;
  r.any = true;
  r.mean = meanCode * voltsPerStep;
  // The mean is not taken out, so a constant offset counts in the rms.
  r.rms = std::sqrt(squares / n) * voltsPerStep;
  r.peakToPeak = (high - low) * voltsPerStep;
  // Frequency: rising crossings of the mean, with a tenth of the swing as
  // hysteresis; periods between the first and the last crossing.
  const int hysteresis = std::max(1, (high - low) / 10);
  std::optional<std::uint64_t> firstCrossing, lastCrossing;
  std::uint64_t crossings = 0;
  bool armed = false;
  const int level = static_cast<int>(std::lround(meanCode));
  for (std::uint64_t f = first + 1; f < end; ++f) {
    const int previous = At(f - 1, channel), v = At(f, channel);
    if (previous < level - hysteresis) armed = true;
    if (armed && previous < level && v >= level) {
      if (!firstCrossing) firstCrossing = f;
      lastCrossing = f;
      ++crossings;
      armed = false;
    }
  }
  if (crossings >= 2 && frameRate > 0) {
    // n crossings bound n - 1 periods: 5 crossings over 400 frames at 1000 frames a second give 4
    // * 1000 / 400 = 10 Hz. Two crossings are never the same frame, so the divisor is above zero.
    r.frequency = static_cast<double>(crossings - 1) * frameRate / static_cast<double>(*lastCrossing - *firstCrossing);
  }
  return r;
}

}  // namespace vornctl::view
