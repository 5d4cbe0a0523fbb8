// The HDF5 file of `record --from`: one group per device and run, each
// holding what a local recording's root holds (/codes, /lost and the same
// attributes: device_text, address, family, device_number, channels,
// volts_per_step, start_time, sample_rate, sample_rate_method,
// lost_packets, library_version, vornctl_version) and, from the rig:
//
//   lost_ranges    uint64 (n, 3): first sample, count, cause (1 device
//                  packet, 2 ring overrun, 3 publisher spool full, 4 link
//                  down, 5 missing from the stream)
//   arrival_times  int64 (n, 3): sample index, the host's clock (ns), the
//                  same moment on the recorder's clock (ns) by the host's
//                  last clock probe
//   attributes host, device, subject, run_id, stream_clock_origin_ns,
//   stream_clock_samples_per_second, duplicates_dropped, missing_blocks,
//   run_ended.
//
// The root holds /clock_probes/<host>: int64 (n, 4) of the recorder's
// clock, the host's clock offset from it, the round trip, the wall clock
// offset (ns), one row per probe. Written as the run goes and flushed
// before the messages are acknowledged: a killed recorder leaves a valid
// file of what it acknowledged.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "description.h"

namespace vornctl {

class RigHdf5File {
 public:
  class Group;

  // A new file: an existing one is not overwritten. Throws
  // std::runtime_error.
  explicit RigHdf5File(const std::string& path);
  ~RigHdf5File();
  RigHdf5File(const RigHdf5File&) = delete;
  RigHdf5File& operator=(const RigHdf5File&) = delete;

  Group& AddGroup(const std::string& name, const vorn::rig::DeviceDescription& description);
  void AddClockProbe(const std::string& host, const std::int64_t row[4]);
  void Flush();
  void Close();
  const std::string& path() const { return path_; }

 private:
  struct State;
  std::unique_ptr<State> state_;
  std::string path_;
};

class RigHdf5File::Group {
 public:
  virtual ~Group() = default;
  virtual void AppendFrames(const std::int16_t* codes, const std::uint8_t* lost, std::size_t frames) = 0;
  virtual void AppendLostRange(std::uint64_t first, std::uint64_t count, std::uint64_t cause) = 0;
  virtual void AppendArrival(std::int64_t sample, std::int64_t hostNs, std::int64_t localNs) = 0;
  virtual void SetNumber(const char* name, double value) = 0;
  virtual void SetCount(const char* name, std::uint64_t value) = 0;
  virtual void SetText(const char* name, const std::string& value) = 0;
};

}  // namespace vornctl
