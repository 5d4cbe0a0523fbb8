// main of the BlueZ backend's tests: a VORN_NAMESPACE of the process's own
// and a directory for the devices (VORN_TEST_RADIO), but no VORN_BTH_SIM, so
// the library takes the BlueZ backend; a short inquiry, since the mock of
// bluetoothd finds its devices at once. Runs a child routine when asked to.
#include <gtest/gtest.h>

#include "child_process.h"
#include "own_settings.h"
#include "platform/bluez/bluez_backend.h"

namespace {

constexpr std::uint32_t kTestInquiryMs = 300;

}  // namespace

int main(int argc, char** argv) {
  vorn::testing::UseOwnNamespace("z");
  vorn::platform::bluez::SetInquiryDurationForTests(kTestInquiryMs);
  int exitCode = 0;
  if (vorn::testing::RunChildIfAsked(argc, argv, exitCode)) return exitCode;
  unsetenv("VORN_BTH_SIM");
  vorn::testing::UseOwnRadio("VORN_TEST_RADIO");
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
