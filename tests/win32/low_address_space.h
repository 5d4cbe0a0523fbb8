// The address space below 4 GiB of a 64-bit test process, taken away and
// given back: with every free range there reserved, the system places a
// view it is free to place above 4 GiB, so only a view placed below 4 GiB
// on purpose lands there (under Wine every view lands low otherwise).
#pragma once

#include <windows.h>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace vorn::win32test {

inline constexpr std::uint64_t k4GiB = 0x100000000ull;

inline bool Below4GiB(const void* address, std::size_t bytes) {
  return static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(address)) + bytes <= k4GiB;
}

class LowAddressSpace {
 public:
  LowAddressSpace() = default;
  LowAddressSpace(const LowAddressSpace&) = delete;
  LowAddressSpace& operator=(const LowAddressSpace&) = delete;
  ~LowAddressSpace() { ReleaseAll(); }

  // Reserves every free range below 4 GiB; the number of ranges reserved.
  int ReserveAll();

  // Gives back `bytes` (a multiple of 64 KiB) at the start of the largest
  // reserved range: the address of the hole, or null when no range is
  // that large.
  void* OpenHole(std::size_t bytes);

  void ReleaseAll();

 private:
  struct Range {
    std::uint64_t base;
    std::uint64_t bytes;
  };
  int Reserve(std::uint64_t base, std::uint64_t bytes);
  std::vector<Range> reserved_;
};

}  // namespace vorn::win32test
