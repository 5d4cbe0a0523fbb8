// The dynamic symbol table of libvorn.so holds exactly the exports the
// operation list makes for both families, each one callable by name; the
// library needs nothing beyond the C and C++ run-time libraries (and the
// sanitizers' in that lane): the D-Bus library is loaded when BlueZ is used.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <string>

#include "expected_exports.h"

namespace {

// The defined dynamic symbols of the library, as nm lists them.
std::set<std::string> DefinedSymbols(const std::string& library) {
  std::set<std::string> names;
  const std::string command = "nm -D --defined-only '" + library + "'";
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return names;
  char line[512];
  while (std::fgets(line, sizeof line, pipe) != nullptr) {
    char address[64], type[8], name[400];
    if (std::sscanf(line, "%63s %7s %399s", address, type, name) == 3) names.insert(name);
  }
  pclose(pipe);
  return names;
}

// The libraries the dynamic section names as needed, as readelf lists them.
std::set<std::string> NeededLibraries(const std::string& library) {
  std::set<std::string> names;
  const std::string command = "readelf -d '" + library + "'";
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return names;
  char line[512];
  while (std::fgets(line, sizeof line, pipe) != nullptr) {
    const std::string text = line;
    const std::size_t open = text.find("Shared library: [");
    const std::size_t close = text.rfind(']');
    if (text.find("(NEEDED)") == std::string::npos || open == std::string::npos || close < open) continue;
    names.insert(text.substr(open + 17, close - open - 17));
  }
  pclose(pipe);
  return names;
}

TEST(ExportTable, TheLibraryNeedsOnlyTheRunTimeLibraries) {
  const std::set<std::string> runTime = {"libstdc++.so.6", "libgcc_s.so.1", "libc.so.6", "libm.so.6",
                                         "ld-linux-x86-64.so.2"};
  const std::set<std::string> needed = NeededLibraries(VORN_LIBRARY_PATH);
  EXPECT_TRUE(needed.count("libc.so.6")) << "readelf listed no libc";
  for (const std::string& name : needed) {
    const bool sanitizer = name.rfind("libasan.so", 0) == 0 || name.rfind("libubsan.so", 0) == 0;
    EXPECT_TRUE(runTime.count(name) != 0 || sanitizer) << name;
  }
}

TEST(ExportTable, TheLibraryExportsExactlyTheOperationList) {
  const std::set<std::string> expected = vorn::testing::ExpectedExportNames();
  EXPECT_EQ(expected.size(), 56u) << "24 + 26, the two data-address twins and the journal read of each family";
  EXPECT_EQ(DefinedSymbols(VORN_LIBRARY_PATH), expected);

  void* library = dlopen(VORN_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(library, nullptr) << dlerror();
  for (const std::string& name : expected) EXPECT_NE(dlsym(library, name.c_str()), nullptr) << name;
  dlclose(library);
}

}  // namespace
