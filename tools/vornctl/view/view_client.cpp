/*
 * Turns the shared device data into the binary messages one page receives, as its settings ask.
 * ApplySettings merges a JSON message into the settings and Configure marks them as changed. Next
 * holds the data's mutex while it picks a reference device, lets ScopePicture or StripPicture
 * choose the frames, and has Encode write the header and the columns. ForDevice carries the chosen
 * window over to the other devices' frame numbers. The search position, strip grid, cached columns
 * and readings persist between calls, so a picture depends on those before it and an object
 * belongs to one page.
 */
#include "view_client.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

namespace vornctl::view {

namespace {

using Json = nlohmann::json;

// Pictures at most this often; status alone at least this often.
constexpr double kMinPictureSeconds = 1.0 / 60;
constexpr double kStatusSeconds = 0.25;
// Largest width a page may ask for; it bounds the columns worked out and sent for a channel.
constexpr int kMaxColumns = 8192;
constexpr double kReadingsSeconds = 0.2;

// Copies a number into a setting if it lies in [low, high]. The range is tested as a double before
// the cast, because casting a double that does not fit an integer type is undefined. Integers lose
// their fraction: a width of 800.7 becomes 800, while 0.5 is below 1 and leaves the old width.
template <typename T>
void Take(const Json& object, const char* key, T& into, T low, T high) {
  const auto it = object.find(key);
  if (it == object.end() || !it->is_number()) return;
  const double value = it->get<double>();
  if (std::isfinite(value) && value >= static_cast<double>(low) && value <= static_cast<double>(high)) {
    into = static_cast<T>(value);
  }
}

// Rounds to whole microseconds first, so about three decimals reach the JSON: 1.2345678 s becomes
// 1234.568.
double Milliseconds(double seconds) { return std::round(seconds * 1e6) / 1e3; }

}  // namespace

bool ApplySettings(const std::string& text, ViewSettings& s) {
  // With exceptions turned off, malformed text gives a discarded value, which is not an object;
  // the function then returns before any setting is touched.
  const Json json = Json::parse(text, nullptr, false);
  if (!json.is_object()) return false;
  if (const auto mode = json.find("mode"); mode != json.end() && mode->is_string()) {
    if (*mode == "scope") s.scope = true;
    if (*mode == "strip") s.scope = false;
  }
  Take(json, "width", s.width, 1, kMaxColumns);
  Take(json, "timePerDiv", s.timePerDivision, 1e-6, 10.0);
  Take(json, "span", s.span, 0.01, 3600.0);
  // The bounds are spelled as std::size_t because Take deduces one T from the setting and both
  // limits.
  Take(json, "triggerChannel", s.triggerChannel, std::size_t{0}, std::size_t{1023});
  Take(json, "triggerLevel", s.triggerLevel, -1e6, 1e6);
  Take(json, "preTrigger", s.preTrigger, 0.0, 1.0);
  if (const auto edge = json.find("triggerEdge"); edge != json.end() && edge->is_string()) {
    if (*edge == "rising") s.triggerEdge = Edge::Rising;
    if (*edge == "falling") s.triggerEdge = Edge::Falling;
  }
  if (const auto mode = json.find("triggerMode"); mode != json.end() && mode->is_string()) {
    if (*mode == "auto") s.triggerMode = TriggerMode::Auto;
    if (*mode == "normal") s.triggerMode = TriggerMode::Normal;
    if (*mode == "single") s.triggerMode = TriggerMode::Single;
  }
  if (const auto run = json.find("run"); run != json.end() && run->is_boolean()) s.run = run->get<bool>();
  // Three cases: a non-negative integer sets the frame, null clears it, and a missing field or any
  // other value keeps what was there.
  if (const auto end = json.find("pausedEnd"); end != json.end()) {
    if (end->is_number_unsigned()) s.pausedEnd = end->get<std::uint64_t>();
    if (end->is_null()) s.pausedEnd.reset();
  }
  return true;
}

void ViewClient::Configure(const std::string& json) {
  // Read before ApplySettings overwrites it, as the step from stopped to running is what restarts
  // the trigger search.
  const bool wasRunning = settings_.run;
  if (!ApplySettings(json, settings_)) return;
  // Each of these lifts a different brake: changed_ lets the strip chart redraw although its last
  // column has not moved, statusDue_ skips the status interval in Next, and resetting
  // lastReadings_ makes Encode measure again with the next picture.
  changed_ = true;
  statusDue_ = true;
  lastReadings_ = -1;
  // Run again after a stop looks for a trigger from now on.
  if (!wasRunning && settings_.run) searchFrom_ = 0;
}

// Walks the devices, taking off each one's channel count, to turn the page's flat index into a
// device and its own channel. With devices of 4 and 8 channels, index 6 is channel 2 of the
// second; index 12 is past the end and falls back to channel 0 of the first. Null comes back only
// when there are no devices.
const ViewDevice* ViewClient::TriggerDevice(std::size_t& channel) const {
  std::size_t index = settings_.triggerChannel;
  for (const auto& device : data_.devices) {
    if (index < device->channels.size()) {
      channel = index;
      return device.get();
    }
    index -= device->channels.size();
  }
  channel = 0;
  return data_.devices.empty() ? nullptr : data_.devices.front().get();
}

std::optional<ViewClient::Picture> ViewClient::ScopePicture(const ViewDevice& reference, double rate, double now) {
  if (!settings_.run) return std::nullopt;
  const TraceStore& store = reference.store;
  // Ten divisions in frames, possibly with a fraction. At 0.01 s per division and 10000 frames/s
  // this is 1000 frames; with preTrigger 0.5, pre is 500, and 800 columns take 1.25 frames each.
  const double window = 10 * settings_.timePerDivision * rate;
  const auto windowFrames = static_cast<std::uint64_t>(std::ceil(window));
  const auto pre = static_cast<std::uint64_t>(std::llround(settings_.preTrigger * window));
  // Enough frames must be held before the unsigned subtractions below, which would otherwise wrap
  // around.
  if (windowFrames == 0 || store.end() - store.begin() < windowFrames + 1) return std::nullopt;
  Picture p;
  p.reference = &reference;
  p.perColumn = window / settings_.width;
  p.columns = settings_.width;
  // Time of the left edge relative to the trigger. The half column matches the shift of firstFrame
  // below: in the example above x0 is -500.625 / 10000 s, and the trigger lands at column position
  // 400.5, the middle of column 400.
  p.x0 = -(static_cast<double>(pre) + 0.5 * p.perColumn) / rate;
  std::size_t channel = 0;
  // Next already chose the device this way; the call is repeated for the channel index within it.
  TriggerDevice(channel);
  const double step = reference.resolutions[channel];
  // Volts become codes, clamped to the 16-bit range of the samples so that a far-off level still
  // fits an int.
  const int level = static_cast<int>(std::lround(std::clamp(settings_.triggerLevel / step, -32768.0, 32767.0)));
  // The newest trigger with a whole window around it; one shown is not
  // shown again.
  const std::uint64_t from = std::max({searchFrom_, store.begin() + pre + 1});
  // Exclusive bound for the search. With end 10000, a window of 1000 and pre 500 it is 9501, so
  // the newest candidate is 9500, whose window ends exactly at 10000.
  const std::uint64_t to = store.end() - (windowFrames - pre) + 1;
  const std::optional<std::uint64_t> found =
      from < to ? store.FindTrigger(channel, level, settings_.triggerEdge, 64, from, to) : std::nullopt;
  if (found) {
    // The trigger frame lies in the middle of its column, so that column
    // holds the edge's both sides.
    p.firstFrame = static_cast<double>(*found - pre) - 0.5 * p.perColumn;
    p.trigger = "triggered";
    p.triggerEdge = settings_.triggerEdge == Edge::Falling ? "falling" : "rising";
    searchFrom_ = *found + 1;
    // Clearing run here ends the search after one hit, and Encode, which runs afterwards, already
    // reports the view as stopped with this same picture.
    if (settings_.triggerMode == TriggerMode::Single) settings_.run = false;
  } else if (settings_.triggerMode == TriggerMode::Auto &&
             now - lastPicture_ >= std::max(0.1, 2 * 10 * settings_.timePerDivision)) {
    p.firstFrame = static_cast<double>(store.end() - windowFrames);
    p.trigger = "auto";
  } else {
    return std::nullopt;
  }
  p.readFrom = static_cast<std::uint64_t>(std::max(0.0, p.firstFrame));
  p.readTo = p.readFrom + windowFrames;
  return p;
}

std::optional<ViewClient::Picture> ViewClient::StripPicture(const ViewDevice& reference, double rate) {
  const TraceStore& store = reference.store;
  // The fitted rate moves a little at each fit; the grid (and the columns
  // built on it) stays until the span, the width or the rate changes by
  // more than a percent.
  const double wanted = std::max(settings_.span * rate / settings_.width, 1e-3);
  // stripPerColumn_ starts at 0, so the first value is taken. Later a grid of 12.5 stays when 12.6
  // is wanted, as 0.1 is less than one percent of 12.6.
  if (std::abs(wanted - stripPerColumn_) > 0.01 * wanted) stripPerColumn_ = wanted;
  const double perColumn = stripPerColumn_;
  std::uint64_t end = store.end();
  // A paused page's frame may have left the ring meanwhile, so it is clamped to what is held.
  // Paused without a frame, the window still ends at the newest one.
  if (!settings_.run && settings_.pausedEnd) end = std::clamp(*settings_.pausedEnd, store.begin(), store.end());
  // The columns lie on a grid anchored at frame 0: the picture moves by
  // whole columns and each column keeps its frames as it scrolls.
  const auto endColumn = static_cast<std::int64_t>(std::floor(static_cast<double>(end) / perColumn));
  // Nothing new to draw until a further whole column has come in, unless the settings changed.
  // With 12.5 frames per column and end 10007, endColumn is 800, and it becomes 801 at frame
  // 10013.
  if (endColumn == lastStripColumn_ && !changed_) return std::nullopt;
  lastStripColumn_ = endColumn;
  Picture p;
  p.reference = &reference;
  p.perColumn = perColumn;
  p.columns = settings_.width;
  p.firstFrame = static_cast<double>(endColumn - settings_.width) * perColumn;
  p.x0 = (p.firstFrame - static_cast<double>(store.end())) / rate;
  p.readTo = static_cast<std::uint64_t>(std::max(0.0, static_cast<double>(endColumn) * perColumn));
  // Readings over the last second shown (or the whole span when shorter).
  const double readSpan = std::min(rate, settings_.span * rate);
  p.readFrom = p.readTo > readSpan ? p.readTo - static_cast<std::uint64_t>(readSpan) : 0;
  return p;
}

std::vector<ColumnValues> ViewClient::StripColumns(const ViewDevice& device, std::size_t channel,
                                                   const Picture& picture) {
  // A new entry has perColumn 0, which matches no picture, so the test below sets it up on first
  // use.
  ColumnCache& cache = cache_[{device.number, channel}];
  // firstFrame is a whole multiple of perColumn, also after ForDevice; rounding recovers the
  // column number despite floating-point error.
  const auto first = static_cast<std::int64_t>(std::llround(picture.firstFrame / picture.perColumn));
  const std::int64_t last = first + picture.columns;
  // The cache is dropped when the grid changed, the view moved back, or it jumped past the cached
  // end. The exact comparison of perColumn works because StripPicture hands out the same stored
  // value until it picks a new grid.
  if (cache.perColumn != picture.perColumn || first < cache.first ||
      first > cache.first + static_cast<std::int64_t>(cache.columns.size())) {
    cache.perColumn = picture.perColumn;
    cache.first = first;
    cache.columns.clear();
  }
  // Columns scrolled off the left go. The test above ensures that at most as many are popped as
  // the deque holds.
  while (cache.first < first) {
    cache.columns.pop_front();
    ++cache.first;
  }
  // Only columns whose frames have all come in are kept.
  const double complete = static_cast<double>(device.store.end());
  while (cache.first + static_cast<std::int64_t>(cache.columns.size()) < last) {
    const std::int64_t column = cache.first + static_cast<std::int64_t>(cache.columns.size());
    // At 12.5 frames per column and end 10007, column 799 ends at 10000 and is kept; column 800
    // would end at 10012.5 and could still change.
    if ((column + 1) * picture.perColumn > complete) break;
    cache.columns.push_back(
        device.store.Columns(channel, static_cast<double>(column) * picture.perColumn, picture.perColumn, 1)[0]);
  }
  std::vector<ColumnValues> columns(cache.columns.begin(), cache.columns.end());
  // Columns whose frames are still missing are worked out afresh for this picture and not cached.
  const std::vector<ColumnValues> rest = device.store.Columns(
      channel, static_cast<double>(cache.first + static_cast<std::int64_t>(columns.size())) * picture.perColumn,
      picture.perColumn, static_cast<int>(last - cache.first) - static_cast<int>(columns.size()));
  columns.insert(columns.end(), rest.begin(), rest.end());
  return columns;
}

// Shifts the window by the lag between the two devices' frame numbers. If the reference is 205
// frames ahead, its frame 4000 is this device's 3795. The times in x0 stay, as the axis is shared.
ViewClient::Picture ViewClient::ForDevice(const Picture& picture, const ViewDevice& device) const {
  if (picture.reference == nullptr || picture.reference == &device) return picture;
  // The device's frame at the host time of the picture's first frame, by
  // both streams' clocks; without them, the newest frames side by side.
  double lag = static_cast<double>(picture.reference->store.end()) - static_cast<double>(device.store.end());
  if (const std::optional<double> ns = picture.reference->timeline.HostNsOf(picture.firstFrame)) {
    if (const std::optional<double> own = device.timeline.FrameAtNs(*ns)) lag = picture.firstFrame - *own;
  }
  // A lag of 205 at 12.5 frames per column is 16.4 columns and becomes 16, or 200 frames. Without
  // this the device's columns would leave the grid that StripColumns caches on.
  if (!settings_.scope) lag = std::round(lag / picture.perColumn) * picture.perColumn;
  Picture p = picture;
  p.firstFrame -= lag;
  // Clamped at 0 because a frame before the device's start would be negative, which the unsigned
  // type cannot hold.
  const auto shift = [lag](std::uint64_t frame) {
    return static_cast<std::uint64_t>(std::max(0.0, static_cast<double>(frame) - lag));
  };
  p.readFrom = shift(picture.readFrom);
  p.readTo = shift(picture.readTo);
  return p;
}

Json ViewClient::LostColumns(const Picture& picture, const ViewDevice& device) const {
  const Picture own = ForDevice(picture, device);
  const auto endFrame =
      static_cast<std::uint64_t>(std::max(0.0, std::ceil(own.firstFrame + own.perColumn * own.columns)));
  const auto firstFrame = static_cast<std::uint64_t>(std::max(0.0, own.firstFrame));
  Json lost = Json::array();
  for (const FrameSpan& span : device.timeline.LostIn(firstFrame, endFrame)) {
    // Rounded outwards so that a partly lost column counts as lost. With firstFrame 1000 and 10
    // frames per column, the span [1025, 1041) gives 2.5 and 4.1, thus columns [2, 5).
    const double a = std::floor((static_cast<double>(span.first) - own.firstFrame) / own.perColumn);
    const double b = std::ceil((static_cast<double>(span.end) - own.firstFrame) / own.perColumn);
    lost.push_back({std::max(0.0, a), std::min(b, static_cast<double>(own.columns))});
  }
  return lost;
}

std::optional<std::string> ViewClient::Next(double now) {
  // Held through Encode as well, since the picture keeps a pointer to a device and reads its
  // store.
  std::lock_guard<std::mutex> lock(data_.mutex);
  if (data_.devices.empty()) {
    // A rig's devices come with their first blocks: until then the page
    // hears that it waits for them.
    if (!statusDue_ && now - lastStatus_ < kStatusSeconds) return std::nullopt;
    statusDue_ = false;
    lastStatus_ = now;
    return Message({{"kind", "status"},
                    {"title", data_.title},
                    {"record", data_.recordCommand},
                    {"waiting", "no device yet: waiting for the first blocks"},
                    {"devices", Json::array()},
                    {"channels", Json::array()},
                    {"columns", 0}},
                   {});
  }
  std::size_t channel = 0;
  const ViewDevice* reference = settings_.scope ? TriggerDevice(channel) : data_.devices.front().get();
  const double rate = reference->timeline.FrameRate();
  std::optional<Picture> picture;
  if (rate > 0 && now - lastPicture_ >= kMinPictureSeconds) {
    picture = settings_.scope ? ScopePicture(*reference, rate, now) : StripPicture(*reference, rate);
  }
  // A change of the settings is answered at once by the status; it counts
  // as seen only once a picture (or, without a rate, the status) shows it.
  if (!picture && !statusDue_ && now - lastStatus_ < kStatusSeconds) return std::nullopt;
  statusDue_ = false;
  if (picture || rate <= 0) changed_ = false;
  lastStatus_ = now;
  if (picture) lastPicture_ = now;
  return Encode(picture ? &*picture : nullptr, rate, now);
}

std::string ViewClient::Encode(const Picture* picture, double rate, double now) {
  Json header;
  header["kind"] = picture ? "picture" : "status";
  header["mode"] = settings_.scope ? "scope" : "strip";
  header["title"] = data_.title;
  header["family"] = data_.family;
  header["record"] = data_.recordCommand;
  header["rate"] = rate;
  header["sentMs"] = Milliseconds(now);
  const ViewDevice& first = *data_.devices.front();
  header["endFrame"] = first.store.end();
  header["beginFrame"] = first.store.begin();
  header["running"] = settings_.run;
  Json devices = Json::array();
  Json channels = Json::array();
  for (const auto& device : data_.devices) {
    const DeviceStatus& s = device->status;
    devices.push_back({{"number", device->number},
                       {"name", device->name},
                       {"link", s.link},
                       {"ready", s.ready},
                       {"running", s.running},
                       {"packetsPerSecond", std::round(s.packetsPerSecond * 10) / 10},
                       {"packetsLost", s.packetsLost},
                       {"drops", s.drops},
                       {"lostCause", s.lostCause}});
    for (std::size_t c = 0; c < device->channels.size(); ++c) {
      Json channel = {
          {"name", (data_.devices.size() > 1 ? device->name + " " : "") + "ch" + std::to_string(device->channels[c])},
          {"device", device->number},
          {"channel", device->channels[c]},
          {"voltsPerStep", device->resolutions[c]}};
      if (picture) {
        // The readings are worked out a few times a second: a display
        // needs no more, and they cost as much as the picture.
        const std::size_t index = channels.size();
        if (readings_.size() <= index) readings_.resize(index + 1);
        // Channels are numbered across all devices. A channel without a reading yet is tried at
        // every picture instead of waiting for the interval.
        if (now - lastReadings_ >= kReadingsSeconds || !readings_[index].any) {
          const Picture own = ForDevice(*picture, *device);
          readings_[index] = device->store.Measure(c, own.readFrom, own.readTo, device->resolutions[c], rate);
        }
        const Readings& r = readings_[index];
        if (r.any) {
          channel["readings"] = {
              {"frequency", r.frequency}, {"peakToPeak", r.peakToPeak}, {"rms", r.rms}, {"mean", r.mean}};
        }
      }
      channels.push_back(channel);
    }
  }
  // Set after the loops, so that the channels are refreshed together in one pass.
  if (picture && now - lastReadings_ >= kReadingsSeconds) lastReadings_ = now;
  header["devices"] = devices;
  header["channels"] = channels;
  std::vector<float> values;
  if (picture) {
    header["columns"] = picture->columns;
    header["x0"] = picture->x0;
    header["dx"] = picture->perColumn / rate;
    header["firstFrame"] = picture->firstFrame;
    header["perColumn"] = picture->perColumn;
    if (!picture->trigger.empty()) header["trigger"] = picture->trigger;
    if (!picture->triggerEdge.empty()) header["triggerEdge"] = picture->triggerEdge;
    const auto endFrame = static_cast<std::uint64_t>(
        std::max(0.0, std::ceil(picture->firstFrame + picture->perColumn * picture->columns)));
    // The window may reach past the newest frame; the zero test below guards shownEnd - 1.
    const std::uint64_t shownEnd = std::min(endFrame, first.store.end());
    header["arrivalMs"] = shownEnd > 0 ? Milliseconds(first.timeline.ArrivalOf(shownEnd - 1)) : 0.0;
    header["shownEndFrame"] = shownEnd;
    // Each device's lost spans on its own frames; "lost" all of them, in
    // order and merged, for a plot that overlays several devices.
    std::vector<std::pair<double, double>> all;
    for (std::size_t d = 0; d < data_.devices.size(); ++d) {
      Json own = LostColumns(*picture, *data_.devices[d]);
      for (const Json& span : own) all.emplace_back(span[0].get<double>(), span[1].get<double>());
      // Indexing by d works because the devices were pushed in the order of data_.devices.
      header["devices"][d]["lost"] = std::move(own);
    }
    std::sort(all.begin(), all.end());
    Json lost = Json::array();
    for (const auto& [a, b] : all) {
      // Sorted by start, a span can only join the last one. Touching spans join too: [2, 5) and
      // [5, 7) become [2, 7).
      if (!lost.empty() && lost.back()[1].get<double>() >= a) {
        lost.back()[1] = std::max(lost.back()[1].get<double>(), b);
      } else {
        lost.push_back({a, b});
      }
    }
    header["lost"] = lost;
    const float nan = std::numeric_limits<float>::quiet_NaN();
    for (const auto& device : data_.devices) {
      for (std::size_t c = 0; c < device->channels.size(); ++c) {
        const Picture own = ForDevice(*picture, *device);
        const std::vector<ColumnValues> columns =
            settings_.scope ? device->store.Columns(c, own.firstFrame, own.perColumn, own.columns)
                            : StripColumns(*device, c, own);
        const double step = device->resolutions[c];
        const std::size_t at = values.size();
        // Room for this channel's minima followed by its maxima; with 800 columns the maxima begin
        // 800 values after the minima.
        values.resize(at + 2 * columns.size());
        for (std::size_t k = 0; k < columns.size(); ++k) {
          values[at + k] = columns[k].any ? static_cast<float>(columns[k].low * step) : nan;
          values[at + columns.size() + k] = columns[k].any ? static_cast<float>(columns[k].high * step) : nan;
        }
      }
    }
  } else {
    header["columns"] = 0;
  }
  return Message(header, values);
}

std::string ViewClient::Message(const Json& header, const std::vector<float>& values) {
  const std::string text = header.dump();
  const auto length = static_cast<std::uint32_t>(text.size());
  std::string message(4, '\0');
  for (int i = 0; i < 4; ++i) message[static_cast<std::size_t>(i)] = static_cast<char>((length >> (8 * i)) & 0xFF);
  message += text;
  // Pads the length and text so that the floats start at a multiple of 4: 10 bytes of text make
  // 14, padded to 16.
  message.resize((message.size() + 3) / 4 * 4, '\0');
  const std::size_t at = message.size();
  message.resize(at + values.size() * sizeof(float));
  if (!values.empty()) std::memcpy(message.data() + at, values.data(), values.size() * sizeof(float));
  return message;
}

}  // namespace vornctl::view
