/*
 * Condenses a stream of sample frames into a bounded list of extreme pairs per trace and prints
 * them as an SVG line chart. Frames are folded into open buckets, full buckets are stored, and
 * stored ones are merged pairwise when they grow too many. Close has to run after the last Add and
 * before WriteSvgPlot, or the frames still in the open bucket are not drawn. WriteSvgPlot builds
 * one scale from the duration and the volt range and hands it to both the axes and the traces, so
 * the curves line up with the grid.
 */
#include "svg_plot.h"

#include <algorithm>
#include <utility>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <vector>

namespace vornctl {

namespace {

// Page units of the viewBox; the margins leave a plot area of 760 by 410.
constexpr double kWidth = 1000, kHeight = 540;
constexpr double kLeft = 90, kRight = 150, kTop = 60, kBottom = 70;
constexpr double kPlotWidth = kWidth - kLeft - kRight;
constexpr double kPlotHeight = kHeight - kTop - kBottom;
// Indexed by trace number, which stays in range because the PlotPreview constructor caps the
// traces at kMaxTraces.
constexpr const char* kColours[kMaxTraces] = {"#1f77b4", "#d62728", "#2ca02c", "#9467bd"};

std::string Escaped(const std::string& text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      // The cast keeps bytes from 0x80 up, so multi-byte UTF-8 passes through; as a signed char
      // they would compare negative and be dropped.
      default:
        // Control characters are not allowed in XML text.
        if (static_cast<unsigned char>(c) >= 0x20) out += c;
    }
  }
  return out;
}

// Tick positions at 1, 2 or 5 times a power of ten, about `wanted` of them.
std::vector<double> Ticks(double low, double high, int wanted, double& step) {
  // Needs high > low, since the logarithm of 0 has no usable power. For 0 to 7 with 10 wanted, raw
  // is 0.7 and power 0.1; 0.1, 0.2 and 0.5 are too small, so the step becomes 1. The factor 10
  // catches a raw step above 5 powers.
  const double raw = (high - low) / wanted;
  const double power = std::pow(10.0, std::floor(std::log10(raw)));
  step = power;
  for (double factor : {1.0, 2.0, 5.0, 10.0}) {
    step = factor * power;
    if (step >= raw) break;
  }
  std::vector<double> ticks;
  // The tolerance of a billionth of a step keeps a tick that rounding pushed just past either end.
  // Values that close to zero become exactly 0, so no label reads "-0".
  for (double t = std::ceil(low / step - 1e-9) * step; t <= high + step * 1e-9; t += step) {
    ticks.push_back(std::abs(t) < step * 1e-9 ? 0.0 : t);
  }
  return ticks;
}

std::string TickLabel(double value, double step) {
  // Just enough decimals to tell neighbouring ticks apart: a step of 0.5 gives 1, 0.02 gives 2.
  // The small subtraction stops rounding noise from turning 0.01 into 3 decimals.
  const int decimals = step >= 1 ? 0 : static_cast<int>(std::ceil(-std::log10(step) - 1e-9));
  char text[32];
  std::snprintf(text, sizeof text, "%.*f", decimals, value);
  return text;
}

struct Range {
  double low, high;
};

// Buckets left per trace after a halving, which happens at twice this number, so a trace swings
// between 4096 and 8192. That trigger is even, so the pairwise merge leaves no bucket over.
constexpr std::size_t kBucketsKept = 4096;

}  // namespace

PlotPreview::PlotPreview(std::size_t width, std::vector<std::size_t> columns)
    : width_(width == 0 ? 1 : width), columns_(std::move(columns)) {
  if (columns_.empty()) {
    for (std::size_t c = 0; c < std::min(width_, kMaxTraces); ++c) columns_.push_back(c);
  }
  if (columns_.size() > kMaxTraces) columns_.resize(kMaxTraces);
  // A column beyond the frame is moved to its last one, so Add never reads into the next frame or
  // past the buffer.
  for (std::size_t& c : columns_) c = std::min(c, width_ - 1);
  traces_.resize(columns_.size());
  open_.resize(columns_.size());
}

std::vector<std::size_t> PlotColumns(const std::vector<int>& channelDevices) {
  std::vector<int> devices;  // in the order of their columns
  for (int d : channelDevices) {
    if (std::find(devices.begin(), devices.end(), d) == devices.end()) devices.push_back(d);
  }
  std::vector<std::size_t> columns;
  // With one device or none the result stays empty, which the PlotPreview constructor takes as a
  // request for the leading columns.
  if (devices.size() <= 1) return columns;
  // Each round takes the channel number `rank` of every device. For devices {0, 0, 0, 1, 1} the
  // rounds give columns 0 and 3, then 1 and 4.
  for (std::size_t rank = 0; columns.size() < kMaxTraces; ++rank) {
    bool any = false;
    for (int d : devices) {
      std::size_t seen = 0;
      for (std::size_t c = 0; c < channelDevices.size(); ++c) {
        if (channelDevices[c] != d) continue;
        if (seen++ == rank) {
          if (columns.size() < kMaxTraces) columns.push_back(c);
          any = true;
          break;
        }
      }
    }
    // No device had a channel of this rank, so all are used up; without this exit fewer than
    // kMaxTraces channels would loop forever.
    if (!any) break;
  }
  return columns;
}

void PlotPreview::Add(const std::int16_t* samples, std::size_t frames) {
  for (std::size_t f = 0; f < frames; ++f, ++frames_) {
    for (std::size_t t = 0; t < traces_.size(); ++t) {
      const std::int16_t v = samples[f * width_ + columns_[t]];
      Extremes& e = open_[t];
      // The first frame of a bucket overwrites the old extremes. After that, a new low is by
      // definition later than the current high, and a new high later than the current low, so one
      // flag is enough to keep their order.
      if (inOpen_ == 0) {
        e = {v, v, true};
      } else if (v < e.low) {
        e.low = v;
        e.lowFirst = false;
      } else if (v > e.high) {
        e.high = v;
        e.lowFirst = true;
      }
    }
    if (++inOpen_ < span_) continue;
    for (std::size_t t = 0; t < traces_.size(); ++t) {
      const Extremes& e = open_[t];
      traces_[t].push_back(e.lowFirst ? Bucket{e.low, e.high} : Bucket{e.high, e.low});
    }
    inOpen_ = 0;
    // All traces fill in step, so the size of the first speaks for all. At 8192 single-frame
    // buckets they become 4096 of two frames.
    if (!traces_.empty() && traces_[0].size() >= 2 * kBucketsKept) Halve();
  }
}

void PlotPreview::Close() {
  // Nothing is pending when the frame count is a multiple of the span, so a second call adds
  // nothing either.
  if (inOpen_ == 0) return;
  for (std::size_t t = 0; t < traces_.size(); ++t) {
    const Extremes& e = open_[t];
    traces_[t].push_back(e.lowFirst ? Bucket{e.low, e.high} : Bucket{e.high, e.low});
  }
  inOpen_ = 0;
}

void PlotPreview::Halve() {
  for (std::vector<Bucket>& trace : traces_) {
    std::vector<Bucket> merged;
    merged.reserve(trace.size() / 2);
    for (std::size_t i = 0; i + 1 < trace.size(); i += 2) {
      // The four values are in time order, so comparing the indexes of the extremes restores their
      // order: {3, 9} and {-2, 5} merge into {9, -2}.
      const std::int16_t all[4] = {trace[i].first, trace[i].second, trace[i + 1].first, trace[i + 1].second};
      std::size_t lowAt = 0, highAt = 0;
      for (std::size_t k = 1; k < 4; ++k) {
        if (all[k] < all[lowAt]) lowAt = k;
        if (all[k] > all[highAt]) highAt = k;
      }
      merged.push_back(lowAt <= highAt ? Bucket{all[lowAt], all[highAt]} : Bucket{all[highAt], all[lowAt]});
    }
    trace = std::move(merged);
  }
  // Doubled once, after every trace is merged, because the span is shared; bucket i then again
  // starts at frame i * span_.
  span_ *= 2;
}

namespace {

// The volts the traces span, with a margin of 5 % each side; a flat or
// empty recording gets a range of 2 V around its level.
Range VoltRange(const PlotInfo& a, const PlotPreview& preview) {
  Range y{0, 0};
  bool any = false;
  for (std::size_t t = 0; t < preview.traces(); ++t) {
    for (const PlotPreview::Bucket& b : preview.trace(t)) {
      for (std::int16_t code : {b.first, b.second}) {
        // Resolutions are stored per frame column, not per trace, hence the detour through
        // columns().
        const double v = code * a.resolutions[preview.columns()[t]];
        y.low = any ? std::min(y.low, v) : v;
        y.high = any ? std::max(y.high, v) : v;
        any = true;
      }
    }
  }
  // Y divides by this range, so it must not be zero. A flat 1 V becomes 0 to 2 V, and -0.1 to 2.1
  // V with the margin.
  if (!any || y.high - y.low < 1e-12) {
    y.low -= 1;
    y.high += 1;
  }
  const double margin = (y.high - y.low) * 0.05;
  return {y.low - margin, y.high + margin};
}

// Where a time and a voltage land on the page.
struct PlotScale {
  double duration;  // seconds across the x axis
  Range y;
  double frameRate;
  std::uint64_t frames;

  double X(double seconds) const { return kLeft + seconds / duration * kPlotWidth; }
  // SVG's y grows downwards, so the highest voltage maps to kTop and the lowest to the bottom
  // edge.
  double Y(double volts) const { return kTop + (y.high - volts) / (y.high - y.low) * kPlotHeight; }
  double TimeOf(double frame) const {
    // Without a rate the frames are spread evenly over the duration: of 101 frames in 1 s, frame
    // 50 lies at 0.5 s. The lower bound of 1 avoids dividing by zero for a single frame.
    return frameRate > 0 ? frame / frameRate : frame * duration / std::max<double>(1, frames - 1);
  }
};

void WriteTitle(std::FILE* f, const PlotInfo& a, std::size_t traces) {
  std::fprintf(f,
               "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
               "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"%.0f\" height=\"%.0f\" viewBox=\"0 0 %.0f %.0f\" "
               "font-family=\"DejaVu Sans, Arial, sans-serif\">\n",
               kWidth, kHeight, kWidth, kHeight);
  std::fprintf(f, "<rect width=\"100%%\" height=\"100%%\" fill=\"white\"/>\n");
  char rate[64];
  std::snprintf(rate, sizeof rate, "%.0f samples/s per channel", a.frameRate);
  std::string title = a.title + " (" + rate;
  // "first" is left out for several devices, whose traces are picked in turn rather than from the
  // leading columns.
  if (traces < a.channels.size()) {
    title += std::string(a.channelDevices.empty() ? ", first " : ", ") + std::to_string(traces) + " of " +
             std::to_string(a.channels.size()) + " channels";
  }
  title += ")";
  std::fprintf(f, "<text x=\"%.1f\" y=\"32\" font-size=\"18\" text-anchor=\"middle\">%s</text>\n",
               kLeft + kPlotWidth / 2, Escaped(title).c_str());
}

// The grid, the ticks' labels, the frame and the axes' names.
void WriteAxes(std::FILE* f, const PlotScale& s) {
  // Ticks overwrites both steps; the labels below need them to choose their decimals.
  double xStep = 1, yStep = 1;
  std::fprintf(f, "<g stroke=\"#dddddd\" stroke-width=\"1\">\n");
  const std::vector<double> xTicks = Ticks(0, s.duration, 10, xStep);
  const std::vector<double> yTicks = Ticks(s.y.low, s.y.high, 8, yStep);
  for (double t : xTicks) {
    std::fprintf(f, "<line x1=\"%.1f\" y1=\"%.1f\" x2=\"%.1f\" y2=\"%.1f\"/>\n", s.X(t), kTop, s.X(t),
                 kTop + kPlotHeight);
  }
  for (double v : yTicks) {
    std::fprintf(f, "<line x1=\"%.1f\" y1=\"%.1f\" x2=\"%.1f\" y2=\"%.1f\"/>\n", kLeft, s.Y(v), kLeft + kPlotWidth,
                 s.Y(v));
  }
  std::fprintf(f, "</g>\n<g font-size=\"13\" fill=\"#333333\">\n");
  for (double t : xTicks) {
    std::fprintf(f, "<text x=\"%.1f\" y=\"%.1f\" text-anchor=\"middle\">%s</text>\n", s.X(t), kTop + kPlotHeight + 20,
                 TickLabel(t, xStep).c_str());
  }
  for (double v : yTicks) {
    std::fprintf(f, "<text x=\"%.1f\" y=\"%.1f\" text-anchor=\"end\">%s</text>\n", kLeft - 8, s.Y(v) + 4,
                 TickLabel(v, yStep).c_str());
  }
  std::fprintf(f, "</g>\n");
  std::fprintf(f, "<rect x=\"%.1f\" y=\"%.1f\" width=\"%.1f\" height=\"%.1f\" fill=\"none\" stroke=\"black\"/>\n",
               kLeft, kTop, kPlotWidth, kPlotHeight);
  std::fprintf(f, "<text x=\"%.1f\" y=\"%.1f\" font-size=\"15\" text-anchor=\"middle\">time (s)</text>\n",
               kLeft + kPlotWidth / 2, kHeight - 20);
  std::fprintf(f,
               "<text x=\"22\" y=\"%.1f\" font-size=\"15\" text-anchor=\"middle\" "
               "transform=\"rotate(-90 22 %.1f)\">input (V)</text>\n",
               kTop + kPlotHeight / 2, kTop + kPlotHeight / 2);
}

// Each bucket's two extremes, in the order they came.
void WriteTrace(std::FILE* f, const PlotScale& s, const PlotPreview& preview, std::size_t t, double resolution) {
  std::fprintf(f, "<polyline fill=\"none\" stroke=\"%s\" stroke-width=\"1.2\" stroke-linejoin=\"round\" points=\"",
               kColours[t]);
  const std::vector<PlotPreview::Bucket>& buckets = preview.trace(t);
  const double span = static_cast<double>(preview.span());
  for (std::size_t i = 0; i < buckets.size(); ++i) {
    const double first = i * span;
    // A bucket of one frame has equal extremes, so one point will do. Wider buckets put both at
    // their middle, giving a vertical stroke: with span 4, bucket 3 starts at frame 12 and is
    // drawn at frame 14.
    if (span == 1) {
      std::fprintf(f, "%.1f,%.1f ", s.X(s.TimeOf(first)), s.Y(buckets[i].first * resolution));
    } else {
      const double x = s.X(s.TimeOf(first + span / 2));
      std::fprintf(f, "%.1f,%.1f %.1f,%.1f ", x, s.Y(buckets[i].first * resolution), x,
                   s.Y(buckets[i].second * resolution));
    }
  }
  std::fprintf(f, "\"/>\n");
}

// The legend, in a box right of the plot, where it hides no trace.
void WriteLegend(std::FILE* f, const PlotInfo& a, const PlotPreview& preview) {
  const std::size_t traces = preview.traces();
  const double boxWidth = a.channelDevices.empty() ? 125 : 175, boxHeight = 12 + 22.0 * traces;
  const double bx = kLeft + kPlotWidth + 15, by = kTop;
  std::fprintf(f,
               "<rect x=\"%.1f\" y=\"%.1f\" width=\"%.1f\" height=\"%.1f\" fill=\"white\" "
               "stroke=\"#888888\"/>\n",
               bx, by, boxWidth, boxHeight);
  for (std::size_t t = 0; t < traces; ++t) {
    const double ly = by + 18 + 22.0 * t;
    std::fprintf(f, "<line x1=\"%.1f\" y1=\"%.1f\" x2=\"%.1f\" y2=\"%.1f\" stroke=\"%s\" stroke-width=\"3\"/>\n",
                 bx + 10, ly - 4, bx + 40, ly - 4, kColours[t]);
    // Channel and device numbers are listed per frame column, so both lists must reach the highest
    // column traced.
    const std::size_t column = preview.columns()[t];
    char label[64];
    if (a.channelDevices.empty()) {
      std::snprintf(label, sizeof label, "channel %d", a.channels[column]);
    } else {
      std::snprintf(label, sizeof label, "device %d channel %d", a.channelDevices[column], a.channels[column]);
    }
    std::fprintf(f, "<text x=\"%.1f\" y=\"%.1f\" font-size=\"14\">%s</text>\n", bx + 48, ly, label);
  }
}

}  // namespace

void WriteSvgPlot(const std::string& path, const PlotInfo& a, const PlotPreview& preview) {
  const std::size_t traces = preview.traces();
  const std::uint64_t frames = preview.frames();
  // N frames enclose N - 1 intervals: 1001 frames at 1000 per second last 1 s, which puts the last
  // frame on the right edge. The fallback of 1 keeps X from dividing by zero.
  const double duration = frames > 1 && a.frameRate > 0 ? (frames - 1) / a.frameRate : 1.0;
  const PlotScale scale{duration, VoltRange(a, preview), a.frameRate, frames};

  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) throw std::runtime_error("cannot write " + path + ": " + std::strerror(errno));
  WriteTitle(f, a, traces);
  WriteAxes(f, scale);
  for (std::size_t t = 0; t < traces; ++t) WriteTrace(f, scale, preview, t, a.resolutions[preview.columns()[t]]);
  WriteLegend(f, a, preview);
  std::fprintf(f, "</svg>\n");
  // Read before fclose, after which the stream may not be touched. fclose flushes what is still
  // buffered and can fail itself, so it stands first in the condition and runs in either case.
  const bool failed = std::ferror(f) != 0;
  if (std::fclose(f) != 0 || failed) throw std::runtime_error("writing " + path + " failed");
}

}  // namespace vornctl
