// HDF5 output (--out FILE.h5), on Linux with libhdf5. The file holds:
//
//   /codes   int16, shape (frames, channels): the signed 16-bit codes as the
//            ring holds them, chunked and appended as the run goes
//   /lost    uint8, shape (frames,): 1 where the frame holds samples the
//            library wrote as zeros for a lost packet, else 0
//   /time    float64, shape (frames,) (several devices: (frames, devices)):
//            each frame's time in seconds from time_origin_monotonic_ns, on
//            its device's stream clock
//   /gaps    one row per gap: device, frame, lost_packets, lost_samples,
//            seconds, from/to_monotonic_ns, cause
//   /journal the journal entries the run read, with the device of each
//   /clocks  the fitted clock of each stream of each device, rewritten at
//            every flush
//
// and, as attributes of the root group: device_text, address, family,
// device_number, channels (the channel numbers, in column order),
// volts_per_step (per column: volts = code x this), start_time (UTC, ISO
// 8601), time_origin_monotonic_ns and time_origin_utc_ns (time 0 of /time),
// sample_rate (frames per second per channel), sample_rate_method
// (how it was measured), lost_packets, library_version (the library's
// version, the project's), driver_version (the driver text the library puts
// in the record), vornctl_version.
// The file is flushed every half second or so; sample_rate and lost_packets
// are refreshed at every flush, so a killed run leaves a valid file up to
// its last flush. A recording of several devices has device_numbers (in
// the order of their columns) and channel_devices (the device number of
// each column) instead of device_number, and its device_text and address
// join each device's with "; ".
//
// The Windows build has no HDF5 (libhdf5 is not built for mingw-w64):
// there OpenHdf5Sink refuses with a message that says so.
#pragma once

#include <memory>
#include <string>

#include "sample_sink.h"

namespace vornctl {

// Throws std::runtime_error when the file cannot be made, UsageError where
// vornctl has no HDF5.
std::unique_ptr<SampleSink> OpenHdf5Sink(const std::string& path);

// Whether this vornctl writes HDF5.
bool HasHdf5();

}  // namespace vornctl
