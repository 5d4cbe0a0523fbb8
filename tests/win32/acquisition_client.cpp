// The 32-bit DLL under Wine against the Linux vorn-devsim, through the
// simulated radio (VORN_BTH_SIM, set by with-devsim):
//
//   vorn_win32_acquisition_client no-radio     without VORN_BTH_SIM: modes 0 and 1 answer 2
//   vorn_win32_acquisition_client acquire      discover, open, acquire; a second process attaches
//   vorn_win32_acquisition_client attach-read  (the second process) attach and check the ring
//
// Exit status 0 when every check passed.
#include <windows.h>

#include <cstdint>

#include "vorn/vorn.h"
#include "waveform.h"
#include "win32_check.h"
#include "win32_process.h"

namespace {

using vorn::win32test::ExitStatus;

constexpr std::int32_t kTimeout = 1000;
constexpr std::uint32_t kSamples = 252;

DeviceData Record() {
  DeviceData record{};
  VornGetData_4848(0, kTimeout, &record);
  return record;
}

const std::uint16_t* InputRing() {
  DeviceData record{};
  record.ioSelect = 0;
  if (VornBuffer_4848(0, kTimeout, &record) != ResultOk) return nullptr;
  return reinterpret_cast<const std::uint16_t*>(static_cast<std::uintptr_t>(record.adcBufferView));
}

// Whether the `count` samples behind the write position are those of the
// packets up to counter `last`, without a break.
bool RingHoldsWaveform(const std::uint16_t* ring, const DeviceData& record, std::uint32_t count) {
  const std::uint32_t length = record.adcBufferSize;
  for (std::uint32_t back = 1; back <= count; ++back) {
    const std::uint64_t global = (record.adcPacketCount + 1) * kSamples - back;
    const std::uint32_t at = (record.adcWritePos + length - back % length) % length;
    if (ring[at] != vorn::devsim::WaveformSample(global / kSamples, global % kSamples)) return false;
  }
  return true;
}

int NoRadio() {
  CHECK_EQ(VornOpen_4848(0, 0, 0, 1), ResultNoRadio);
  CHECK_EQ(VornOpen_4848(0, 0, 0, 0xFF), ResultRefused);
  CHECK_EQ(VornOpen_4848(0, 0, 0, 0), ResultNoRadio);
  CHECK_EQ(VornOpen_Osc(0, 0, 0, 1), ResultNoRadio);
  return ExitStatus();
}

int AttachRead() {
  CHECK_EQ(VornOpen_4848(0, 10000, kTimeout, 0), ResultOk);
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

bool AwaitPackets(std::uint64_t packets) {
  for (int i = 0; i < 1000; ++i) {
    if (Record().adcPacketCount >= packets) return true;
    Sleep(10);
  }
  return false;
}

int Acquire() {
  CHECK_EQ(VornOpen_4848(0, 0, 0, 0xFF), ResultRefused);
  CHECK_EQ(VornOpen_4848(0, 0, 0, 1), ResultOk);
  CHECK_EQ(VornOpen_4848(0, 10000, kTimeout, 0), ResultOk);
  DeviceData record = Record();
  CHECK_EQ(record.adcChannelTotal, 16u);
  record.adcChannelMask = 1;
  CHECK_EQ(VornPutInfo_4848(0, kTimeout, &record), ResultOk);
  record = Record();
  record.ioSelect = 0;
  record.adcBufferSize = 8164;
  CHECK_EQ(VornBufferSize_4848(0, kTimeout, &record), ResultOk);
  CHECK_EQ(VornStart_4848(0, kTimeout, &record), ResultOk);
  CHECK(AwaitPackets(40));
  CHECK_EQ(vorn::win32test::RunProgram(vorn::win32test::OwnPath(), {L"attach-read"}), 0u);
  CHECK_EQ(VornStop_4848(0, kTimeout, &record), ResultOk);
  const std::uint16_t* ring = InputRing();
  CHECK(ring != nullptr);
  if (ring != nullptr) CHECK(RingHoldsWaveform(ring, Record(), 8164));
  CHECK_EQ(VornClose_4848(0, kTimeout), ResultOk);
  CHECK_EQ(VornGetReady_4848(0), StateClosed);
  return ExitStatus();
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  const std::wstring mode = argc > 1 ? argv[1] : L"";
  if (mode == L"no-radio") return NoRadio();
  if (mode == L"acquire") return Acquire();
  if (mode == L"attach-read") return AttachRead();
  return 2;
}
