// LinkPacket: the 512-byte unit of the Bluetooth link, viewed as 256
// little-endian 16-bit words (w0..w255) or 128 32-bit words (d0..d127), with
// the kinds the host sends and the classification of what the device sends.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "vorn/vorn.h"

namespace vorn {

// A link packet is what the public header calls a command block.
inline constexpr std::size_t kLinkPacketBytes = VORN_COMMAND_BLOCK_BYTES;
inline constexpr std::uint32_t kAckMarker = 0x00020001;     // d126 of an AckPacket
inline constexpr std::uint16_t kOutputPacketWord = 0xFFFE;  // w0 of an OutputPacket
inline constexpr std::uint32_t kParamWriteWord = 18;        // d0 of a ParamWrite
// The samples one packet carries at most: its 256 words less the four of a
// SamplePacket's counter (d126, d127) or of an OutputPacket's head (w0..w3).
inline constexpr std::size_t kSamplesPerPacketMax = 252;

struct LinkPacket {
  alignas(8) std::uint8_t bytes[kLinkPacketBytes];

  std::uint16_t w(std::size_t index) const {
    return static_cast<std::uint16_t>(bytes[2 * index] | (bytes[2 * index + 1] << 8));
  }
  std::uint32_t d(std::size_t index) const {
    return std::uint32_t{w(2 * index)} | (std::uint32_t{w(2 * index + 1)} << 16);
  }
  void setW(std::size_t index, std::uint16_t value) {
    bytes[2 * index] = static_cast<std::uint8_t>(value);
    bytes[2 * index + 1] = static_cast<std::uint8_t>(value >> 8);
  }
  void setD(std::size_t index, std::uint32_t value) {
    setW(2 * index, static_cast<std::uint16_t>(value));
    setW(2 * index + 1, static_cast<std::uint16_t>(value >> 16));
  }
  // The 64-bit packet counter of a SamplePacket: d126 low, d127 high.
  std::uint64_t counter() const { return std::uint64_t{d(126)} | (std::uint64_t{d(127)} << 32); }

  static LinkPacket FromBytes(const void* source) {
    LinkPacket packet;
    std::memcpy(packet.bytes, source, kLinkPacketBytes);
    return packet;
  }
};
static_assert(sizeof(LinkPacket) == kLinkPacketBytes);

// What the device sent, as the receive side tells the kinds apart. Only w0/d0
// and d126/d127 are looked at.
enum class DevicePacketKind {
  Ack,     // d0 = 0 and d126 = 0x00020001
  Sample,  // d126 != 0, not an Ack
  End,     // all 512 bytes zero
  Other,   // d126 = 0 and not all zero
};

// The 64-bit counter d127:d126 a packet carries where a SamplePacket has it.
std::uint64_t SampleCounterOf(const std::uint8_t* packet);

// `nextSampleCounter`: while the device streams, the counter (d127:d126) that
// the stream's next SamplePacket carries; 0 when no stream is under way.
DevicePacketKind ClassifyDevicePacket(const std::uint8_t* packet, std::uint64_t nextSampleCounter = 0);

// The acknowledgement test of the flow control, d0 = 0 and d126 = 0x00020001.
// A SamplePacket whose counter's low half is 0x00020001 and whose first two
// samples are 0 (packet 131073 of a run, on an input that reads code 0)
// passes it too; while the device streams, the packet that carries exactly
// `nextSampleCounter` is that SamplePacket, not an acknowledgement.
bool IsAckPacket(const std::uint8_t* packet, std::uint64_t nextSampleCounter = 0);

// Whether a packet read counts as streaming data for the flow control: any
// packet other than an AckPacket whose d126 is non-zero.
bool IsStreamingData(const std::uint8_t* packet, std::uint64_t nextSampleCounter = 0);

// Whether a host packet is an OutputPacket (w0 = 0xFFFE): never counted as
// outstanding, never held back while the device streams.
bool IsOutputPacket(const std::uint8_t* packet);

// Host kinds.
LinkPacket MakeOutputPacket(std::uint16_t sequence, const std::uint16_t* samples, std::size_t count);

}  // namespace vorn
