// vorn_win32_acquisition_client: the helpers its scenarios share, and the
// main that runs the scenario its first argument names (exit status 2 for a
// mode it does not know).
#include "acquisition_client.h"

#include "low_address_space.h"
#include "waveform.h"

namespace vorn::win32test {
namespace {

// Room below 4 GiB for the views of one process (command buffer and two
// rings, 16 MiB each) and what else the system puts there first.
constexpr std::size_t kLowHoleBytes = 96u << 20;

// Built on first use and kept until the process exits, so the reservation and the hole made in
// CrowdBelow4GiB belong to one object and stay in force for the whole scenario.
LowAddressSpace& CrowdedLowSpace() {
  static LowAddressSpace space;
  return space;
}

// The record carries addresses in 32-bit fields; zero-extending one gives a usable pointer in a
// 64-bit process only because the view lies below 4 GiB.
std::uintptr_t AddressOf(std::uint32_t field) { return static_cast<std::uintptr_t>(field); }

// A path as the program was given it: the build passes Linux paths, which
// Wine reaches through drive Z:.
std::wstring WindowsPath(std::wstring path) {
  // The leading slash is tested before the slashes are turned: /tmp/x becomes Z:\tmp\x, while a
  // relative path gets no drive.
  if (!path.empty() && path[0] == L'/') path = L"Z:" + path;
  for (wchar_t& c : path) {
    if (c == L'/') c = L'\\';
  }
  return path;
}

std::vector<Scenario> AllScenarios() {
  std::vector<Scenario> all;
  for (auto list : {AcquisitionScenarios, CommandScenarios, ProcessDeathScenarios, OwnerCloseScenarios, WidthScenarios,
                    TwoDeviceScenarios}) {
    for (const Scenario& s : list()) all.push_back(s);
  }
  return all;
}

}  // namespace

void CrowdBelow4GiB(std::size_t devices) {
  if (!kWide) return;
  CHECK(CrowdedLowSpace().ReserveAll() > 0);
  // The hole comes after the reservation, so that it is the room left for the views; two devices
  // get 192 MiB.
  CHECK(CrowdedLowSpace().OpenHole(devices * kLowHoleBytes) != nullptr);
}

void SwitchOnAndDiscover() {
  CHECK_EQ(VornOpen_4848(0, 0, 0, 0xFF), ResultRefused);
  CHECK_EQ(VornOpen_4848(0, 0, 0, 1), ResultOk);
}

void SwitchOnAndOpen(std::int32_t commandTimeout) {
  SwitchOnAndDiscover();
  CHECK_EQ(VornOpen_4848(0, kLinkTimeout, commandTimeout, 0), ResultOk);
}

DeviceData Record(int slot) {
  DeviceData record{};
  VornGetData_4848(slot, kTimeout, &record);
  return record;
}

const std::uint16_t* InputRing(int slot) {
  DeviceData record{};
  record.ioSelect = 0;
  if (VornBuffer_4848(slot, kTimeout, &record) != ResultOk) return nullptr;
  return reinterpret_cast<const std::uint16_t*>(AddressOf(record.adcBufferView));
}

// Walks backwards from the newest sample. The packet count serves as the zero-based number of the
// last packet: at count 9, back 1 gives global 2519, which is sample 251 of packet 9. The ring
// length must not be zero, and a count above it would compare overwritten samples.
bool RingHoldsWaveform(const std::uint16_t* ring, const DeviceData& record, std::uint32_t count, std::uint16_t offset) {
  const std::uint32_t length = record.adcBufferSize;
  for (std::uint32_t back = 1; back <= count; ++back) {
    const std::uint64_t global = (record.adcPacketCount + 1) * kSamples - back;
    // Adding the length first keeps the unsigned subtraction from wrapping: with length 1000 and
    // write position 0, back 1 reads index 999. When back equals the length, the index is the
    // write position itself, the oldest sample.
    const std::uint32_t at = (record.adcWritePos + length - back % length) % length;
    if (ring[at] != devsim::WaveformSample(global / kSamples, global % kSamples, offset)) return false;
  }
  return true;
}

bool AwaitPackets(std::uint64_t packets, int slot) {
  for (int i = 0; i < 2000; ++i) {
    if (Record(slot).adcPacketCount >= packets) return true;
    Sleep(10);
  }
  return false;
}

void ConfigureAndStart(int slot, std::uint32_t mask, std::uint32_t ringLength) {
  DeviceData record = Record(slot);
  record.adcChannelMask = mask;
  CHECK_EQ(VornPutInfo_4848(slot, kTimeout, &record), ResultOk);
  // Read again so that the mask checked is the one the library reports, not the one just written
  // here.
  record = Record(slot);
  CHECK_EQ(record.adcChannelMask, mask);
  record.ioSelect = 0;
  record.adcBufferSize = ringLength;
  CHECK_EQ(VornBufferSize_4848(slot, kTimeout, &record), ResultOk);
  CHECK_EQ(VornStart_4848(slot, kTimeout, &record), ResultOk);
}

void StopAndCheckRing(int slot, std::uint32_t ringLength, std::uint16_t offset) {
  DeviceData record = Record(slot);
  record.ioSelect = 0;
  CHECK_EQ(VornStop_4848(slot, kTimeout, &record), ResultOk);
  const std::uint16_t* ring = InputRing(slot);
  CHECK(ring != nullptr);
  // Fetched anew after the stop: the write position and packet count must match the ring as it
  // came to rest.
  record = Record(slot);
  CHECK_EQ(record.adcBufferSize, ringLength);
  if (ring != nullptr) CHECK(RingHoldsWaveform(ring, record, ringLength, offset));
}

void SignalNamed(const wchar_t* name) {
  HANDLE event = OpenEventW(EVENT_MODIFY_STATE, FALSE, name);
  if (event != nullptr) {
    SetEvent(event);
    CloseHandle(event);
  }
}

int AttachUntilTold(const wchar_t* attachedName, const wchar_t* goName, void (*then)()) {
  HANDLE attached = OpenEventW(EVENT_MODIFY_STATE, FALSE, attachedName);
  HANDLE go = OpenEventW(SYNCHRONIZE, FALSE, goName);
  CHECK(attached != nullptr && go != nullptr);
  if (attached == nullptr || go == nullptr) return ExitStatus();
  CHECK_EQ(VornOpen_4848(0, kLinkTimeout, kTimeout, 0), ResultOk);
  // Signalled only after the open, so the first process can count on slot 0 being attached here.
  SetEvent(attached);
  CHECK_EQ(WaitForSingleObject(go, kPatienceMs), WAIT_OBJECT_0);
  then();
  CHECK_EQ(VornClose_4848(0, kTimeout), ResultOk);
  CloseHandle(attached);
  CloseHandle(go);
  return ExitStatus();
}

}  // namespace vorn::win32test

int wmain(int argc, wchar_t** argv) {
  const std::wstring mode = argc > 1 ? argv[1] : L"";
  const std::wstring argument = argc > 2 ? vorn::win32test::WindowsPath(argv[2]) : L"";
  for (const vorn::win32test::Scenario& scenario : vorn::win32test::AllScenarios()) {
    // Compares the text, not the pointers; the first scenario with this mode runs, and its result
    // becomes the exit status.
    if (mode == scenario.mode) return scenario.run(argument);
  }
  return 2;
}
