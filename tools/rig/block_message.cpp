/*
 * Converts a Block to the bytes of a broker message and back. EncodeBlock checks the counts, then
 * appends the header, lost ranges, arrival times and codes through Writer. DecodeBlock reads the
 * same layout by fixed offsets through Reader, so a change to the order or width of a field has to
 * be made in both. Decoding first proves the message's size from its own counts and only then
 * reads the variable part.
 */
#include "block_message.h"

#include <cstring>
#include <limits>

namespace vorn::rig {

namespace {

// 8 + 4 + 1 + 3 reserved bytes, as EncodeBlock writes them; DecodeBlock steps by this size.
constexpr std::size_t kRangeBytes = 16;
constexpr std::size_t kArrivalBytes = 16;
// DecodeBlock refuses a message with any other bit set, so a new flag must be added here to be
// readable.
constexpr std::uint8_t kKnownFlags = kRunEnd | kNoCodes;

// Appends by shifting, so the output is little-endian whatever the host's byte order. It holds a
// reference: the vector must outlive the Writer.
class Writer {
 public:
  explicit Writer(std::vector<std::uint8_t>& out) : out_(out) {}
  void U8(std::uint8_t v) { out_.push_back(v); }
  void U16(std::uint16_t v) { Little(v, 2); }
  void U32(std::uint32_t v) { Little(v, 4); }
  void U64(std::uint64_t v) { Little(v, 8); }
  void I64(std::int64_t v) { Little(static_cast<std::uint64_t>(v), 8); }
  void F64(double v) {
    std::uint64_t bits = 0;
    std::memcpy(&bits, &v, sizeof bits);
    U64(bits);
  }

 private:
  void Little(std::uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) out_.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  }
  std::vector<std::uint8_t>& out_;
};

// Reads without checking bounds: the caller must first compare offset + bytes with the message's
// size, as DecodeBlock does.
class Reader {
 public:
  Reader(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  // Takes 1 to 8 bytes, lowest first: 56 52 42 4B (hex) gives 0x4B425256, the magic.
  std::uint64_t At(std::size_t offset, int bytes) const {
    std::uint64_t v = 0;
    for (int i = 0; i < bytes; ++i) v |= static_cast<std::uint64_t>(data_[offset + i]) << (8 * i);
    return v;
  }
  double F64At(std::size_t offset) const {
    const std::uint64_t bits = At(offset, 8);
    double v = 0;
    std::memcpy(&v, &bits, sizeof v);
    return v;
  }
  std::size_t size() const { return size_; }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
};

// Tests the raw byte before it is cast to LostCause; a cause added to the enum must widen this
// range too.
bool KnownCause(std::uint8_t cause) { return cause >= 1 && cause <= 4; }

}  // namespace

const char* LostCauseName(LostCause cause) {
  switch (cause) {
    case LostCause::DevicePacket: return "device packet lost";
    case LostCause::RingOverrun: return "ring overrun";
    case LostCause::SpoolFull: return "publisher spool full";
    case LostCause::LinkDown: return "device link down";
  }
  return "unknown";
}

const char* DecodeStatusText(DecodeStatus status) {
  switch (status) {
    case DecodeStatus::Ok: return "ok";
    case DecodeStatus::TooShort: return "shorter than its header says";
    case DecodeStatus::NotABlock: return "not a block message";
    case DecodeStatus::NewerFormat: return "a newer format than this reader knows";
    case DecodeStatus::BadHeader: return "a malformed header";
    case DecodeStatus::TooLong: return "longer than its header says";
    case DecodeStatus::BadCounts: return "counts a block cannot have";
    case DecodeStatus::LostOutsideSpan: return "a lost range outside the block";
  }
  return "unknown";
}

std::vector<std::uint8_t> EncodeBlock(const Block& block) {
  std::vector<std::uint8_t> out;
  const std::size_t limit = std::numeric_limits<std::uint16_t>::max();
  // The counts are narrowed to 16 bits below, where 65536 ranges would be written as 0. The codes
  // must match sampleCount, or be absent with kNoCodes, because the reader derives the message's
  // length from these fields.
  if (block.lost.size() > limit || block.arrivals.size() > limit || block.sampleCount > kMaxBlockSamples ||
      (block.carriesCodes() && block.codes.size() != block.sampleCount) ||
      (!block.carriesCodes() && !block.codes.empty())) {
    return out;
  }
  out.reserve(kHeaderBytes + block.lost.size() * kRangeBytes + block.arrivals.size() * kArrivalBytes +
              block.codes.size() * 2);
  Writer w(out);
  // These writes add up to kHeaderBytes: 16 bytes up to the reserved word, 32 for the four 64-bit
  // fields, 8 for count and mask, 16 for the clock.
  w.U32(kBlockMagic);
  w.U16(kFormatVersion);
  w.U16(kHeaderBytes);
  w.U8(static_cast<std::uint8_t>(block.family));
  w.U8(block.flags);
  w.U16(static_cast<std::uint16_t>(block.lost.size()));
  w.U16(static_cast<std::uint16_t>(block.arrivals.size()));
  w.U16(0);
  w.U64(block.address);
  w.U64(block.runId);
  w.U64(block.sequence);
  w.U64(block.firstSample);
  w.U32(block.sampleCount);
  w.U32(block.channelMask);
  w.I64(block.clock.originNs);
  w.F64(block.clock.samplesPerSecond);
  for (const LostRange& r : block.lost) {
    w.U64(r.first);
    w.U32(r.count);
    w.U8(static_cast<std::uint8_t>(r.cause));
    w.U8(0);
    w.U16(0);
  }
  for (const ArrivalTime& a : block.arrivals) {
    w.U64(a.sample);
    w.I64(a.hostNs);
  }
  for (std::int16_t code : block.codes) w.U16(static_cast<std::uint16_t>(code));
  return out;
}

DecodeStatus DecodeBlock(const std::uint8_t* data, std::size_t size, Block& out) {
  // Eight bytes hold the magic, version and header length, which are all that is read before the
  // full header is known to be there.
  if (data == nullptr || size < 8) return DecodeStatus::TooShort;
  const Reader r(data, size);
  if (r.At(0, 4) != kBlockMagic) return DecodeStatus::NotABlock;
  // Only the major byte counts: 0x0107 is read, 0x0200 is refused.
  if ((r.At(4, 2) >> 8) != kFormatMajor) return DecodeStatus::NewerFormat;
  const std::size_t header = r.At(6, 2);
  // A longer header is accepted. Its extra bytes are skipped because the lost ranges are read from
  // `header`, not from kHeaderBytes.
  if (header < kHeaderBytes) return DecodeStatus::BadHeader;
  if (size < header) return DecodeStatus::TooShort;
  const std::uint8_t family = static_cast<std::uint8_t>(r.At(8, 1));
  const std::uint8_t flags = static_cast<std::uint8_t>(r.At(9, 1));
  const std::size_t ranges = r.At(10, 2);
  const std::size_t arrivals = r.At(12, 2);
  if ((flags & ~kKnownFlags) != 0 || r.At(14, 2) != 0) return DecodeStatus::BadHeader;
  const std::uint32_t count = static_cast<std::uint32_t>(r.At(48, 4));
  // Bounding the count here also keeps count * 2u below within 32 bits: at most 2^23.
  if (count > kMaxBlockSamples || (family != 1 && family != 2)) return DecodeStatus::BadCounts;
  const bool codes = (flags & kNoCodes) == 0;
  // With a 72-byte header, one range, one arrival time and 100 codes this is 72 + 16 + 16 + 200 =
  // 304. The size must match exactly, so the loops below need no further bounds checks.
  const std::size_t need = header + ranges * kRangeBytes + arrivals * kArrivalBytes + (codes ? count * 2u : 0u);
  if (size < need) return DecodeStatus::TooShort;
  if (size > need) return DecodeStatus::TooLong;

  // Filled locally and moved to `out` at the end, so a bad lost range leaves the caller's block
  // untouched.
  Block b;
  b.family = static_cast<Family>(family);
  b.flags = flags;
  b.address = r.At(16, 8);
  b.runId = r.At(24, 8);
  b.sequence = r.At(32, 8);
  b.firstSample = r.At(40, 8);
  b.sampleCount = count;
  b.channelMask = static_cast<std::uint32_t>(r.At(52, 4));
  b.clock.originNs = static_cast<std::int64_t>(r.At(56, 8));
  b.clock.samplesPerSecond = r.F64At(64);
  std::size_t at = header;
  b.lost.reserve(ranges);
  // For a block of 500 samples from 1000, a range at 1400 may count up to 100: its offset is 400
  // and 500 - 400 remain. The test that first is not below firstSample has to precede the
  // subtraction, which would otherwise wrap.
  for (std::size_t i = 0; i < ranges; ++i, at += kRangeBytes) {
    LostRange range;
    range.first = r.At(at, 8);
    range.count = static_cast<std::uint32_t>(r.At(at + 8, 4));
    const std::uint8_t cause = static_cast<std::uint8_t>(r.At(at + 12, 1));
    if (r.At(at + 13, 3) != 0) return DecodeStatus::BadHeader;
    // The span check in differences: first + count may not overflow.
    if (!KnownCause(cause) || range.first < b.firstSample || range.first - b.firstSample > count ||
        range.count > count - (range.first - b.firstSample)) {
      return DecodeStatus::LostOutsideSpan;
    }
    range.cause = static_cast<LostCause>(cause);
    b.lost.push_back(range);
  }
  b.arrivals.reserve(arrivals);
  for (std::size_t i = 0; i < arrivals; ++i, at += kArrivalBytes) {
    b.arrivals.push_back({r.At(at, 8), static_cast<std::int64_t>(r.At(at + 8, 8))});
  }
  // `at` now stands just past the arrival times. With kNoCodes set, codes stays empty while
  // sampleCount keeps the span.
  if (codes) {
    b.codes.resize(count);
    for (std::uint32_t i = 0; i < count; ++i, at += 2) b.codes[i] = static_cast<std::int16_t>(r.At(at, 2));
  }
  out = std::move(b);
  return DecodeStatus::Ok;
}

}  // namespace vorn::rig
