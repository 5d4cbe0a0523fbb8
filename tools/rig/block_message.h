// The rig's data message: one block of a device's samples as it travels
// through the broker. Little-endian throughout, with a versioned header, so
// a recorder on another machine (or in Python) reads it without this code:
//
//   offset size
//    0      4  magic "VRBK"
//    4      2  format version (readers refuse a newer major version)
//    6      2  header length in bytes (the fixed part; a later minor version
//              may grow it, older readers skip the rest)
//    8      1  family: 1 the 4848 family, 2 the Osc family
//    9      1  flags: bit 0 the run's last block, bit 1 no codes carried
//   10      2  lost ranges
//   12      2  arrival times
//   14      2  reserved, 0
//   16      8  device address (48 bits)
//   24      8  run id (the publisher's, new at each start)
//   32      8  the device's message sequence within the run, from 1
//   40      8  the block's first sample index within the run
//   48      4  sample count
//   52      4  channel mask
//   56      8  stream clock: host time of sample 0 (ns)
//   64      8  stream clock: samples per second (IEEE double; 0 unknown)
//   72         lost ranges, 16 bytes each: first sample (8), count (4),
//              cause (1), 3 reserved
//              arrival times, 16 bytes each: sample index (8), host time
//              (8, ns): the samples before that index had arrived by then
//              sample codes, int16, `sample count` of them (none when the
//              block says it carries no codes: every sample of it is lost)
//
// Host times are the publishing host's monotonic clock (CLOCK_MONOTONIC),
// which no clock step moves; a recorder maps them onto its own clock by
// time probes (time_probe.h).
//
// A block covers the samples [first, first + count) of its run. A lost
// range lies inside that span: its samples are zeros (or absent) and say
// why in their cause.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace vorn::rig {

// The most publishes a publisher has on the way at once: a reader that
// sees a device's block `kPublishWindow` sequences past one it has not seen
// knows that one will not come.
constexpr std::size_t kPublishWindow = 256;

inline constexpr std::uint32_t kBlockMagic = 0x4B425256;  // "VRBK"
inline constexpr std::uint16_t kFormatMajor = 1;
inline constexpr std::uint16_t kFormatVersion = kFormatMajor << 8;  // 1.0
inline constexpr std::size_t kHeaderBytes = 72;
// A block never holds more: a device writes far less between two looks.
inline constexpr std::uint32_t kMaxBlockSamples = 1u << 22;

enum class LostCause : std::uint8_t {
  DevicePacket = 1,  // the device's packet never arrived (the library filled zeros)
  RingOverrun = 2,   // the reader fell a whole ring behind
  SpoolFull = 3,     // the broker was away longer than the publisher's spool holds
  LinkDown = 4,      // the device's link dropped
};
const char* LostCauseName(LostCause cause);

enum BlockFlags : std::uint8_t {
  kRunEnd = 1,   // the run's last block: nothing follows in this run
  kNoCodes = 2,  // the samples are not carried: all of them are lost
};

enum class Family : std::uint8_t { Adc4848 = 1, Osc = 2 };

struct LostRange {
  std::uint64_t first = 0;
  std::uint32_t count = 0;
  LostCause cause = LostCause::DevicePacket;
  bool operator==(const LostRange&) const = default;
};

struct ArrivalTime {
  std::uint64_t sample = 0;
  std::int64_t hostNs = 0;
  bool operator==(const ArrivalTime&) const = default;
};

// Sample i of the run lies at originNs + i / samplesPerSecond * 1e9.
struct StreamClock {
  std::int64_t originNs = 0;
  double samplesPerSecond = 0;
  bool operator==(const StreamClock&) const = default;
};

struct Block {
  Family family = Family::Adc4848;
  std::uint8_t flags = 0;
  std::uint64_t address = 0;
  std::uint64_t runId = 0;
  std::uint64_t sequence = 0;
  std::uint64_t firstSample = 0;
  std::uint32_t sampleCount = 0;  // equals codes.size() unless kNoCodes
  std::uint32_t channelMask = 0;
  StreamClock clock;
  std::vector<LostRange> lost;
  std::vector<ArrivalTime> arrivals;
  std::vector<std::int16_t> codes;

  bool carriesCodes() const { return (flags & kNoCodes) == 0; }
  bool operator==(const Block&) const = default;
};

// The message of `block`. Its counts must fit their fields (at most 65535
// ranges and times, kMaxBlockSamples samples): EncodeBlock answers an empty
// message otherwise.
std::vector<std::uint8_t> EncodeBlock(const Block& block);

enum class DecodeStatus {
  Ok,
  TooShort,         // shorter than its header or than its counts say
  NotABlock,        // no magic
  NewerFormat,      // a major version this reader does not know
  BadHeader,        // a header length below the fixed part, reserved bits or bytes set
  TooLong,          // bytes beyond what the counts say
  BadCounts,        // more samples than a block holds, codes with kNoCodes, an unknown family
  LostOutsideSpan,  // a lost range outside the block's samples, or of an unknown cause
};
const char* DecodeStatusText(DecodeStatus status);

// Reads a message; `out` is complete only on Ok. Any bytes are safe.
DecodeStatus DecodeBlock(const std::uint8_t* data, std::size_t size, Block& out);

}  // namespace vorn::rig
