// kernel.h on the Win32 API: named events and mappings, threads, sleeping and
// the system time. Handles are the OS's own, passed through the opaque types.

#include <windows.h>

#include <new>

#include "platform/kernel.h"
#include "platform/win32/low_views_win32.h"
#include "platform/win32/object_names_win32.h"

namespace vorn::platform {
namespace {

Event* AsEvent(HANDLE handle) { return static_cast<Event*>(handle); }
Mapping* AsMapping(HANDLE handle) { return static_cast<Mapping*>(handle); }
HANDLE AsHandle(Event* event) { return static_cast<HANDLE>(event); }
HANDLE AsHandle(Mapping* mapping) { return static_cast<HANDLE>(mapping); }

}  // namespace

// ---- events -------------------------------------------------------------------

Event* CreateNamedEvent(const wchar_t* name, bool initiallySignalled) {
  win32::ObjectName fullName;
  if (!win32::MakeObjectName(name, fullName)) return nullptr;
  // Auto-reset; an existing event of the name is opened with its state.
  return AsEvent(CreateEventW(nullptr, FALSE, initiallySignalled ? TRUE : FALSE, fullName.text));
}

Event* OpenNamedEvent(const wchar_t* name) {
  win32::ObjectName fullName;
  if (!win32::MakeObjectName(name, fullName)) return nullptr;
  return AsEvent(OpenEventW(SYNCHRONIZE | EVENT_MODIFY_STATE, FALSE, fullName.text));
}

WaitResult WaitEvent(Event* event, std::uint32_t timeoutMs) {
  static_assert(kWaitForever == INFINITE);
  // Only a time-out is a failure to the callers; every other answer (signalled,
  // abandoned, failed) lets them go on.
  return WaitForSingleObject(AsHandle(event), timeoutMs) == WAIT_TIMEOUT ? WaitResult::TimedOut : WaitResult::Obtained;
}

void SignalEvent(Event* event) { SetEvent(AsHandle(event)); }

void CloseEvent(Event* event) {
  if (event != nullptr) CloseHandle(AsHandle(event));
}

// ---- mappings -------------------------------------------------------------------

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

void* MapView(Mapping* mapping, Placement placement) {
  // A 32-bit process has nothing but addresses below 4 GiB.
  if (sizeof(void*) == 8 && placement == Placement::Low4GiB) {
    const std::size_t bytes = MappingBytes(AsHandle(mapping));
    return bytes == 0 ? nullptr : win32::MapViewBelow4GiB(AsHandle(mapping), bytes);
  }
  return MapViewOfFile(AsHandle(mapping), FILE_MAP_WRITE, 0, 0, 0);
}

void UnmapView(void* view) {
  if (view != nullptr) UnmapViewOfFile(view);
}

void CloseMapping(Mapping* mapping) {
  if (mapping != nullptr) CloseHandle(AsHandle(mapping));
}

// ---- threads, time ------------------------------------------------------------------

namespace {

struct ThreadStart {
  ThreadProc procedure;
  void* argument;
};

DWORD WINAPI RunThread(void* parameter) {
  const ThreadStart start = *static_cast<ThreadStart*>(parameter);
  delete static_cast<ThreadStart*>(parameter);
  return start.procedure(start.argument);
}

}  // namespace

bool StartThread(ThreadProc procedure, void* argument) {
  auto* start = new (std::nothrow) ThreadStart{procedure, argument};
  if (start == nullptr) return false;
  HANDLE thread = CreateThread(nullptr, 0, RunThread, start, 0, nullptr);
  if (thread == nullptr) {
    delete start;
    return false;
  }
  CloseHandle(thread);  // detached: nobody joins the workers
  return true;
}

void SleepMs(std::uint32_t milliseconds) { Sleep(milliseconds); }

std::uint64_t MonotonicMs() { return GetTickCount64(); }

std::uint64_t SystemTimeAsFileTime() {
  FILETIME now;
  GetSystemTimeAsFileTime(&now);
  return (static_cast<std::uint64_t>(now.dwHighDateTime) << 32) | now.dwLowDateTime;
}

// ---- processes ------------------------------------------------------------------

namespace {

// The creation time of a process, folded to the 32-bit stamp of an identity;
// 0 when the process cannot be asked.
std::uint32_t CreationStamp(HANDLE process) {
  FILETIME created, exited, kernel, user;
  if (!GetProcessTimes(process, &created, &exited, &kernel, &user)) return 0;
  return (created.dwHighDateTime ^ created.dwLowDateTime) | 1u;
}

}  // namespace

std::uint64_t CurrentProcessIdentity() {
  static const std::uint64_t identity = [] {
    const std::uint32_t stamp = CreationStamp(GetCurrentProcess());
    return (static_cast<std::uint64_t>(stamp) << 32) | GetCurrentProcessId();
  }();
  return identity;
}

bool ProcessIsGone(std::uint64_t identity) {
  const auto pid = static_cast<DWORD>(identity & 0xFFFFFFFFu);
  if (pid == 0) return false;
  HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  if (process == nullptr) return GetLastError() == ERROR_INVALID_PARAMETER;  // no such process
  DWORD exitCode = 0;
  const bool ended = GetExitCodeProcess(process, &exitCode) && exitCode != STILL_ACTIVE;
  const std::uint32_t stamp = CreationStamp(process);
  CloseHandle(process);
  return ended || (stamp != 0 && stamp != static_cast<std::uint32_t>(identity >> 32));
}

}  // namespace vorn::platform
