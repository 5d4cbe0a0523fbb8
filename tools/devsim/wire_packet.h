// The 512-byte unit of the device link as the simulated device sees it: 256
// little-endian 16-bit words, or 128 32-bit words, with the positions that
// tell one kind from another. The simulator keeps its own copy of this
// knowledge on purpose: it is the reference peer of the library, so it must
// not share the library's packet code.
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>

namespace vorn::devsim {

inline constexpr std::size_t kPacketBytes = 512;
inline constexpr std::size_t kSamplesPerPacket = 252;

// Identity of an acknowledgement: d0 = 0 and d126 = 0x00020001.
inline constexpr std::uint32_t kAckMark = 0x00020001;
// First word of a host packet that expects no acknowledgement.
inline constexpr std::uint16_t kNoAckWord = 0xFFFE;
// d0 of a parameter write; a parameter read request has d0 = 0.
inline constexpr std::uint32_t kParamWriteKind = 18;
// w0 of the packet of no known kind that the stray-at fault sends.
inline constexpr std::uint16_t kStrayWord = 0x5A5A;

// What a packet from the host asks for, decided from w0/w1 (d0) alone.
enum class HostKind {
  ParamRead,     // d0 = 0
  ParamWrite,    // d0 = 18
  DigInput,      // w0 = 1
  DigOutput,     // w0 = 2
  DigOutEnable,  // w0 = 3
  Output,        // w0 = 0xFFFE, w1 = 0: output samples, never acknowledged
  CommandNoAck,  // w0 = 0xFFFE, w1 != 0: a raw block that expects no answer
  Command,       // anything else: a raw command, acknowledged
};

class Packet {
 public:
  Packet() { bytes_.fill(0); }

  std::uint8_t* data() { return bytes_.data(); }
  const std::uint8_t* data() const { return bytes_.data(); }

  std::uint16_t Word(std::size_t index) const {
    const std::size_t at = index * 2;
    return static_cast<std::uint16_t>(bytes_[at] | (bytes_[at + 1] << 8));
  }
  void SetWord(std::size_t index, std::uint16_t value) {
    const std::size_t at = index * 2;
    bytes_[at] = static_cast<std::uint8_t>(value);
    bytes_[at + 1] = static_cast<std::uint8_t>(value >> 8);
  }

  std::uint32_t DWord(std::size_t index) const {
    return Word(index * 2) | (static_cast<std::uint32_t>(Word(index * 2 + 1)) << 16);
  }
  void SetDWord(std::size_t index, std::uint32_t value) {
    SetWord(index * 2, static_cast<std::uint16_t>(value));
    SetWord(index * 2 + 1, static_cast<std::uint16_t>(value >> 16));
  }

  // A 32-bit value at any byte offset that is a multiple of 4.
  std::uint32_t DWordAtByte(std::size_t byte) const { return DWord(byte / 4); }
  void SetDWordAtByte(std::size_t byte, std::uint32_t value) { SetDWord(byte / 4, value); }
  void SetFloatAtByte(std::size_t byte, float value) { SetDWordAtByte(byte, std::bit_cast<std::uint32_t>(value)); }

  // The 64-bit value whose low half is dN and high half d(N+1).
  std::uint64_t QWord(std::size_t lowIndex) const {
    return DWord(lowIndex) | (static_cast<std::uint64_t>(DWord(lowIndex + 1)) << 32);
  }
  void SetQWord(std::size_t lowIndex, std::uint64_t value) {
    SetDWord(lowIndex, static_cast<std::uint32_t>(value));
    SetDWord(lowIndex + 1, static_cast<std::uint32_t>(value >> 32));
  }

  bool AllZero() const {
    for (std::uint8_t b : bytes_) {
      if (b != 0) return false;
    }
    return true;
  }

 private:
  std::array<std::uint8_t, kPacketBytes> bytes_;
};

inline HostKind ClassifyHostPacket(const Packet& p) {
  const std::uint16_t w0 = p.Word(0);
  if (w0 == kNoAckWord) return p.Word(1) == 0 ? HostKind::Output : HostKind::CommandNoAck;
  const std::uint32_t d0 = p.DWord(0);
  if (d0 == 0) return HostKind::ParamRead;
  if (d0 == kParamWriteKind) return HostKind::ParamWrite;
  if (w0 == 1) return HostKind::DigInput;
  if (w0 == 2) return HostKind::DigOutput;
  if (w0 == 3) return HostKind::DigOutEnable;
  return HostKind::Command;
}

inline bool ExpectsAck(HostKind kind) { return kind != HostKind::Output && kind != HostKind::CommandNoAck; }

const char* HostKindName(HostKind kind);

}  // namespace vorn::devsim
