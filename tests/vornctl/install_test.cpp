// cmake --install into a temporary prefix, then the C example built against
// the installed tree as an application would: with find_package(vorn) and
// vorn::vorn, and with pkg-config's vorn.pc; each build then acquires from
// vorn-devsim.
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "vornctl_support.h"

namespace vorn::testing {

// Installs the built tree under a temporary prefix, checks the files and the SONAME there, then
// builds the C example against it twice, once through CMake and once with a direct compiler call.
// The steps share one test because the later ones use what the install left: a failed install,
// configure or compile ends the test with the captured output. The helper declared first stands
// outside the unnamed namespace to keep external linkage, and is handed the argv of each finished
// executable.
void ExpectExampleAcquires(const std::vector<std::string>& argv, const EnvironmentChanges& env = {});

namespace {

std::string Describe(const ProgramResult& r) {
  return "exit " + std::to_string(r.exitCode) + "\n--- stdout\n" + r.out + "--- stderr\n" + r.err;
}

// Splits at runs of whitespace, with no notion of quotes: "-I/p/include -lvorn\n" gives two words,
// an empty text none.
std::vector<std::string> Words(const std::string& text) {
  std::istringstream in(text);
  std::vector<std::string> words;
  for (std::string word; in >> word;) words.push_back(word);
  return words;
}

TEST(Install, TheInstalledPackageBuildsTheExampleWithFindPackageAndWithPkgConfig) {
  TempDir tmp;
  const std::string prefix = tmp / "prefix";
  const std::string libdir = prefix + "/" + VORN_INSTALL_LIBDIR;
  const ProgramResult install = RunProgram({VORN_CMAKE_COMMAND, "--install", VORN_BINARY_DIR, "--prefix", prefix});
  ASSERT_EQ(install.exitCode, 0) << Describe(install);
  for (const std::string& file :
       {libdir + "/libvorn.so", libdir + "/libvorn.so.1", libdir + "/libvorn.so." VORN_PROJECT_VERSION,
        prefix + "/include/vorn/vorn.h", prefix + "/include/vorn/vorn_operations.h",
        prefix + "/include/vorn/vorn_names.h", libdir + "/cmake/vorn/vornConfig.cmake",
        libdir + "/cmake/vorn/vornConfigVersion.cmake", libdir + "/pkgconfig/vorn.pc", prefix + "/bin/vornctl",
        prefix + "/bin/vorn-devsim"}) {
    EXPECT_TRUE(std::filesystem::exists(file)) << file;
  }

  // The SONAME: programs linked against it ask for libvorn.so.1.
  const ProgramResult dynamic = RunProgram({"/usr/bin/env", "objdump", "-p", libdir + "/libvorn.so"});
  // The newline belongs to the match: without it a SONAME of libvorn.so.1.2 would pass too. The
  // run of spaces is objdump's column layout.
  EXPECT_TRUE(Contains(dynamic.out, "SONAME               libvorn.so.1\n")) << dynamic.out;

  // find_package(vorn) and vorn::vorn.
  const std::string build = tmp / "build";
  const ProgramResult configure =
      RunProgram({VORN_CMAKE_COMMAND, "-S", VORN_SOURCE_DIR "/examples", "-B", build, "-G", VORN_CMAKE_GENERATOR,
                  "-DCMAKE_PREFIX_PATH=" + prefix, "-DCMAKE_C_COMPILER=" VORN_C_COMPILER,
                  "-DCMAKE_C_FLAGS=" VORN_SANITIZE_FLAGS, "-DCMAKE_EXE_LINKER_FLAGS=" VORN_SANITIZE_FLAGS});
  ASSERT_EQ(configure.exitCode, 0) << Describe(configure);
  // A configure that succeeds could also have found a vorn elsewhere on the machine; the cache
  // entry shows which one was taken.
  EXPECT_TRUE(Contains(ReadFile(build + "/CMakeCache.txt"), "vorn_DIR:PATH=" + libdir + "/cmake/vorn"))
      << "found the installed package";
  const ProgramResult compiled = RunProgram({VORN_CMAKE_COMMAND, "--build", build});
  ASSERT_EQ(compiled.exitCode, 0) << Describe(compiled);
  ExpectExampleAcquires({build + "/acquire"});

  // pkg-config: the flags of vorn.pc, found from the installed tree.
  const EnvironmentChanges pkgConfigPath = {{"PKG_CONFIG_PATH", libdir + "/pkgconfig"}};
  const ProgramResult flags = RunProgram({"/usr/bin/env", "pkg-config", "--cflags", "--libs", "vorn"}, pkgConfigPath);
  ASSERT_EQ(flags.exitCode, 0) << Describe(flags);
  // The rpath lets the finished program find libvorn.so.1 under the temporary prefix, which the
  // loader does not search by default.
  std::vector<std::string> cc = {
      VORN_C_COMPILER,       "-std=c11", VORN_SOURCE_DIR "/examples/acquire.c", "-o", tmp / "acquire-pc",
      "-Wl,-rpath," + libdir};
  // The libraries land after acquire.c, the order a linker needs when it resolves symbols from
  // left to right.
  for (const std::string& word : Words(flags.out + " " VORN_SANITIZE_FLAGS)) cc.push_back(word);
  const ProgramResult linked = RunProgram(cc);
  ASSERT_EQ(linked.exitCode, 0) << Describe(linked);
  ExpectExampleAcquires({tmp / "acquire-pc"});
}

}  // namespace
}  // namespace vorn::testing
