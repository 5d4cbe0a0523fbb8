/*
 * Turns the state of the simulated devices into one JSON text, and replaces a file's content in
 * one step. BuildReport walks the devices in turn and holds a device's mutex while small helpers
 * build the nested parts of its object. The helpers take no lock themselves, so they may run only
 * under that mutex. They copy what they read, which lets the text be made after the last mutex is
 * released. WriteFileAtomically knows nothing of the report and throws when the file cannot be
 * created or replaced.
 */
#include "report_json.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "posix_socket.h"
#include "waveform_text.h"

namespace vorn::devsim {

namespace {

// Keys in the order the report documents them.
using Json = nlohmann::ordered_json;

// The range must lie within the packet's 256 words. With first 52 and count 32 it gives w52..w83,
// the codes B.
Json Words(const Packet& p, std::size_t first, std::size_t count) {
  Json words = Json::array();
  for (std::size_t w = first; w < first + count; ++w) words.push_back(p.Word(w));
  return words;
}

// Pads to at least six digits: 0x705 becomes "0x000705". The longest result, "0x" with eight
// digits and the NUL, takes 11 of the 16 bytes.
std::string HexText(std::uint32_t value) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%06X", static_cast<unsigned>(value));
  return text;
}

Json Connections(const ConnectionCounts& c) {
  // The library makes an object of a braced list when each element is a pair that starts with a
  // string. An entry without a string key would turn the whole list into an array.
  return {{"accepted", c.accepted},           {"refused", c.refused},
          {"closed_by_host", c.closedByHost}, {"dropped_by_fault", c.droppedByFault},
          {"replaced", c.replaced},           {"partial_bytes_discarded", c.partialBytesDiscarded}};
}

Json Received(const Observations& seen) {
  Json received = Json::object();
  // Relies on the host kinds being numbered from 0 without gaps. A kind that was never received
  // still gets its key, with the count 0.
  for (std::size_t k = 0; k < kHostKindCount; ++k) received[HostKindName(static_cast<HostKind>(k))] = seen.received[k];
  received["total"] = seen.receivedTotal;
  return received;
}

Json Sent(const Device& d) {
  const SentCounts& s = d.seen.sent;
  return {{"acks", s.acks},       {"acks_suppressed", s.acksSuppressed}, {"acks_pending", d.pendingAcks},
          {"samples", s.samples}, {"samples_lost", s.samplesLost},       {"ends", s.ends},
          {"strays", s.strays}};
}

Json RunValues(const Observations& seen) {
  Json values = Json::array();
  for (const auto& [input, output] : seen.runValues) {
    // A braced pair of numbers has no string key, so it is appended as one nested array: input 1
    // and output -1 give [1, -1].
    values.push_back({static_cast<std::int64_t>(input), static_cast<std::int64_t>(output)});
  }
  return values;
}

Json Stream(const Device& d) {
  return {
      {"runs", d.seen.streamRuns}, {"last_counter", d.stream.LastCounter()}, {"lost_counters", d.seen.lostCounters}};
}

Json SendTimes(const SendLog& log) {
  Json packets = Json::array();
  // The position in each triple carries the meaning, so the order counter, monotonic, UTC must
  // stay.
  for (const SentPacketTime& s : log.recent) packets.push_back({s.counter, s.monotonicNs, s.utcNs});
  return {{"capacity", log.capacity}, {"count", log.count}, {"discarded", log.discarded}, {"packets", packets}};
}

Json Configuration(const std::optional<Packet>& last) {
  // JSON null keeps "nothing written yet" apart from a parameter write whose words are all 0.
  if (!last) return nullptr;
  const Packet& p = *last;
  // Word, DWord and QWord count in different units: double word n covers words 2n and 2n+1, so the
  // mask at d5 is w10 and w11. QWord also takes a double word index, so QWord(120) covers d120 and
  // d121.
  return {{"words", Words(p, 0, 256)},
          {"channel_mask", p.DWord(5)},
          {"output_channel_mask", p.DWord(6)},
          {"channel_mask2", p.DWord(7)},
          {"channel_mask3", p.DWord(8)},
          {"enabled_inputs", p.Word(18)},
          {"enabled_outputs", p.Word(19)},
          {"codes_a", Words(p, 20, 32)},
          {"codes_b", Words(p, 52, 32)},
          {"output_codes", Words(p, 84, 4)},
          {"settings", Words(p, 88, 5)},
          {"access_low", p.Word(93)},
          {"input_rate_code", p.Word(94)},
          {"output_rate_code", p.Word(95)},
          {"input_samples_per_packet", p.Word(96)},
          {"output_samples_per_packet", p.Word(97)},
          {"device_buffer_length", p.DWord(49)},
          {"digital_outputs", p.DWord(55)},
          {"setting_w156", p.DWord(78)},
          {"digital_output_enable", p.DWord(79)},
          {"host_time", p.QWord(120)}};
}

// The count is kept apart from the stored sequences: with 10 packets counted and 8 sequences
// stored, "sequences_truncated" is true.
Json Output(const OutputLog& o) {
  Json gaps = Json::array();
  for (const auto& [previous, next] : o.gaps) gaps.push_back({previous, next});
  return {{"count", o.count},
          {"first", o.first},
          {"last", o.last},
          {"gap_count", o.gapCount},
          {"gaps", gaps},
          {"sequences", o.sequences},
          {"sequences_truncated", o.count > o.sequences.size()},
          {"last_samples", o.lastSamples}};
}

Json Commands(const Observations& seen) {
  Json recent = Json::array();
  for (const CommandRecord& c : seen.commands) {
    recent.push_back({{"ordinal", c.ordinal}, {"kind", HostKindName(c.kind)}, {"words", c.words}, {"acked", c.acked}});
  }
  return {{"count", seen.commandCount}, {"recent", recent}};
}

// Reads the live configuration, while Configuration prints the saved packet of the last parameter
// write, so the two can show different output states.
Json Digital(const Device& d) {
  return {{"inputs", d.digitalInputs},
          {"outputs", d.config.DigitalOutputs()},
          {"output_enable", d.config.DigitalOutputEnable()},
          {"output_line_mask", d.outputLineMask}};
}

// The caller holds d.mutex, so all parts describe the same moment. During a handshake "link_up" is
// false and "link_state" is "handshake".
Json DeviceReport(const Device& d) {
  return {{"address", AddressText(d.profile.address)},
          {"family", FamilyName(d.profile.family)},
          {"class", HexText(d.profile.classOfDevice)},
          {"port", d.port},
          {"name", d.profile.name},
          {"listening", d.listening},
          {"link_up", d.link == LinkState::Up},
          {"link_state", d.link == LinkState::Up          ? "up"
                         : d.link == LinkState::Handshake ? "handshake"
                                                          : "none"},
          {"connections", Connections(d.seen.connections)},
          {"received", Received(d.seen)},
          {"sent", Sent(d)},
          {"run_values", RunValues(d.seen)},
          {"run_value_count", d.seen.runValueCount},
          {"input_running", d.stream.Running()},
          {"output_running", d.outputRunning},
          {"stream", Stream(d)},
          {"waveform", WaveformText(d.waveform)},
          {"send_log", SendTimes(d.seen.sendLog)},
          {"configuration", Configuration(d.seen.lastParamWrite)},
          {"output", Output(d.seen.outputs)},
          {"commands", Commands(d.seen)},
          {"digital", Digital(d)},
          {"faults", DescribeFaults(d.faults)}};
}

}  // namespace

// The text has no line breaks, because an indent of -1 selects the compact form and breaks inside
// strings are escaped.
std::string BuildReport(const ReportHeader& header, const std::vector<std::unique_ptr<Device>>& devices) {
  Json report;
  report["simulator"] = {
      {"pid", static_cast<std::uint64_t>(::getpid())}, {"radio", header.radio}, {"control", header.control}};
  // Set before the loop so that a run without devices reports an empty array.
  report["devices"] = Json::array();
  for (const auto& device : devices) {
    // Held for one device at a time: each object is consistent in itself, but two devices may be
    // shown at slightly different moments.
    std::lock_guard lock(device->mutex);
    report["devices"].push_back(DeviceReport(*device));
  }
  // Paths are bytes, not always UTF-8: anything else is replaced, not refused.
  return report.dump(-1, ' ', false, Json::error_handler_t::replace);
}

void WriteFileAtomically(const std::string& path, const std::string& text) {
  // The temporary file sits beside the target, because rename cannot move a file to another file
  // system. For "out.json" and process 77 it is "out.json.77.tmp".
  const std::string temp = path + "." + std::to_string(::getpid()) + ".tmp";
  // A leftover file of the same name is emptied and reused, but a symbolic link in its place makes
  // the open fail.
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) throw std::runtime_error("cannot create " + temp + ": " + ErrnoText());
  const bool written = WriteAll(fd, text);
  ::close(fd);
  // The rename is tried only after a complete write, so on failure the old file keeps its content
  // and the temporary one is removed.
  if (!written || ::rename(temp.c_str(), path.c_str()) != 0) {
    ::unlink(temp.c_str());
    throw std::runtime_error("cannot write " + path);
  }
}

}  // namespace vorn::devsim
