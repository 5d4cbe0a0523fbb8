// Process identities from /proc: the id and the start time (in clock ticks
// since boot) of /proc/<pid>/stat. A zombie has ended: it holds nothing.

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/kernel.h"

namespace vorn::platform {
namespace {

struct ProcessState {
  bool exists;
  char state;
  unsigned long long startTicks;
};

// The fields after the command name, which is in parentheses and may itself
// hold spaces and parentheses: state is the first of them, the start time
// the twentieth.
ProcessState ReadProcessState(unsigned pid) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%u/stat", pid);
  std::FILE* file = std::fopen(path, "re");
  if (file == nullptr) {
    // Only a process that is not there is gone; one this process may not
    // look at (a hidden /proc) counts as alive.
    return errno == ENOENT ? ProcessState{false, 0, 0} : ProcessState{true, '?', 0};
  }
  char text[1024];
  const std::size_t length = std::fread(text, 1, sizeof text - 1, file);
  std::fclose(file);
  text[length] = '\0';
  const char* afterName = std::strrchr(text, ')');
  ProcessState result{true, '?', 0};
  if (afterName == nullptr ||
      std::sscanf(afterName + 1, " %c %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %llu",
                  &result.state, &result.startTicks) != 2) {
    return {true, '?', 0};  // unreadable: alive, as far as anyone can tell
  }
  return result;
}

std::uint32_t StampOf(unsigned long long startTicks) {
  return static_cast<std::uint32_t>(startTicks ^ (startTicks >> 32)) | 1u;
}

}  // namespace

std::uint64_t CurrentProcessIdentity() {
  static const std::uint64_t identity = [] {
    const auto pid = static_cast<unsigned>(getpid());
    const ProcessState self = ReadProcessState(pid);
    return (std::uint64_t{StampOf(self.startTicks)} << 32) | pid;
  }();
  return identity;
}

bool ProcessIsGone(std::uint64_t identity) {
  const auto pid = static_cast<unsigned>(identity & 0xFFFFFFFFu);
  if (pid == 0) {
    return false;
  }
  const ProcessState process = ReadProcessState(pid);
  if (!process.exists) {
    return true;
  }
  if (process.state == 'Z' || process.state == 'X') {
    return true;
  }
  if (process.state == '?') {
    return false;
  }
  return StampOf(process.startTicks) != static_cast<std::uint32_t>(identity >> 32);
}

}  // namespace vorn::platform
