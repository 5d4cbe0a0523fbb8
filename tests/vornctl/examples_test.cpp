// The examples: the C program and the Python program with numpy, each a
// whole acquisition against vorn-devsim through the shipped library.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sim_radio.h"
#include "vornctl_support.h"

namespace vorn::testing {
namespace {

std::string Describe(const ProgramResult& r) {
  return "exit " + std::to_string(r.exitCode) + "\n--- stdout\n" + r.out + "--- stderr\n" + r.err;
}

// "first samples: a b c ..." as the examples print them: the ring from the
// run's start.
std::string FirstSamplesLine() {
  std::string line = "first samples:";
  for (std::uint64_t i = 0; i < 8; ++i) line += " " + std::to_string(RunSample(i));
  return line + "\n";
}

}  // namespace

// Also used by the install test.
void ExpectExampleAcquires(const std::vector<std::string>& argv, const EnvironmentChanges& env = {}) {
  DevsimProcess sim({"family=4848,address=000000000001,name=example device"});
  ASSERT_TRUE(sim.running());
  const ProgramResult r = RunProgram(argv, env);
  ASSERT_EQ(r.exitCode, 0) << Describe(r);
  EXPECT_TRUE(Contains(r.out, "device: example device, 16 input channels")) << r.out;
  EXPECT_TRUE(Contains(r.out, FirstSamplesLine())) << r.out;
}

namespace {

TEST(Examples, TheCProgramAcquiresTheSimulatorsWaveform) { ExpectExampleAcquires({VORN_EXAMPLE_ACQUIRE}); }

TEST(Examples, ThePythonProgramReadsTheRingAsANumpyArrayWithoutACopy) {
  if (std::string(VORN_SANITIZE_FLAGS) != "") {
    GTEST_SKIP() << "the sanitized library cannot be loaded into an interpreter built without the sanitizers";
  }
  const std::string python = VORN_PYTHON3;
  if (python.empty()) GTEST_SKIP() << "no python3 found at configure time; install python3-numpy";
  const ProgramResult numpy = RunProgram({python, "-c", "import numpy"});
  if (numpy.exitCode != 0) GTEST_SKIP() << python << " has no numpy; install Debian's python3-numpy";

  DevsimProcess sim({"family=4848,address=000000000001,name=example device"});
  ASSERT_TRUE(sim.running());
  // The package from this tree, as `pip install ./python` would give it.
  const ProgramResult r = RunProgram({python, VORN_SOURCE_DIR "/examples/acquire.py"},
                                     {{"VORN_LIBRARY", VORN_LIBRARY_PATH}, {"PYTHONPATH", VORN_SOURCE_DIR "/python"}});
  ASSERT_EQ(r.exitCode, 0) << Describe(r);
  EXPECT_TRUE(Contains(r.out, "device: example device, 16 input channels")) << r.out;
  EXPECT_TRUE(Contains(r.out, "a numpy array over it without a copy: True\n")) << r.out;
  EXPECT_TRUE(Contains(r.out, FirstSamplesLine())) << r.out;
  EXPECT_TRUE(Contains(r.out, "sample steps: 7\n")) << "consecutive samples of a stream without loss\n" << r.out;
}

}  // namespace
}  // namespace vorn::testing
