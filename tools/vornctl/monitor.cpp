/*
 * Runs a device's stream and shows it as a text table that is refreshed until the time is up, a
 * stop is asked for or the watched run ends. RunMonitor opens the device and starts the stream,
 * then Watch deals the interleaved samples out to one ChannelView per channel. At each refresh the
 * views close their running mean into the sparkline, and MonitorScreen prints their lines.
 * Afterwards the stream is stopped, its buffer removed and the session closed, in that order.
 */
#include "monitor.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <stdexcept>

#include "device_stream.h"
#include "interrupt.h"
#include "radio_listing.h"
#include "subcommands.h"
#include "terminal.h"

namespace vornctl {

namespace {

using Clock = std::chrono::steady_clock;

// The monitor's view, drawn in place on a terminal.
class MonitorScreen {
 public:
  explicit MonitorScreen(std::FILE* out) : out_(out), terminal_(IsTerminal(out)) {}
  bool terminal() const { return terminal_; }
  // Moves the cursor up by the number of lines drawn last time and writes over them: a title, a
  // status, a head and 4 channels make 7 lines up. Each line then clears its own tail, or the end
  // of a longer old line would stay visible. Without a terminal no escape codes are written and a
  // blank line parts the views.
  void Draw(const std::vector<std::string>& lines) {
    if (terminal_ && drawn_ > 0) std::fprintf(out_, "\x1b[%zuA", drawn_);
    for (const std::string& line : lines) std::fprintf(out_, "%s%s\n", line.c_str(), terminal_ ? "\x1b[K" : "");
    if (!terminal_) std::fputc('\n', out_);
    drawn_ = lines.size();
    std::fflush(out_);
  }

 private:
  std::FILE* out_;
  bool terminal_;
  std::size_t drawn_ = 0;
};

// The view's lines: the title, the state of the run, the column heads and
// a line per channel.
std::vector<std::string> ViewLines(const std::string& title, const std::string& status,
                                   const std::vector<ChannelView>& views) {
  char head[96];
  std::snprintf(head, sizeof head, "%-5s %12s %12s %12s  %s", "chan", "last V", "min V", "max V", "recent");
  std::vector<std::string> lines = {"vornctl monitor: " + title, status, head};
  for (const ChannelView& view : views) lines.push_back(view.Line());
  return lines;
}

// Shows the device's stream until `seconds` (0: no end), Ctrl-C or, attached,
// the end of the other program's run.
void Watch(DeviceStream& stream, const std::string& title, double seconds) {
  std::vector<ChannelView> views;
  for (std::size_t c = 0; c < stream.channels().size(); ++c)
    views.emplace_back(stream.channels()[c], stream.resolutions()[c]);
  // Samples taken, for the channel of each; attached, the first is the one
  // where the other program's run has got to.
  std::uint64_t position = stream.attached() ? views.size() - stream.samplesToFrameStart() : 0;
  MonitorScreen screen(stdout);
  const double refresh = screen.terminal() ? 0.2 : 1.0;
  const Clock::time_point start = Clock::now();
  Clock::time_point lastDraw = start;
  // Starts from the present count, so packets counted before the watch began do not swell the
  // first rate.
  std::uint64_t lastCounter = stream.record().adcPacketCount;
  double packetsPerSecond = -1;
  while (true) {
    stream.Look();
    // Samples come interleaved by channel, so the running position modulo the channel count names
    // the view. Attached with 4 channels and 3 samples left to the frame start, position begins at
    // 1: the samples go to views 1, 2 and 3, then to view 0.
    for (std::int16_t sample : stream.block().samples) views[position++ % views.size()].Add(sample);
    const std::uint64_t counter = stream.record().adcPacketCount;
    const Clock::time_point now = Clock::now();
    const double elapsed = std::chrono::duration<double>(now - start).count();
    // Evaluated once per pass, so the last draw and the exit below agree on whether the run is
    // over.
    const bool done = Interrupted() || stream.RunEnded() || (seconds > 0 && elapsed >= seconds);
    const double sinceDraw = std::chrono::duration<double>(now - lastDraw).count();
    // The end forces a draw even within the refresh time, so the last samples taken are shown.
    if (sinceDraw >= refresh || done) {
      // The rate covers the time since the last draw: 50 packets in 0.2 s give 250. The test
      // avoids a division by zero.
      if (sinceDraw > 0) packetsPerSecond = (counter - lastCounter) / sinceDraw;
      lastCounter = counter;
      lastDraw = now;
      // Must come before ViewLines, so the marks drawn include the samples of this refresh.
      for (ChannelView& view : views) view.EndRefresh();
      char status[160];
      std::snprintf(status, sizeof status, "packets/s %.0f   lost %llu   %.1f s   %s", packetsPerSecond,
                    static_cast<unsigned long long>(stream.reader().lost()), elapsed,
                    done ? "(ended)" : "(Ctrl-C ends)");
      screen.Draw(ViewLines(title, status, views));
    }
    if (done) break;
    SleepMs(20);
  }
}

}  // namespace

int RunMonitor(const Options& options) {
  const FamilyApi& api = ApiOf(options.family);
  const int number = options.number;
  // Only used for the title, which leaves the address out when it is empty.
  const std::string address = SlotAddress(api, number);
  DeviceSession session(api, number, OpenSteps::AsNeeded);
  StreamSettings settings;
  settings.mask = options.channels;
  settings.attach = options.attach;
  DeviceStream stream(session, settings, "", nullptr);
  const DeviceData& record = stream.record();
  const std::string title = std::string(api.name) + " device " + std::to_string(number) + ": " +
                            TextField(record.deviceText, sizeof record.deviceText) +
                            (address.empty() ? "" : ", " + address);
  stream.Start();
  Watch(stream, title, options.seconds);
  stream.Stop();
  const std::string failed = stream.RemoveBuffer();
  // RemoveBuffer reports failure as text, which is turned into an exception here so that vornctl
  // exits with an error.
  if (!failed.empty()) throw std::runtime_error(failed);
  session.Close();
  return 0;
}

void ChannelView::Add(std::int16_t code) {
  // The first code sets both limits; starting from 0 would show a false minimum for a signal that
  // stays above zero.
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
  // A refresh without samples adds no mark and avoids dividing by zero.
  if (count_ == 0) return;
  // The mean is taken in codes and then scaled to volts: codes 100, 200 and 300 add a mark at 200
  // times step_.
  recent_.push_back(sum_ / static_cast<double>(count_) * step_);
  if (recent_.size() > kSparkWidth) recent_.erase(recent_.begin());
  sum_ = 0;
  count_ = 0;
}

std::string ChannelView::Line() const {
  char text[96];
  // Until a first sample has come, dashes stand in for the values, as zeros would look like a
  // reading.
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
  // An empty range has no smallest or largest element to dereference below.
  if (values.empty()) return "";
  const auto [low, high] = std::minmax_element(values.begin(), values.end());
  const double span = *high - *low;
  std::string line;
  for (double v : values) {
    // Scales to levels 0 to 7, rounding to the nearest: values 1, 2 and 3 give 0, 4 and 7. Equal
    // values have no span to divide by and get the lowest bar.
    const int level = span > 0 ? static_cast<int>((v - *low) / span * 7.0 + 0.5) : 0;
    line += kBars[std::clamp(level, 0, 7)];
  }
  return line;
}

}  // namespace vornctl
