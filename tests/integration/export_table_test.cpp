// The dynamic symbol table of libvorn.so holds exactly the exports the
// operation list makes for both families, each one callable by name.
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

TEST(ExportTable, TheLibraryExportsExactlyTheOperationList) {
  const std::set<std::string> expected = vorn::testing::ExpectedExportNames();
  EXPECT_EQ(expected.size(), 54u) << "24 + 26, and the two data-address twins of each family";
  EXPECT_EQ(DefinedSymbols(VORN_LIBRARY_PATH), expected);

  void* library = dlopen(VORN_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(library, nullptr) << dlerror();
  for (const std::string& name : expected) EXPECT_NE(dlsym(library, name.c_str()), nullptr) << name;
  dlclose(library);
}

}  // namespace
