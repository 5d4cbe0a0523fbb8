/*
 * Writes chosen byte ranges of a local record into the shared one, leaving the bytes between them
 * alone. StoreFields walks the ranges, StoreRange cuts each into pieces that PieceSize picks, and
 * StorePiece stores a piece atomically. An 8-byte field therefore arrives as two stores, and a
 * concurrent reader can see one half new and the other old.
 */
#include "record/record_fields.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>

namespace vorn {

namespace {

static_assert(alignof(SharedRecord) >= alignof(std::uint32_t));

template <typename T>
void StorePiece(unsigned char* target, const unsigned char* source) {
  T value;
  std::memcpy(&value, source, sizeof value);
  // Relaxed order makes each piece indivisible but does not order it against other fields.
  std::atomic_ref<T>(*reinterpret_cast<T*>(target)).store(value, std::memory_order_relaxed);
}

// The widest piece that starts at `offset` on its natural alignment and ends
// within `end`.
std::size_t PieceSize(std::size_t offset, std::size_t end) {
  // A range at offset 2 with 6 bytes becomes a 2-byte piece at 2 and a 4-byte piece at 4.
  for (std::size_t size : {std::size_t{4}, std::size_t{2}}) {
    if (offset % size == 0 && offset + size <= end) return size;
  }
  return 1;
}

void StoreRange(unsigned char* target, const unsigned char* source, FieldRange range) {
  // A range that starts at or beyond byte 2048 leaves the loop without a step.
  const std::size_t end = std::min(range.offset + range.size, sizeof(DeviceData));
  for (std::size_t offset = range.offset; offset < end;) {
    const std::size_t size = PieceSize(offset, end);
    if (size == 4) {
      StorePiece<std::uint32_t>(target + offset, source + offset);
    } else if (size == 2) {
      StorePiece<std::uint16_t>(target + offset, source + offset);
    } else {
      StorePiece<std::uint8_t>(target + offset, source + offset);
    }
    offset += size;
  }
}

}  // namespace

void StoreFields(SharedRecord& shared, const DeviceData& local, std::span<const FieldRange> fields) {
  auto* target = reinterpret_cast<unsigned char*>(&shared.data);
  const auto* source = reinterpret_cast<const unsigned char*>(&local);
  for (const FieldRange& range : fields) StoreRange(target, source, range);
}

void StoreFields(SharedRecord& shared, const DeviceData& local, std::initializer_list<FieldRange> fields) {
  StoreFields(shared, local, std::span<const FieldRange>(fields.begin(), fields.size()));
}

}  // namespace vorn
