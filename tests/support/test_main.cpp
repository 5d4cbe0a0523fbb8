// main of every test binary: gives the process a VORN_NAMESPACE of its own
// (unless the parent test already set one for its children), so tests running
// in parallel never meet, and runs a child routine when asked to.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "child_process.h"

namespace {

void UseOwnNamespace() {
  if (getenv("VORN_NAMESPACE") != nullptr) return;
  const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
  const std::string name = "t" + std::to_string(getpid()) + "-" + std::to_string(now % 1000000007) + "-";
  setenv("VORN_NAMESPACE", name.c_str(), 1);
}

}  // namespace

int main(int argc, char** argv) {
  UseOwnNamespace();
  int exitCode = 0;
  if (vorn::testing::RunChildIfAsked(argc, argv, exitCode)) return exitCode;
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
