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
  std::string lostCause;    // why the last lost span was lost ("" none yet)
};

struct ViewDevice {
  ViewDevice(int number, std::string name, std::vector<int> channels, std::vector<double> resolutions,
             std::uint64_t keepFrames)
      : number(number),
        name(std::move(name)),
        channels(std::move(channels)),
        resolutions(std::move(resolutions)),
        store(this->channels.size(), keepFrames) {}

  int number;                       // the device's number (a rig's devices: their place in the view)
  std::string name;                 // "0" for device 0; a rig's "HOST.DEVICE"
  std::vector<int> channels;        // channel numbers, in frame order
  std::vector<double> resolutions;  // volts per code step, per channel
  TraceStore store;
  StreamTimeline timeline;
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
