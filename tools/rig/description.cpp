/*
 * Turns a device's description into one flat JSON object and back. The two functions share the key
 * names and the format number 1, so a key renamed or retyped in one has to change in the other as
 * well, and a key newly asked for by the parser makes it refuse texts written without it.
 */
#include "description.h"

#include <nlohmann/json.hpp>

namespace vorn::rig {

std::string DescriptionJson(const DeviceDescription& d) {
  const nlohmann::json j = {{"format", 1},
                            {"host", d.host},
                            {"device", d.device},
                            {"family", d.family},
                            {"device_number", d.deviceNumber},
                            {"device_text", d.deviceText},
                            {"address", d.address},
                            {"run_id", d.runId},
                            {"channel_mask", d.channelMask},
                            {"channels", d.channels},
                            {"volts_per_step", d.voltsPerStep},
                            {"samples_per_packet", d.samplesPerPacket},
                            {"start_time", d.startTime},
                            {"wall_minus_monotonic_ns", d.wallMinusMonotonicNs},
                            {"library_version", d.libraryVersion},
                            {"vornctl_version", d.toolVersion}};
  return j.dump();
}

bool ParseDescription(const std::string& json, DeviceDescription& out) {
  const nlohmann::json j = nlohmann::json::parse(json, nullptr, false);
  // The parser is told not to throw, so broken text comes back as a discarded value. A missing
  // format counts as 0 and is refused like a wrong one.
  if (j.is_discarded() || !j.is_object() || j.value("format", 0) != 1) return false;
  try {
    // Filled apart from `out`: a missing key or a wrong type throws halfway, and the caller's
    // description stays as it was.
    DeviceDescription d;
    d.host = j.at("host").get<std::string>();
    d.device = j.at("device").get<std::string>();
    d.family = j.at("family").get<std::string>();
    d.deviceNumber = j.at("device_number").get<int>();
    d.deviceText = j.at("device_text").get<std::string>();
    d.address = j.at("address").get<std::string>();
    d.runId = j.at("run_id").get<std::uint64_t>();
    d.channelMask = j.at("channel_mask").get<std::uint32_t>();
    d.channels = j.at("channels").get<std::vector<int>>();
    d.voltsPerStep = j.at("volts_per_step").get<std::vector<double>>();
    d.samplesPerPacket = j.at("samples_per_packet").get<std::uint32_t>();
    d.startTime = j.at("start_time").get<std::string>();
    d.wallMinusMonotonicNs = j.at("wall_minus_monotonic_ns").get<std::int64_t>();
    d.libraryVersion = j.at("library_version").get<std::string>();
    d.toolVersion = j.at("vornctl_version").get<std::string>();
    // Each channel needs its own step: two channels with one step are refused, and so is a
    // description with no channels.
    if (d.channels.empty() || d.voltsPerStep.size() != d.channels.size()) return false;
    out = std::move(d);
    return true;
  } catch (const nlohmann::json::exception&) {
    return false;
  }
}

}  // namespace vorn::rig
