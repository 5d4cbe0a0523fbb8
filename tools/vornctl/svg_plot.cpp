#include "svg_plot.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <vector>

namespace vornctl {

namespace {

constexpr double kWidth = 1000, kHeight = 540;
constexpr double kLeft = 90, kRight = 150, kTop = 60, kBottom = 70;
constexpr double kPlotWidth = kWidth - kLeft - kRight;
constexpr double kPlotHeight = kHeight - kTop - kBottom;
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
      default:
        // Control characters are not allowed in XML text.
        if (static_cast<unsigned char>(c) >= 0x20) out += c;
    }
  }
  return out;
}

// Tick positions at 1, 2 or 5 times a power of ten, about `wanted` of them.
std::vector<double> Ticks(double low, double high, int wanted, double& step) {
  const double raw = (high - low) / wanted;
  const double power = std::pow(10.0, std::floor(std::log10(raw)));
  step = power;
  for (double factor : {1.0, 2.0, 5.0, 10.0}) {
    step = factor * power;
    if (step >= raw) break;
  }
  std::vector<double> ticks;
  for (double t = std::ceil(low / step - 1e-9) * step; t <= high + step * 1e-9; t += step) {
    ticks.push_back(std::abs(t) < step * 1e-9 ? 0.0 : t);
  }
  return ticks;
}

std::string TickLabel(double value, double step) {
  const int decimals = step >= 1 ? 0 : static_cast<int>(std::ceil(-std::log10(step) - 1e-9));
  char text[32];
  std::snprintf(text, sizeof text, "%.*f", decimals, value);
  return text;
}

struct Range {
  double low, high;
};

}  // namespace

void WriteSvgPlot(const std::string& path, const Acquisition& a) {
  const std::size_t traces = std::min(a.channels.size(), kMaxTraces);
  const std::size_t width = a.channels.size();
  const std::size_t frames = a.frames();
  const double duration = frames > 1 && a.frameRate > 0 ? (frames - 1) / a.frameRate : 1.0;

  auto volts = [&](std::size_t frame, std::size_t trace) {
    return a.samples[frame * width + trace] * a.resolutions[trace];
  };
  Range y{0, 0};
  bool any = false;
  for (std::size_t t = 0; t < traces; ++t) {
    for (std::size_t i = 0; i < frames; ++i) {
      const double v = volts(i, t);
      y.low = any ? std::min(y.low, v) : v;
      y.high = any ? std::max(y.high, v) : v;
      any = true;
    }
  }
  if (!any || y.high - y.low < 1e-12) {
    y.low -= 1;
    y.high += 1;
  }
  const double margin = (y.high - y.low) * 0.05;
  y.low -= margin;
  y.high += margin;

  auto px = [&](double seconds) { return kLeft + seconds / duration * kPlotWidth; };
  auto timeOf = [&](std::size_t frame) {
    return a.frameRate > 0 ? frame / a.frameRate : frame * duration / std::max<std::size_t>(1, frames - 1);
  };
  auto py = [&](double v) { return kTop + (y.high - v) / (y.high - y.low) * kPlotHeight; };

  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) throw std::runtime_error("cannot write " + path + ": " + std::strerror(errno));
  std::fprintf(f,
               "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
               "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"%.0f\" height=\"%.0f\" viewBox=\"0 0 %.0f %.0f\" "
               "font-family=\"DejaVu Sans, Arial, sans-serif\">\n",
               kWidth, kHeight, kWidth, kHeight);
  std::fprintf(f, "<rect width=\"100%%\" height=\"100%%\" fill=\"white\"/>\n");
  char rate[64];
  std::snprintf(rate, sizeof rate, "%.0f samples/s per channel", a.frameRate);
  std::string title = a.title + " (" + rate;
  if (traces < a.channels.size()) {
    title += ", first " + std::to_string(traces) + " of " + std::to_string(a.channels.size()) + " channels";
  }
  title += ")";
  std::fprintf(f, "<text x=\"%.1f\" y=\"32\" font-size=\"18\" text-anchor=\"middle\">%s</text>\n",
               kLeft + kPlotWidth / 2, Escaped(title).c_str());

  // Grid, ticks and their labels.
  double xStep = 1, yStep = 1;
  std::fprintf(f, "<g stroke=\"#dddddd\" stroke-width=\"1\">\n");
  const std::vector<double> xTicks = Ticks(0, duration, 10, xStep);
  const std::vector<double> yTicks = Ticks(y.low, y.high, 8, yStep);
  for (double t : xTicks) {
    std::fprintf(f, "<line x1=\"%.1f\" y1=\"%.1f\" x2=\"%.1f\" y2=\"%.1f\"/>\n", px(t), kTop, px(t), kTop + kPlotHeight);
  }
  for (double v : yTicks) {
    std::fprintf(f, "<line x1=\"%.1f\" y1=\"%.1f\" x2=\"%.1f\" y2=\"%.1f\"/>\n", kLeft, py(v), kLeft + kPlotWidth, py(v));
  }
  std::fprintf(f, "</g>\n<g font-size=\"13\" fill=\"#333333\">\n");
  for (double t : xTicks) {
    std::fprintf(f, "<text x=\"%.1f\" y=\"%.1f\" text-anchor=\"middle\">%s</text>\n", px(t), kTop + kPlotHeight + 20,
                 TickLabel(t, xStep).c_str());
  }
  for (double v : yTicks) {
    std::fprintf(f, "<text x=\"%.1f\" y=\"%.1f\" text-anchor=\"end\">%s</text>\n", kLeft - 8, py(v) + 4,
                 TickLabel(v, yStep).c_str());
  }
  std::fprintf(f, "</g>\n");
  std::fprintf(f, "<rect x=\"%.1f\" y=\"%.1f\" width=\"%.1f\" height=\"%.1f\" fill=\"none\" stroke=\"black\"/>\n", kLeft,
               kTop, kPlotWidth, kPlotHeight);
  std::fprintf(f, "<text x=\"%.1f\" y=\"%.1f\" font-size=\"15\" text-anchor=\"middle\">time (s)</text>\n",
               kLeft + kPlotWidth / 2, kHeight - 20);
  std::fprintf(f,
               "<text x=\"22\" y=\"%.1f\" font-size=\"15\" text-anchor=\"middle\" "
               "transform=\"rotate(-90 22 %.1f)\">input (V)</text>\n",
               kTop + kPlotHeight / 2, kTop + kPlotHeight / 2);

  // The traces: per pixel column the smallest and largest value, in order.
  const std::size_t columns = static_cast<std::size_t>(kPlotWidth);
  for (std::size_t t = 0; t < traces; ++t) {
    std::fprintf(f, "<polyline fill=\"none\" stroke=\"%s\" stroke-width=\"1.2\" stroke-linejoin=\"round\" points=\"",
                 kColours[t]);
    if (frames <= columns * 2) {
      for (std::size_t i = 0; i < frames; ++i) std::fprintf(f, "%.1f,%.1f ", px(timeOf(i)), py(volts(i, t)));
    } else {
      for (std::size_t c = 0; c < columns; ++c) {
        const std::size_t first = frames * c / columns, last = frames * (c + 1) / columns;
        std::size_t lowAt = first, highAt = first;
        for (std::size_t i = first; i < last; ++i) {
          if (volts(i, t) < volts(lowAt, t)) lowAt = i;
          if (volts(i, t) > volts(highAt, t)) highAt = i;
        }
        const double x = kLeft + c + 0.5;
        const std::size_t a1 = std::min(lowAt, highAt), a2 = std::max(lowAt, highAt);
        std::fprintf(f, "%.1f,%.1f %.1f,%.1f ", x, py(volts(a1, t)), x, py(volts(a2, t)));
      }
    }
    std::fprintf(f, "\"/>\n");
  }

  // The legend, in a box right of the plot, where it hides no trace.
  const double boxWidth = 125, boxHeight = 12 + 22.0 * traces;
  const double bx = kLeft + kPlotWidth + 15, by = kTop;
  std::fprintf(f,
               "<rect x=\"%.1f\" y=\"%.1f\" width=\"%.1f\" height=\"%.1f\" fill=\"white\" "
               "stroke=\"#888888\"/>\n",
               bx, by, boxWidth, boxHeight);
  for (std::size_t t = 0; t < traces; ++t) {
    const double ly = by + 18 + 22.0 * t;
    std::fprintf(f, "<line x1=\"%.1f\" y1=\"%.1f\" x2=\"%.1f\" y2=\"%.1f\" stroke=\"%s\" stroke-width=\"3\"/>\n", bx + 10,
                 ly - 4, bx + 40, ly - 4, kColours[t]);
    std::fprintf(f, "<text x=\"%.1f\" y=\"%.1f\" font-size=\"14\">channel %d</text>\n", bx + 48, ly, a.channels[t]);
  }
  std::fprintf(f, "</svg>\n");
  const bool failed = std::ferror(f) != 0;
  if (std::fclose(f) != 0 || failed) throw std::runtime_error("writing " + path + " failed");
}

}  // namespace vornctl
