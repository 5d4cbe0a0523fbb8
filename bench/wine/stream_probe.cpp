// The Windows side of the Wine benchmark (wine_bench.cpp in the Linux build
// runs it under Wine and counts its CPU):
//
//   vorn_wine_stream_probe SETTLE_MS SPAN_MS
//
// discovers the devices of the simulated radio (VORN_BTH_SIM), opens slot 0
// of the 4848 family with one channel and starts its input; once packets
// reach the ring it prints "streaming", waits SETTLE_MS, counts the packets
// that reach the ring in the next SPAN_MS and prints
// "packets COUNT in SECONDS s"; then it stops and closes the device. Every
// line is flushed at once: the benchmark reads them as they come.
//
// Exit status 0 when it streamed and measured; 1 when a call failed (the
// line "failed: WHAT" tells which).
#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "vorn/vorn.h"

namespace {

constexpr std::int32_t kTimeout = 1000;
constexpr std::int32_t kLinkTimeout = 10000;

int Failed(const char* what) {
  std::printf("failed: %s\n", what);
  std::fflush(stdout);
  return 1;
}

DeviceData Record() {
  DeviceData record{};
  VornGetData_4848(0, kTimeout, &record);
  return record;
}

bool OpenWithOneChannel() {
  if (VornOpen_4848(0, 0, 0, 0xFF) != ResultRefused || VornOpen_4848(0, 0, 0, 1) != ResultOk) return false;
  if (VornOpen_4848(0, kLinkTimeout, kTimeout, 0) != ResultOk) return false;
  DeviceData record = Record();
  record.adcChannelMask = 1;
  return VornPutInfo_4848(0, kTimeout, &record) == ResultOk;
}

bool StartInput() {
  DeviceData record = Record();
  record.ioSelect = 0;
  return VornStart_4848(0, kTimeout, &record) == ResultOk;
}

bool AwaitFirstPackets() {
  for (int i = 0; i < 1000; ++i) {
    if (Record().adcPacketCount >= 16) return true;
    Sleep(10);
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return Failed("usage: vorn_wine_stream_probe SETTLE_MS SPAN_MS");
  const DWORD settleMs = static_cast<DWORD>(std::strtoul(argv[1], nullptr, 10));
  const DWORD spanMs = static_cast<DWORD>(std::strtoul(argv[2], nullptr, 10));
  if (!OpenWithOneChannel()) return Failed("open");
  if (!StartInput() || !AwaitFirstPackets()) {
    VornClose_4848(0, kTimeout);
    return Failed("start");
  }
  std::printf("streaming\n");
  std::fflush(stdout);
  Sleep(settleMs);
  LARGE_INTEGER frequency{}, began{}, ended{};
  QueryPerformanceFrequency(&frequency);
  const std::uint64_t first = Record().adcPacketCount;
  QueryPerformanceCounter(&began);
  Sleep(spanMs);
  const std::uint64_t last = Record().adcPacketCount;
  QueryPerformanceCounter(&ended);
  const double seconds = static_cast<double>(ended.QuadPart - began.QuadPart) / static_cast<double>(frequency.QuadPart);
  std::printf("packets %llu in %.3f s\n", static_cast<unsigned long long>(last - first), seconds);
  std::fflush(stdout);
  DeviceData record = Record();
  record.ioSelect = 0;
  VornStop_4848(0, kTimeout, &record);
  VornClose_4848(0, kTimeout);
  return 0;
}
