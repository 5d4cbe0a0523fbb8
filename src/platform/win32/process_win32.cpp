// kernel.h's process identities on the Win32 API.

#include <windows.h>

#include "platform/kernel.h"

namespace vorn::platform {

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
