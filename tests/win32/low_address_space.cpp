/*
 * Walks the low address space with VirtualQuery and reserves its free parts without access rights,
 * recording each success in reserved_. OpenHole takes one record out and reserves the tail again;
 * ReleaseAll, which the destructor also runs, frees what is still recorded.
 */
#include "low_address_space.h"

#include <algorithm>

namespace vorn::win32test {
namespace {

constexpr std::uint64_t kGranule = 0x10000;  // allocation granularity

void* AsAddress(std::uint64_t value) { return reinterpret_cast<void*>(static_cast<std::uintptr_t>(value)); }

}  // namespace

// Wine refuses to reserve some free ranges whole, yet takes their parts: a
// range it refuses is reserved in halves, down to single granules.
int LowAddressSpace::Reserve(std::uint64_t base, std::uint64_t bytes) {
  if (VirtualAlloc(AsAddress(base), bytes, MEM_RESERVE, PAGE_NOACCESS) != nullptr) {
    reserved_.push_back({base, bytes});
    return 1;
  }
  if (bytes <= kGranule) return 0;
  const std::uint64_t half = bytes / 2 / kGranule * kGranule;
  return Reserve(base, half) + Reserve(base + half, bytes - half);
}

int LowAddressSpace::ReserveAll() {
  int count = 0;
  // Begins above address zero, since a null address would let VirtualAlloc choose the place
  // itself.
  std::uint64_t at = kGranule;
  MEMORY_BASIC_INFORMATION range;
  while (at < k4GiB && VirtualQuery(AsAddress(at), &range, sizeof range) != 0) {
    const std::uint64_t start = reinterpret_cast<std::uintptr_t>(range.BaseAddress);
    const std::uint64_t end = std::min(start + range.RegionSize, k4GiB);
    // Reservations begin on 64 KiB boundaries, so a free range starting at 0x12000 is taken from
    // 0x20000.
    const std::uint64_t base = (start + kGranule - 1) / kGranule * kGranule;
    if (range.State == MEM_FREE && end > base) count += Reserve(base, end - base);
    at = (end + kGranule - 1) / kGranule * kGranule;
  }
  return count;
}

void* LowAddressSpace::OpenHole(std::size_t bytes) {
  auto largest = std::max_element(reserved_.begin(), reserved_.end(),
                                  [](const Range& a, const Range& b) { return a.bytes < b.bytes; });
  if (largest == reserved_.end() || largest->bytes < bytes) return nullptr;
  const Range range = *largest;
  reserved_.erase(largest);
  // MEM_RELEASE needs size zero and frees the whole reservation, so the part beyond the hole has
  // to be reserved anew.
  VirtualFree(AsAddress(range.base), 0, MEM_RELEASE);
  if (range.bytes > bytes &&
      VirtualAlloc(AsAddress(range.base + bytes), range.bytes - bytes, MEM_RESERVE, PAGE_NOACCESS) != nullptr) {
    reserved_.push_back({range.base + bytes, range.bytes - bytes});
  }
  return AsAddress(range.base);
}

void LowAddressSpace::ReleaseAll() {
  for (const Range& range : reserved_) VirtualFree(AsAddress(range.base), 0, MEM_RELEASE);
  // Clearing the list keeps a later call, such as the destructor's, from freeing these addresses
  // again.
  reserved_.clear();
}

}  // namespace vorn::win32test
