// kernel.h's threads, sleeping and the system time on the Win32 API.

#include <windows.h>

#include <new>

#include "platform/kernel.h"

namespace vorn::platform {

namespace {

// Lives on the heap because StartThread may return before the new thread reads it.
struct ThreadStart {
  ThreadProc procedure;
  void* argument;
};

DWORD WINAPI RunThread(void* parameter) {
  // Copied out so the block can be freed before the procedure runs, however that ends.
  const ThreadStart start = *static_cast<ThreadStart*>(parameter);
  delete static_cast<ThreadStart*>(parameter);
  return start.procedure(start.argument);
}

// 100-ns intervals from 1601-01-01 to 1970-01-01.
constexpr std::int64_t kFileTimeOfUnixEpoch = 116444736000000000LL;

using PreciseTimeProc = VOID(WINAPI*)(LPFILETIME);

// GetSystemTimePreciseAsFileTime where the system has it (Windows 8 on),
// else the coarser GetSystemTimeAsFileTime.
PreciseTimeProc FineSystemTime() {
  static const PreciseTimeProc proc = [] {
    HMODULE kernel = GetModuleHandleW(L"kernel32.dll");
    FARPROC found = kernel != nullptr ? GetProcAddress(kernel, "GetSystemTimePreciseAsFileTime") : nullptr;
    return found != nullptr ? reinterpret_cast<PreciseTimeProc>(reinterpret_cast<void*>(found))
                            : &GetSystemTimeAsFileTime;
  }();
  return proc;
}

std::int64_t PerformanceCounterNs() {
  static const std::int64_t frequency = [] {
    LARGE_INTEGER f;
    return QueryPerformanceFrequency(&f) && f.QuadPart > 0 ? f.QuadPart : 1;
  }();
  LARGE_INTEGER counter;
  QueryPerformanceCounter(&counter);
  // In two parts, so a large count does not overflow on its way to ns.
  return counter.QuadPart / frequency * 1000000000LL + counter.QuadPart % frequency * 1000000000LL / frequency;
}

}  // namespace

HostTime HostTimeNow() {
  const std::int64_t monotonic = PerformanceCounterNs();
  FILETIME now;
  FineSystemTime()(&now);
  const std::int64_t fileTime =
      static_cast<std::int64_t>((static_cast<std::uint64_t>(now.dwHighDateTime) << 32) | now.dwLowDateTime);
  return {monotonic, (fileTime - kFileTimeOfUnixEpoch) * 100};
}

bool StartThread(ThreadProc procedure, void* argument) {
  auto* start = new (std::nothrow) ThreadStart{procedure, argument};
  if (start == nullptr) return false;
  HANDLE thread = CreateThread(nullptr, 0, RunThread, start, 0, nullptr);
  if (thread == nullptr) {
    // No thread took the block over; after a successful start only RunThread deletes it.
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
  // Widened before the shift, which would overflow 32 bits: high 1, low 5 gives 4294967301.
  return (static_cast<std::uint64_t>(now.dwHighDateTime) << 32) | now.dwLowDateTime;
}

}  // namespace vorn::platform
