// One page's view: the settings it sent (scope or strip chart, its width in
// columns, time span, trigger, run/stop or pause) and the pictures built for
// it from the shared view data. A picture is one binary message:
//
//   u32 (little endian) n, n bytes of JSON (the header), zero padding to a
//   multiple of 4, then per channel `columns` float32 minima followed by
//   `columns` float32 maxima, in volts (NaN where a column has no frame).
//
// The header holds the columns' times (x0 and dx in seconds: relative to
// the trigger for the scope, to the newest frame for the strip chart), the
// trigger's state, per channel its name and readings, per device its status
// and its lost spans as column ranges ("lost": all devices' merged), and the
// arrival time of the newest frame shown (for the latency measurement).
// With columns 0 it is status only; without a device yet (a rig's come
// with their first blocks) a status that says it waits for them.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "trace_store.h"
#include "view_data.h"

namespace vornctl::view {

enum class TriggerMode { Auto, Normal, Single };

struct ViewSettings {
  bool scope = true;
  int width = 800;                 // columns
  double timePerDivision = 0.01;   // scope: seconds; ten divisions
  double span = 10;                // strip: seconds shown
  std::size_t triggerChannel = 0;  // index into all devices' channels
  double triggerLevel = 0;         // volts
  Edge triggerEdge = Edge::Rising;
  TriggerMode triggerMode = TriggerMode::Auto;
  double preTrigger = 0.5;                 // share of the window before the trigger
  bool run = true;                         // scope: run; strip: live (not paused)
  std::optional<std::uint64_t> pausedEnd;  // strip, paused: the frame the window ends at
};

// Reads the page's settings message (JSON) over `settings`; a field that is
// missing or out of range leaves the setting as it was. Answers false for
// a message that is not a JSON object.
bool ApplySettings(const std::string& json, ViewSettings& settings);

class ViewClient {
 public:
  explicit ViewClient(ViewData& data) : data_(data) {}

  void Configure(const std::string& json);
  const ViewSettings& settings() const { return settings_; }

  // The next message for the page at wall time `now` (seconds since 1970),
  // or nothing when there is nothing new to show.
  std::optional<std::string> Next(double now);

 private:
  struct Picture {
    double firstFrame = 0;  // of the reference device
    double perColumn = 1;
    int columns = 0;
    double x0 = 0;
    std::string trigger;      // scope: "triggered", "auto", "waiting", "stopped"
    std::string triggerEdge;  // of a triggered picture: the edge it was found on
    std::uint64_t readFrom = 0, readTo = 0;
    const ViewDevice* reference = nullptr;
  };
  // The picture as `device` shows it: several devices share the time axis
  // by their streams' clocks (the strip chart's by whole columns, so its
  // grid stays); a device without a clock yet, at its newest frame.
  Picture ForDevice(const Picture& picture, const ViewDevice& device) const;
  // The device's lost spans in the picture, as column ranges [a, b).
  nlohmann::json LostColumns(const Picture& picture, const ViewDevice& device) const;
  std::optional<Picture> ScopePicture(const ViewDevice& reference, double rate, double now);
  std::optional<Picture> StripPicture(const ViewDevice& reference, double rate);
  std::string Encode(const Picture* picture, double rate, double now);
  // The message of `header` and the columns' `values`.
  static std::string Message(const nlohmann::json& header, const std::vector<float>& values);
  std::vector<ColumnValues> StripColumns(const ViewDevice& device, std::size_t channel, const Picture& picture);
  const ViewDevice* TriggerDevice(std::size_t& channel) const;

  ViewData& data_;
  ViewSettings settings_;
  bool changed_ = true;    // the settings changed since the last picture
  bool statusDue_ = true;  // a status is to go out at once
  double lastPicture_ = 0, lastStatus_ = 0;
  std::uint64_t searchFrom_ = 0;
  std::int64_t lastStripColumn_ = -1;
  double stripPerColumn_ = 0;
  std::vector<Readings> readings_;  // per channel of all devices, the last worked out
  double lastReadings_ = -1;
  // The strip chart's columns lie on a grid anchored at frame 0, so those
  // already built stay the same as it scrolls: built once, kept here.
  struct ColumnCache {
    double perColumn = 0;
    std::int64_t first = 0;
    std::deque<ColumnValues> columns;
  };
  std::map<std::pair<int, std::size_t>, ColumnCache> cache_;
};

}  // namespace vornctl::view
