// main of every test binary: gives the process a VORN_NAMESPACE and a
// simulated-radio directory (VORN_BTH_SIM) of its own, unless the parent test
// already set them for its children, so tests running in parallel never meet;
// and runs a child routine when asked to.
#include <gtest/gtest.h>

#include "child_process.h"
#include "own_settings.h"

int main(int argc, char** argv) {
  vorn::testing::UseOwnNamespace("t");
  int exitCode = 0;
  if (vorn::testing::RunChildIfAsked(argc, argv, exitCode)) return exitCode;
  vorn::testing::UseOwnRadio();
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
