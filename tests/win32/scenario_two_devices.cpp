// Two devices open and acquiring at once in this process, each on a link
// and into a ring of its own; Stop and Close of one leave the other
// streaming (with-devsim --devices 2):
//   two-devices
#include "acquisition_client.h"

namespace vorn::win32test {
namespace {

// Device k of with-devsim --devices: slot k, its waveform shifted by
// 1000 * k, configured with channel masks and rings of its own.
constexpr int kTwo = 2;
constexpr std::uint32_t kTwoMasks[kTwo] = {0x1, 0x3};
constexpr std::uint32_t kTwoRings[kTwo] = {8164, 16328};

std::uint16_t OffsetOf(int slot) { return static_cast<std::uint16_t>(1000 * slot); }

int TwoDevices(const std::wstring&) {
  SwitchOnAndDiscover();
  CrowdBelow4GiB(kTwo);
  for (int slot = 0; slot < kTwo; ++slot) CHECK_EQ(VornOpen_4848(slot, kLinkTimeout, kTimeout, 0), ResultOk);
  for (int slot = 0; slot < kTwo; ++slot) ConfigureAndStart(slot, kTwoMasks[slot], kTwoRings[slot]);
  for (int slot = 0; slot < kTwo; ++slot) CHECK(AwaitPackets(80, slot));
  StopAndCheckRing(1, kTwoRings[1], OffsetOf(1));
  const std::uint64_t before = Record(0).adcPacketCount;
  CHECK(AwaitPackets(before + 40, 0));
  CHECK_EQ(VornClose_4848(1, kTimeout), ResultOk);
  CHECK_EQ(VornGetReady_4848(1), StateClosed);
  const std::uint64_t afterClose = Record(0).adcPacketCount;
  CHECK(AwaitPackets(afterClose + 40, 0));
  CHECK_EQ(VornGetReady_4848(0), StateReady);
  StopAndCheckRing(0, kTwoRings[0], OffsetOf(0));
  CHECK_EQ(VornClose_4848(0, kTimeout), ResultOk);
  return ExitStatus();
}

}  // namespace

std::vector<Scenario> TwoDeviceScenarios() { return {{L"two-devices", TwoDevices}}; }

}  // namespace vorn::win32test
