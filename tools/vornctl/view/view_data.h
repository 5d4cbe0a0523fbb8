// What the view shows, shared between the thread that follows the rings and
// the server's thread: per device its kept frames, its timeline and its
// status, under one mutex.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "stream_timeline.h"
#include "trace_store.h"

namespace vornctl::view {

struct DeviceStatus {
  std::string link = "starting";  // "up", "down", "starting"
  std::uint32_t ready = 0;        // GetReady's answer
  bool running = false;           // the input side streams
  double packetsPerSecond = 0;
  std::uint64_t packetsLost = 0;
  std::uint32_t drops = 0;  // link drops seen since the view started
};

struct ViewDevice {
  ViewDevice(int number, std::vector<int> channels, std::vector<double> resolutions, std::uint64_t keepFrames,
             std::unique_ptr<StreamTimeline> timeline)
      : number(number),
        channels(std::move(channels)),
        resolutions(std::move(resolutions)),
        store(this->channels.size(), keepFrames),
        timeline(std::move(timeline)) {}

  int number;
  std::vector<int> channels;        // channel numbers, in frame order
  std::vector<double> resolutions;  // volts per code step, per channel
  TraceStore store;
  std::unique_ptr<StreamTimeline> timeline;
  DeviceStatus status;
};

struct ViewData {
  std::mutex mutex;
  std::string family;         // "4848" or "osc"
  std::string title;          // for the page's heading
  std::string recordCommand;  // the vornctl acquire command that records what is shown
  std::vector<std::unique_ptr<ViewDevice>> devices;
};

}  // namespace vornctl::view
