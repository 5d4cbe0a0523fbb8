// A device's description on its .meta subject (JSON): what a local
// recording's HDF5 attributes say, and the run it starts. Published at each
// run's start, before the run's first block, so a reader meets it first.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vorn::rig {

struct DeviceDescription {
  std::string host;
  std::string device;    // the subject's device name
  std::string family;    // "4848" or "osc"
  int deviceNumber = 0;  // on its host
  std::string deviceText;
  std::string address;  // "00:A0:B0:C0:D0:E1", or empty when unknown
  std::uint64_t runId = 0;
  std::uint32_t channelMask = 0;
  std::vector<int> channels;  // in frame order
  std::vector<double> voltsPerStep;
  std::uint32_t samplesPerPacket = 0;
  std::string startTime;                  // UTC, ISO 8601
  std::int64_t wallMinusMonotonicNs = 0;  // the host's clocks at the start
  std::string libraryVersion;
  std::string toolVersion;
};

std::string DescriptionJson(const DeviceDescription& description);
// False for text that is not a description.
bool ParseDescription(const std::string& json, DeviceDescription& out);

}  // namespace vorn::rig
