/*
 * Passes settings through environment variables, which spawned children inherit.
 */
#include "own_settings.h"

#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>

namespace vorn::testing {

namespace {

// Kept here because an atexit handler takes no arguments.
std::string g_ownRadio;

void RemoveOwnRadio() {
  std::error_code ignored;
  std::filesystem::remove_all(g_ownRadio, ignored);
}

}  // namespace

void UseOwnNamespace(const std::string& prefix) {
  if (getenv("VORN_NAMESPACE") != nullptr) return;
  const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
  const std::string name = prefix + std::to_string(getpid()) + "-" + std::to_string(now % 1000000007) + "-";
  setenv("VORN_NAMESPACE", name.c_str(), 1);
}

bool UseOwnRadio(const char* variable) {
  // A child returns here without registering the removal, so its exit leaves the parent's
  // directory in place.
  if (getenv(variable) != nullptr) return true;
  std::string path = (std::filesystem::temp_directory_path() / "vorn-radio-XXXXXX").string();
  // mkdtemp overwrites the X's in path itself, so the name is copied only afterwards.
  if (mkdtemp(path.data()) == nullptr) return false;
  g_ownRadio = path;
  setenv(variable, path.c_str(), 1);
  std::atexit(RemoveOwnRadio);
  return true;
}

}  // namespace vorn::testing
