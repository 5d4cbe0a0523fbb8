// A recording through the public exports: configure the input channels and
// the block size (PutInfo), map the input ring (Buffer), Start, follow the
// ring by the journal and hand what the device wrote to the output as the run
// goes, Stop, take the rest, RemBuffer. Memory stays bounded whatever the
// length: the ring reader keeps a bounded set of clock points, the output gets a block
// about every half second, and the plot keeps a few thousand buckets.
//
// The ring holds the samples in the order they arrived, without channel
// meaning. vornctl reads them as frames: with C channels enabled, sample i
// of the run belongs to the (i mod C)-th enabled channel in ascending order
// (a partial frame at the end is dropped). What the ring holds is read by
// the library's acquisition journal (ring_reader.h): the lost marks, the
// gaps and every frame's time on its stream's clock come from it. A stream
// that ends without the run's Stop (a dropped link) is started again as
// soon as the device is back, within the request's heal limit.
//
// Several devices (of one family) record into one file: each is configured
// the same way and started in turn, and frame i of the file is frame i of
// each device, counted from its own start, side by side in the order the
// devices were given, each device's frames timed by its own clock on one
// host time axis. The file ends with the device that has the fewest
// frames. A frame is marked lost when any device's part of it is.
#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "device_session.h"
#include "device_stream.h"
#include "sample_sink.h"
#include "svg_plot.h"

namespace vornctl {

struct RecordRequest {
  double seconds = 0;                        // 0: until `frames` or Ctrl-C
  std::uint64_t frames = 0;                  // samples per channel; 0: by `seconds`
  std::optional<std::uint32_t> mask;         // the input channels; nothing: the device's own
  std::optional<std::uint32_t> ringSamples;  // the ring's length; nothing: the whole mapping
  std::vector<std::string> addresses;        // each device's address for the file, if known
  bool plot = false;                         // keep a preview for a plot
  bool attach = false;                       // follow another program's running acquisition, read-only
  double healSeconds = 60;                   // how long a stream that ended may take to come back
};

struct Acquisition {
  std::string title;                // "4848 device 0: <device text>", "4848 devices 0, 1"
  std::vector<int> channels;        // channel numbers, in frame order
  std::vector<int> channelDevices;  // the device number of each channel
  std::vector<double> resolutions;  // volts per code step, per channel
  std::uint64_t frames = 0;         // frames written
  double frameRate = 0;             // frames per second per channel
  std::string rateMethod;
  std::uint64_t packets = 0;      // the records' packet counters at the end, summed
  std::uint64_t packetsLost = 0;  // of all devices
  bool interrupted = false;       // ended early by Ctrl-C
  std::string failure;            // why the run ended early, if it did; what was written is kept
  std::optional<PlotPreview> preview;

  double seconds() const { return frameRate > 0 ? static_cast<double>(frames) / frameRate : 0.0; }
};

// Records from the open devices into `sink` (opened, not yet begun), showing
// progress on `out`: a recording's begin, its polls until it has what it
// asked for, and its finish. Throws CallFailed for a failed call before the
// devices started; once they started, a failure ends the run with `failure`
// set, every device stopped and the file finished.
Acquisition Acquire(const std::vector<const DeviceSession*>& sessions, const RecordRequest& request, SampleSink& sink,
                    std::FILE* out);

// The library's version text of a record, e.g. "Driver BTH for ADC 4848
// version 4.0.11".
std::string LibraryVersionText(const DeviceData& record);

// Now as UTC in ISO 8601 with milliseconds.
std::string UtcNow();

}  // namespace vornctl
