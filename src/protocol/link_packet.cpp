#include "protocol/link_packet.h"

#include <algorithm>

namespace vorn {

namespace {

std::uint32_t ReadD(const std::uint8_t* packet, std::size_t index) {
  const std::uint8_t* p = packet + 4 * index;
  return std::uint32_t{p[0]} | (std::uint32_t{p[1]} << 8) | (std::uint32_t{p[2]} << 16) | (std::uint32_t{p[3]} << 24);
}

bool AllZero(const std::uint8_t* packet) {
  return std::all_of(packet, packet + kLinkPacketBytes, [](std::uint8_t b) { return b == 0; });
}

}  // namespace

std::uint64_t SampleCounterOf(const std::uint8_t* packet) {
  return std::uint64_t{ReadD(packet, 126)} | (std::uint64_t{ReadD(packet, 127)} << 32);
}

// A real AckPacket carries 0x00020001 in d126 whatever the stream's count, so
// one that comes right after the SamplePacket 131072, with 0 in its d127, is
// on the wire the SamplePacket 131073 with its first two samples 0. It is
// taken for the SamplePacket. That packet comes in every run of four minutes
// on an input that reads 0, while the device keeps its answers until its
// stream has ended: an answer in exactly that place needs a device that
// answers between samples, at that one packet of the run. The mistakes
// differ too. Samples taken for an answer lose a packet of the ring (filled
// with zeros) and release a command whose answer is still to come: it
// completes with sample words as its answer, or, with none outstanding, the
// count goes below 0 and the next command's answer is never read. An answer
// taken for samples puts one packet of answer words into the ring and leaves
// its command without an answer, which the command channel reports as
// missing and recovers from by rebuilding the link.
bool IsAckPacket(const std::uint8_t* packet, std::uint64_t nextSampleCounter) {
  return ReadD(packet, 0) == 0 && ReadD(packet, 126) == kAckMarker && SampleCounterOf(packet) != nextSampleCounter;
}

bool IsStreamingData(const std::uint8_t* packet, std::uint64_t nextSampleCounter) {
  return !IsAckPacket(packet, nextSampleCounter) && ReadD(packet, 126) != 0;
}

bool IsOutputPacket(const std::uint8_t* packet) { return (packet[0] | (packet[1] << 8)) == kOutputPacketWord; }

DevicePacketKind ClassifyDevicePacket(const std::uint8_t* packet, std::uint64_t nextSampleCounter) {
  if (IsAckPacket(packet, nextSampleCounter)) return DevicePacketKind::Ack;
  if (ReadD(packet, 126) != 0) return DevicePacketKind::Sample;
  return AllZero(packet) ? DevicePacketKind::End : DevicePacketKind::Other;
}

LinkPacket MakeOutputPacket(std::uint16_t sequence, const std::uint16_t* samples, std::size_t count) {
  LinkPacket packet{};
  packet.setW(0, kOutputPacketWord);
  packet.setW(2, sequence);
  // Four head words plus 252 samples fill the 256 words exactly; surplus samples are dropped, and
  // unused words stay 0.
  count = std::min(count, kSamplesPerPacketMax);
  for (std::size_t i = 0; i < count; ++i) packet.setW(4 + i, samples[i]);
  return packet;
}

}  // namespace vorn
