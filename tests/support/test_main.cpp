// main of every test binary: gives the process a VORN_NAMESPACE and a
// simulated-radio directory (VORN_BTH_SIM) of its own, unless the parent test
// already set them for its children, so tests running in parallel never meet;
// and runs a child routine when asked to.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "child_process.h"

namespace {

std::string g_ownRadio;

void UseOwnNamespace() {
  if (getenv("VORN_NAMESPACE") != nullptr) return;
  const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
  const std::string name = "t" + std::to_string(getpid()) + "-" + std::to_string(now % 1000000007) + "-";
  setenv("VORN_NAMESPACE", name.c_str(), 1);
}

void RemoveOwnRadio() {
  std::error_code ignored;
  std::filesystem::remove_all(g_ownRadio, ignored);
}

void UseOwnRadio() {
  if (getenv("VORN_BTH_SIM") != nullptr) return;
  std::string path = (std::filesystem::temp_directory_path() / "vorn-radio-XXXXXX").string();
  if (mkdtemp(path.data()) == nullptr) return;
  g_ownRadio = path;
  setenv("VORN_BTH_SIM", path.c_str(), 1);
  atexit(RemoveOwnRadio);
}

}  // namespace

int main(int argc, char** argv) {
  UseOwnNamespace();
  int exitCode = 0;
  if (vorn::testing::RunChildIfAsked(argc, argv, exitCode)) return exitCode;
  UseOwnRadio();
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
