/*
 * Tells device packets apart by a few fixed positions and builds the host's output packets. The
 * tests read raw bytes through ReadD, so a packet needs no particular alignment.
 */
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

bool IsAckPacket(const std::uint8_t* packet) { return ReadD(packet, 0) == 0 && ReadD(packet, 126) == kAckMarker; }

bool IsStreamingData(const std::uint8_t* packet) { return !IsAckPacket(packet) && ReadD(packet, 126) != 0; }

bool IsOutputPacket(const std::uint8_t* packet) { return (packet[0] | (packet[1] << 8)) == kOutputPacketWord; }

DevicePacketKind ClassifyDevicePacket(const std::uint8_t* packet) {
  // The Ack test comes first: its marker makes d126 non-zero too, so the next test would take it
  // for a Sample.
  if (IsAckPacket(packet)) return DevicePacketKind::Ack;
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
