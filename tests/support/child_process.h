// Real processes for tests: a test binary started again as a child that runs
// one named routine. The binary's main (test_main.cpp) dispatches to it.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace vorn::testing {

// A routine a child process runs; its return value is the exit code.
using ChildRoutine = std::function<int(const std::vector<std::string>& args)>;

// Registers a routine under `name` (at static initialisation).
bool RegisterChild(const std::string& name, ChildRoutine routine);

#define VORN_CHILD_ROUTINE(name)                                                             \
  static int name##_child(const std::vector<std::string>& args);                             \
  static const bool name##_registered = ::vorn::testing::RegisterChild(#name, name##_child); \
  static int name##_child([[maybe_unused]] const std::vector<std::string>& args)

// Starts this binary again running routine `name` with `args`, in the same
// environment (so the same VORN_NAMESPACE). Returns the child's pid, or -1.
int SpawnChild(const std::string& name, const std::vector<std::string>& args = {});

// Waits for the child and returns its exit code, or -1 if it did not exit
// normally within `timeoutMs` (it is then killed).
int WaitChild(int pid, int timeoutMs = 60000);

// How a child ended: its exit code, or the signal that killed it (0 when it
// exited), or neither within the time (it is then killed).
struct ChildEnd {
  bool exited = false;
  int code = -1;
  int signal = 0;
  bool timedOut = false;
};
ChildEnd WaitChildEnd(int pid, int timeoutMs = 60000);

// Runs a registered routine if the command line asks for one; returns true
// and sets `exitCode` then.
bool RunChildIfAsked(int argc, char** argv, int& exitCode);

}  // namespace vorn::testing
