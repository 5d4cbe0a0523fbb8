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

}  // namespace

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
