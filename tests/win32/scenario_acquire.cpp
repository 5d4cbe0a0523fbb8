// Acquisition through vorn.dll:
//   no-radio     without VORN_BTH_SIM: modes 0 and 1 answer 2
//   acquire      discover, open, acquire; a second process attaches
//   attach-read  (the second process) attach, check the ring and the
//                command mapping's size by its name
//   recover      the device drops the link while it streams; the link is
//                rebuilt and a new acquisition fills the ring
//
// A 64-bit Open with no room below 4 GiB at all answers the view's failure
// code (acquire).
//
// The recover case expects the device to drop the link after its 204th packet
// (with-devsim --fault drop-after=204): the two of the handshake, those of
// PutInfo and Start, and 200 samples.
#include <cwchar>

#include "acquisition_client.h"
#include "low_address_space.h"

namespace vorn::win32test {
namespace {

constexpr std::uint32_t kRingLength = 8164;

int NoRadio(const std::wstring&) {
  CHECK_EQ(VornOpen_4848(0, 0, 0, 1), ResultNoRadio);
  CHECK_EQ(VornOpen_4848(0, 0, 0, 0xFF), ResultRefused);
  CHECK_EQ(VornOpen_4848(0, 0, 0, 0), ResultNoRadio);
  CHECK_EQ(VornOpen_Osc(0, 0, 0, 1), ResultNoRadio);
  return ExitStatus();
}

// A 64-bit Open with nothing free below 4 GiB answers the code of the view
// it could not place, and leaves nothing behind: the next Open succeeds. The
// one-page command view may still fit a scrap the reservation left between
// two ranges; a 16 MiB ring view never does.
void OpenWithoutLowSpaceFails() {
  if (!kWide) return;
  LowAddressSpace none;
  CHECK(none.ReserveAll() > 0);
  const std::uint32_t opened = VornOpen_4848(0, 10000, kTimeout, 0);
  CHECK(opened == ResultCreateCommandView || opened == ResultCreateAdcView);
  CHECK_EQ(VornGetReady_4848(0), StateClosed);
}

// A program that maps the device's command mapping by name, as it would a
// sample ring, finds it 16777216 bytes long and may reach its last byte.
void CommandMappingHasItsSize() {
  constexpr std::size_t kNamedMappingBytes = 16777216;
  wchar_t name[128] = {};
  const DWORD prefix = GetEnvironmentVariableW(L"VORN_NAMESPACE", name, 64);
  CHECK(prefix < 64);
  std::wcscat(name, L"Vorn4848_Command0");
  HANDLE section = OpenFileMappingW(FILE_MAP_WRITE, FALSE, name);
  CHECK(section != nullptr);
  if (section == nullptr) return;
  auto* bytes = static_cast<volatile std::uint8_t*>(MapViewOfFile(section, FILE_MAP_WRITE, 0, 0, 0));
  CHECK(bytes != nullptr);
  if (bytes != nullptr) {
    MEMORY_BASIC_INFORMATION range{};
    CHECK(VirtualQuery(const_cast<std::uint8_t*>(bytes), &range, sizeof range) != 0);
    CHECK_EQ(range.RegionSize, kNamedMappingBytes);
    bytes[kNamedMappingBytes - 1] = 0x5A;
    CHECK_EQ(bytes[kNamedMappingBytes - 1], 0x5A);
    UnmapViewOfFile(const_cast<std::uint8_t*>(bytes));
  }
  CloseHandle(section);
}

int AttachRead(const std::wstring&) {
  CrowdBelow4GiB();
  CHECK_EQ(VornOpen_4848(0, 10000, kTimeout, 0), ResultOk);
  CommandMappingHasItsSize();
  const std::uint16_t* ring = InputRing();
  CHECK(ring != nullptr);
  if (ring != nullptr) {
    const DeviceData record = Record();
    CHECK(record.adcPacketCount >= 4);
    CHECK(RingHoldsWaveform(ring, record, 4 * kSamples));
  }
  CHECK_EQ(VornClose_4848(0, kTimeout), ResultOk);
  return ExitStatus();
}

int Acquire(const std::wstring&) {
  SwitchOnAndDiscover();
  OpenWithoutLowSpaceFails();
  CrowdBelow4GiB();
  CHECK_EQ(VornOpen_4848(0, 10000, kTimeout, 0), ResultOk);
  CHECK_EQ(Record().adcChannelTotal, 16u);
  ConfigureAndStart(0, 1, kRingLength);
  CHECK(AwaitPackets(40));
  CHECK_EQ(RunProgram(OwnPath(), {L"attach-read"}), 0u);
  StopAndCheckRing(0, kRingLength);
  CHECK_EQ(VornClose_4848(0, kTimeout), ResultOk);
  CHECK_EQ(VornGetReady_4848(0), StateClosed);
  return ExitStatus();
}

// Polls GetReady every 10 ms until it answers `state`, up to `limitMs`.
bool AwaitState(std::uint32_t state, DWORD limitMs) {
  for (DWORD waited = 0; waited < limitMs; waited += 10) {
    if (VornGetReady_4848(0) == state) return true;
    Sleep(10);
  }
  return VornGetReady_4848(0) == state;
}

int Recover(const std::wstring&) {
  SwitchOnAndOpen();
  ConfigureAndStart(0, 1, kRingLength);
  // The drop is noticed within moments, and one new connection rebuilds the
  // link within seconds (its pauses come to about 3.5 s). The limits are far
  // above that, for a loaded machine: they only keep a device that never
  // comes back from hanging the test.
  CHECK(AwaitState(StateLinkDown, 20000));
  CHECK(AwaitState(StateReady, 60000));
  DeviceData info{};
  CHECK_EQ(VornGetInfo_4848(0, kTimeout, &info), ResultOk);
  CHECK_EQ(Record().adcRunning, 0u);  // the new connection ended the acquisition
  DeviceData record = Record();
  record.ioSelect = 0;
  CHECK_EQ(VornStart_4848(0, kTimeout, &record), ResultOk);
  CHECK(AwaitPackets(40));
  StopAndCheckRing(0, kRingLength);
  CHECK_EQ(VornClose_4848(0, kTimeout), ResultOk);
  CHECK_EQ(VornGetReady_4848(0), StateClosed);
  return ExitStatus();
}

}  // namespace

std::vector<Scenario> AcquisitionScenarios() {
  return {{L"no-radio", NoRadio}, {L"acquire", Acquire}, {L"attach-read", AttachRead}, {L"recover", Recover}};
}

}  // namespace vorn::win32test
