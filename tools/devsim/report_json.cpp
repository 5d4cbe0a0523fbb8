#include "report_json.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <stdexcept>

#include "json_writer.h"
#include "posix_socket.h"

namespace vorn::devsim {

namespace {

void WordArray(JsonWriter& j, std::string_view key, const Packet& p, std::size_t first, std::size_t count) {
  j.Key(key);
  j.BeginArray();
  for (std::size_t w = first; w < first + count; ++w) j.Number(p.Word(w));
  j.EndArray();
}

std::string HexText(std::uint32_t value) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%06X", static_cast<unsigned>(value));
  return text;
}

void WriteConnections(JsonWriter& j, const ConnectionCounts& c) {
  j.Key("connections");
  j.BeginObject();
  j.Field("accepted", c.accepted);
  j.Field("refused", c.refused);
  j.Field("closed_by_host", c.closedByHost);
  j.Field("dropped_by_fault", c.droppedByFault);
  j.Field("replaced", c.replaced);
  j.Field("partial_bytes_discarded", c.partialBytesDiscarded);
  j.EndObject();
}

void WriteReceived(JsonWriter& j, const Observations& seen) {
  j.Key("received");
  j.BeginObject();
  for (std::size_t k = 0; k < kHostKindCount; ++k) j.Field(HostKindName(static_cast<HostKind>(k)), seen.received[k]);
  j.Field("total", seen.receivedTotal);
  j.EndObject();
}

void WriteSent(JsonWriter& j, const Device& d) {
  const SentCounts& s = d.seen.sent;
  j.Key("sent");
  j.BeginObject();
  j.Field("acks", s.acks);
  j.Field("acks_suppressed", s.acksSuppressed);
  j.Field("acks_pending", d.pendingAcks);
  j.Field("samples", s.samples);
  j.Field("samples_lost", s.samplesLost);
  j.Field("ends", s.ends);
  j.Field("strays", s.strays);
  j.EndObject();
}

void WriteRunValues(JsonWriter& j, const Observations& seen) {
  j.Key("run_values");
  j.BeginArray();
  for (const auto& [input, output] : seen.runValues) {
    j.BeginArray();
    j.Signed(input);
    j.Signed(output);
    j.EndArray();
  }
  j.EndArray();
  j.Field("run_value_count", seen.runValueCount);
}

void WriteStream(JsonWriter& j, const Device& d) {
  j.Key("stream");
  j.BeginObject();
  j.Field("runs", d.seen.streamRuns);
  j.Field("last_counter", d.stream.LastCounter());
  j.Key("lost_counters");
  j.BeginArray();
  for (std::uint64_t c : d.seen.lostCounters) j.Number(c);
  j.EndArray();
  j.EndObject();
}

void WriteConfiguration(JsonWriter& j, const std::optional<Packet>& last) {
  j.Key("configuration");
  if (!last) return j.Null();
  const Packet& p = *last;
  j.BeginObject();
  WordArray(j, "words", p, 0, 256);
  j.Field("channel_mask", p.DWord(5));
  j.Field("output_channel_mask", p.DWord(6));
  j.Field("channel_mask2", p.DWord(7));
  j.Field("channel_mask3", p.DWord(8));
  j.Field("enabled_inputs", p.Word(18));
  j.Field("enabled_outputs", p.Word(19));
  WordArray(j, "codes_a", p, 20, 32);
  WordArray(j, "codes_b", p, 52, 32);
  WordArray(j, "output_codes", p, 84, 4);
  WordArray(j, "settings", p, 88, 5);
  j.Field("access_low", p.Word(93));
  j.Field("input_rate_code", p.Word(94));
  j.Field("output_rate_code", p.Word(95));
  j.Field("input_samples_per_packet", p.Word(96));
  j.Field("output_samples_per_packet", p.Word(97));
  j.Field("device_buffer_length", p.DWord(49));
  j.Field("digital_outputs", p.DWord(55));
  j.Field("setting_w156", p.DWord(78));
  j.Field("digital_output_enable", p.DWord(79));
  j.Field("host_time", p.QWord(120));
  j.EndObject();
}

void WriteOutput(JsonWriter& j, const OutputLog& o) {
  j.Key("output");
  j.BeginObject();
  j.Field("count", o.count);
  j.Field("first", o.first);
  j.Field("last", o.last);
  j.Field("gap_count", o.gapCount);
  j.Key("gaps");
  j.BeginArray();
  for (const auto& [previous, next] : o.gaps) {
    j.BeginArray();
    j.Number(previous);
    j.Number(next);
    j.EndArray();
  }
  j.EndArray();
  j.Key("sequences");
  j.BeginArray();
  for (std::uint16_t s : o.sequences) j.Number(s);
  j.EndArray();
  j.FieldBool("sequences_truncated", o.count > o.sequences.size());
  j.Key("last_samples");
  j.BeginArray();
  for (std::uint16_t s : o.lastSamples) j.Number(s);
  j.EndArray();
  j.EndObject();
}

void WriteCommands(JsonWriter& j, const Observations& seen) {
  j.Key("commands");
  j.BeginObject();
  j.Field("count", seen.commandCount);
  j.Key("recent");
  j.BeginArray();
  for (const CommandRecord& c : seen.commands) {
    j.BeginObject();
    j.Field("ordinal", c.ordinal);
    j.Field("kind", HostKindName(c.kind));
    j.Key("words");
    j.BeginArray();
    for (std::uint16_t w : c.words) j.Number(w);
    j.EndArray();
    j.FieldBool("acked", c.acked);
    j.EndObject();
  }
  j.EndArray();
  j.EndObject();
}

void WriteDigital(JsonWriter& j, const Device& d) {
  j.Key("digital");
  j.BeginObject();
  j.Field("inputs", d.digitalInputs);
  j.Field("outputs", d.config.DigitalOutputs());
  j.Field("output_enable", d.config.DigitalOutputEnable());
  j.Field("output_line_mask", d.outputLineMask);
  j.EndObject();
}

void WriteFaults(JsonWriter& j, const FaultSet& faults) {
  j.Key("faults");
  j.BeginArray();
  for (const std::string& f : DescribeFaults(faults)) j.String(f);
  j.EndArray();
}

void WriteDevice(JsonWriter& j, const Device& d) {
  j.BeginObject();
  j.Field("address", AddressText(d.profile.address));
  j.Field("family", FamilyName(d.profile.family));
  j.Field("class", HexText(d.profile.classOfDevice));
  j.Field("port", d.port);
  j.Field("name", d.profile.name);
  j.FieldBool("listening", d.listening);
  j.FieldBool("link_up", d.link == LinkState::Up);
  j.Field("link_state", d.link == LinkState::Up ? "up" : d.link == LinkState::Handshake ? "handshake" : "none");
  WriteConnections(j, d.seen.connections);
  WriteReceived(j, d.seen);
  WriteSent(j, d);
  WriteRunValues(j, d.seen);
  j.FieldBool("input_running", d.stream.Running());
  j.FieldBool("output_running", d.outputRunning);
  WriteStream(j, d);
  WriteConfiguration(j, d.seen.lastParamWrite);
  WriteOutput(j, d.seen.outputs);
  WriteCommands(j, d.seen);
  WriteDigital(j, d);
  WriteFaults(j, d.faults);
  j.EndObject();
}

}  // namespace

std::string BuildReport(const ReportHeader& header, const std::vector<std::unique_ptr<Device>>& devices) {
  JsonWriter j;
  j.BeginObject();
  j.Key("simulator");
  j.BeginObject();
  j.Field("pid", static_cast<std::uint64_t>(::getpid()));
  j.Field("radio", header.radio);
  j.Field("control", header.control);
  j.EndObject();
  j.Key("devices");
  j.BeginArray();
  for (const auto& device : devices) {
    std::lock_guard lock(device->mutex);
    WriteDevice(j, *device);
  }
  j.EndArray();
  j.EndObject();
  return j.text();
}

void WriteFileAtomically(const std::string& path, const std::string& text) {
  const std::string temp = path + "." + std::to_string(::getpid()) + ".tmp";
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) throw std::runtime_error("cannot create " + temp + ": " + ErrnoText());
  const bool written = WriteAll(fd, text);
  ::close(fd);
  if (!written || ::rename(temp.c_str(), path.c_str()) != 0) {
    ::unlink(temp.c_str());
    throw std::runtime_error("cannot write " + path);
  }
}

}  // namespace vorn::devsim
