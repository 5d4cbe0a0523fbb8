// kernel.h's named mappings and their views on the Win32 API; handles are
// the OS's own, passed through the opaque type.

#include <windows.h>

#include "platform/kernel.h"
#include "platform/win32/low_views_win32.h"
#include "platform/win32/object_names_win32.h"

namespace vorn::platform {
namespace {

Mapping* AsMapping(HANDLE handle) { return static_cast<Mapping*>(handle); }
HANDLE AsHandle(Mapping* mapping) { return static_cast<HANDLE>(mapping); }

}  // namespace

Mapping* CreateNamedMapping(const wchar_t* name, std::size_t bytes) {
  if (bytes == 0) return nullptr;
  win32::ObjectName fullName;
  if (!win32::MakeObjectName(name, fullName)) return nullptr;
  // Backed by the paging file; an existing mapping of the name is opened with
  // its size and contents.
  const auto size = static_cast<std::uint64_t>(bytes);
  return AsMapping(CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, static_cast<DWORD>(size >> 32),
                                      static_cast<DWORD>(size & 0xFFFFFFFFu), fullName.text));
}

namespace {

// The size of a mapping, from a view of the whole of it (the handle does not
// tell it through the documented calls): 0 when none could be made.
std::size_t MappingBytes(HANDLE section) {
  void* view = MapViewOfFile(section, FILE_MAP_WRITE, 0, 0, 0);
  if (view == nullptr) return 0;
  MEMORY_BASIC_INFORMATION range{};
  const std::size_t bytes = VirtualQuery(view, &range, sizeof range) != 0 ? range.RegionSize : 0;
  UnmapViewOfFile(view);
  return bytes;
}

}  // namespace

// A section backed by the paging file is charged in full when it is created
// (CreateFileMappingW fails when the commit limit cannot take it), so its
// pages have their storage from then on.
bool BackMappingPages(Mapping* mapping, std::size_t) { return mapping != nullptr; }

void* MapView(Mapping* mapping, Placement placement, std::size_t bytes) {
  // A 32-bit process has nothing but addresses below 4 GiB.
  if (sizeof(void*) == 8 && placement == Placement::Low4GiB) {
    const std::size_t viewBytes = bytes != 0 ? bytes : MappingBytes(AsHandle(mapping));
    return viewBytes == 0 ? nullptr : win32::MapViewBelow4GiB(AsHandle(mapping), viewBytes);
  }
  return MapViewOfFile(AsHandle(mapping), FILE_MAP_WRITE, 0, 0, bytes);
}

// A section's pages are charged at its creation; a write to each page maps it
// into the process now, writable, instead of at the thread's first write. A
// read would not do under Wine, whose sections are shared files: it maps a
// page read-only, and the first write faults again. The write is an atomic
// OR of nothing into the page's first word, so it changes no byte, and a
// reader of the ring meanwhile sees what was there.
void PrefaultView(void* view, std::size_t bytes) {
  if (view == nullptr) return;
  SYSTEM_INFO system{};
  GetSystemInfo(&system);
  const std::size_t step = system.dwPageSize != 0 ? system.dwPageSize : 4096;
  auto* bytesOf = static_cast<unsigned char*>(view);
  for (std::size_t offset = 0; offset + sizeof(LONG) <= bytes; offset += step) {
    InterlockedOr(reinterpret_cast<volatile LONG*>(bytesOf + offset), 0);
  }
}

void UnmapView(void* view) {
  if (view != nullptr) UnmapViewOfFile(view);
}

void CloseMapping(Mapping* mapping) {
  if (mapping != nullptr) CloseHandle(AsHandle(mapping));
}

}  // namespace vorn::platform
