// Views below 4 GiB. MapViewOfFile3 is looked up at run time: the systems
// that lack it (before Windows 10 1803) must still load the DLL, and some
// that have it ignore the address requirement (Wine maps the view anywhere),
// so its answer is checked and a view above 4 GiB is given back. The
// fallback places the view itself: it walks the free ranges below 4 GiB and
// maps at the first one that takes the whole view. Another thread may take a
// range between the look and the map; the map then fails and the walk goes
// on past that place.

#include "platform/win32/low_views_win32.h"

#include <cstdint>

#include "platform/kernel.h"

namespace vorn::platform::win32 {
namespace {

constexpr std::uint64_t kLimit = 0x100000000ull;  // 4 GiB

using MapViewOfFile3Function = PVOID(WINAPI*)(HANDLE, HANDLE, PVOID, ULONG64, SIZE_T, ULONG, ULONG,
                                              MEM_EXTENDED_PARAMETER*, ULONG);

MapViewOfFile3Function FindMapViewOfFile3() {
  HMODULE kernelBase = GetModuleHandleW(L"kernelbase.dll");
  if (kernelBase == nullptr) return nullptr;
  return reinterpret_cast<MapViewOfFile3Function>(
      reinterpret_cast<void*>(GetProcAddress(kernelBase, "MapViewOfFile3")));
}

void* MapWithAddressRequirement(HANDLE section, std::size_t bytes) {
  static const MapViewOfFile3Function mapViewOfFile3 = FindMapViewOfFile3();
  if (mapViewOfFile3 == nullptr) return nullptr;
  MEM_ADDRESS_REQUIREMENTS requirement{};
  requirement.HighestEndingAddress = reinterpret_cast<PVOID>(static_cast<std::uintptr_t>(kLimit - 1));
  MEM_EXTENDED_PARAMETER parameter{};
  parameter.Type = MemExtendedParameterAddressRequirements;
  parameter.Pointer = &requirement;
  void* view = mapViewOfFile3(section, GetCurrentProcess(), nullptr, 0, bytes, 0, PAGE_READWRITE, &parameter, 1);
  if (view != nullptr && !EndsBelow4GiB(view, bytes)) {
    UnmapViewOfFile(view);
    return nullptr;
  }
  return view;
}

std::uint64_t Granularity() {
  SYSTEM_INFO info;
  GetSystemInfo(&info);
  return info.dwAllocationGranularity;
}

std::uint64_t AlignUp(std::uint64_t value, std::uint64_t alignment) {
  return (value + alignment - 1) / alignment * alignment;
}

}  // namespace

bool EndsBelow4GiB(const void* view, std::size_t bytes) {
  return static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(view)) + bytes <= kLimit;
}

void* MapViewInFreeLowRange(HANDLE section, std::size_t bytes) {
  const std::uint64_t granularity = Granularity();
  DWORD lastError = ERROR_NOT_ENOUGH_MEMORY;
  std::uint64_t at = granularity;  // the first range holds the null page
  MEMORY_BASIC_INFORMATION range;
  while (at + bytes <= kLimit &&
         VirtualQuery(reinterpret_cast<void*>(static_cast<std::uintptr_t>(at)), &range, sizeof range) != 0) {
    const std::uint64_t start = reinterpret_cast<std::uintptr_t>(range.BaseAddress);
    const std::uint64_t end = start + range.RegionSize;
    const std::uint64_t base = AlignUp(start, granularity);
    if (range.State == MEM_FREE && base + bytes <= end && base + bytes <= kLimit) {
      void* view = MapViewOfFileEx(section, FILE_MAP_WRITE, 0, 0, bytes,
                                   reinterpret_cast<void*>(static_cast<std::uintptr_t>(base)));
      if (view != nullptr) return view;
      // Taken meanwhile (or refused): the walk goes on one step further, so
      // it always ends.
      lastError = GetLastError();
      at = base + granularity;
      continue;
    }
    at = AlignUp(end, granularity);
  }
  SetLastError(lastError);
  return nullptr;
}

void* MapViewBelow4GiB(HANDLE section, std::size_t bytes) {
  if (void* view = MapWithAddressRequirement(section, bytes); view != nullptr) return view;
  return MapViewInFreeLowRange(section, bytes);
}

}  // namespace vorn::platform::win32
