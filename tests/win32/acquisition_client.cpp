// The 32-bit DLL under Wine against the Linux vorn-devsim, through the
// simulated radio (VORN_BTH_SIM, set by with-devsim):
//
//   vorn_win32_acquisition_client no-radio     without VORN_BTH_SIM: modes 0 and 1 answer 2
//   vorn_win32_acquisition_client acquire      discover, open, acquire; a second process attaches
//   vorn_win32_acquisition_client attach-read  (the second process) attach and check the ring
//   vorn_win32_acquisition_client commands     a command exchange, a digital I/O round, and the
//                                              command lock released by a second process
//   vorn_win32_acquisition_client unlock       (the second process) attach and UnLockCommands
//   vorn_win32_acquisition_client recover      the device drops the link while it streams; the
//                                              link is rebuilt and a new acquisition fills the ring
//
// The recover case expects the device to drop the link after its 204th packet
// (with-devsim --fault drop-after=204): the two of the handshake, those of
// PutInfo and Start, and 200 samples.
//
// The commands case expects the device to show 0x5A on its digital inputs and
// to have three output lines (with-devsim --keys inputs=0x5A,dout-mask=7).
//
// Exit status 0 when every check passed.
#include <windows.h>

#include <cstdint>
#include <cstring>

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

// ---- recovery -------------------------------------------------------------------

// Polls GetReady every 10 ms until it answers `state`, up to `limitMs`.
bool AwaitState(std::uint32_t state, DWORD limitMs) {
  for (DWORD waited = 0; waited < limitMs; waited += 10) {
    if (VornGetReady_4848(0) == state) return true;
    Sleep(10);
  }
  return VornGetReady_4848(0) == state;
}

int Recover() {
  CHECK_EQ(VornOpen_4848(0, 0, 0, 0xFF), ResultRefused);
  CHECK_EQ(VornOpen_4848(0, 0, 0, 1), ResultOk);
  CHECK_EQ(VornOpen_4848(0, 10000, kTimeout, 0), ResultOk);
  DeviceData record = Record();
  record.adcChannelMask = 1;
  CHECK_EQ(VornPutInfo_4848(0, kTimeout, &record), ResultOk);
  record = Record();
  record.ioSelect = 0;
  record.adcBufferSize = 8164;
  CHECK_EQ(VornBufferSize_4848(0, kTimeout, &record), ResultOk);
  CHECK_EQ(VornStart_4848(0, kTimeout, &record), ResultOk);
  // The drop is noticed within moments, and one new connection rebuilds the
  // link within seconds (its pauses come to about 3.5 s).
  CHECK(AwaitState(StateLinkDown, 5000));
  CHECK(AwaitState(StateReady, 15000));
  DeviceData info{};
  CHECK_EQ(VornGetInfo_4848(0, kTimeout, &info), ResultOk);
  CHECK_EQ(Record().adcRunning, 0u);  // the new connection ended the acquisition
  record = Record();
  record.ioSelect = 0;
  CHECK_EQ(VornStart_4848(0, kTimeout, &record), ResultOk);
  CHECK(AwaitPackets(40));
  CHECK_EQ(VornStop_4848(0, kTimeout, &record), ResultOk);
  const std::uint16_t* ring = InputRing();
  CHECK(ring != nullptr);
  if (ring != nullptr) CHECK(RingHoldsWaveform(ring, Record(), 8164));
  CHECK_EQ(VornClose_4848(0, kTimeout), ResultOk);
  CHECK_EQ(VornGetReady_4848(0), StateClosed);
  return ExitStatus();
}

// ---- commands ------------------------------------------------------------------

constexpr std::uint32_t kBlock = 512;
constexpr std::uint32_t kAckMarker = 0x00020001;
constexpr std::int32_t kLinkTimeout = 10000;
// Bound of the waits between the two processes; reached only on a failure.
constexpr DWORD kPatienceMs = 30000;
constexpr const wchar_t* kUnlockAttached = L"VornWin32TestUnlockAttached";
constexpr const wchar_t* kUnlockNow = L"VornWin32TestUnlockNow";

std::uint16_t WordAt(const std::uint8_t* bytes, std::size_t index) {
  return static_cast<std::uint16_t>(bytes[2 * index] | (bytes[2 * index + 1] << 8));
}

std::uint32_t DWordAt(const std::uint8_t* bytes, std::size_t index) {
  return WordAt(bytes, 2 * index) | (std::uint32_t{WordAt(bytes, 2 * index + 1)} << 16);
}

// Whether `answer` is the device's acknowledgement of `command`: the command
// with d0 = 0, d126 = the marker and d127 = the command's d0.
bool IsAckOf(const std::uint8_t* answer, const std::uint8_t* command) {
  if (DWordAt(answer, 0) != 0 || DWordAt(answer, 126) != kAckMarker) return false;
  if (DWordAt(answer, 127) != DWordAt(command, 0)) return false;
  return std::memcmp(answer + 4, command + 4, 126 * 4 - 4) == 0;
}

void ExchangeCommands() {
  std::uint8_t command[kBlock];
  for (std::size_t w = 0; w < kBlock / 2; ++w) {
    const auto word = static_cast<std::uint16_t>(0x4000 + w);
    command[2 * w] = static_cast<std::uint8_t>(word);
    command[2 * w + 1] = static_cast<std::uint8_t>(word >> 8);
  }
  DeviceData record = Record();
  // A 32-bit process puts the block's address into the record itself.
  record.commandData = static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(command));
  record.commandBytes = 1023;  // one whole block
  CHECK_EQ(VornSendCommand_4848(0, kTimeout, &record), ResultOk);
  CHECK_EQ(record.commandBytes, kBlock);

  // Nothing outstanding: each block receives the acknowledgement of the send.
  static std::uint8_t answers[2 * kBlock];
  std::memset(answers, 0xEE, sizeof answers);
  record.commandData = static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(answers));
  record.commandBytes = 2 * kBlock;
  CHECK_EQ(VornReceiveCommand_4848(0, kTimeout, &record), ResultOk);
  CHECK_EQ(record.commandBytes, 2 * kBlock);
  CHECK(IsAckOf(answers, command));
  CHECK(IsAckOf(answers + kBlock, command));
}

void DigitalRound() {
  DeviceData record = Record();
  record.digitalOutputs = 15;
  CHECK_EQ(VornSetDigOutput_4848(0, kTimeout, &record), ResultOk);
  CHECK_EQ(Record().digitalOutputs, 7u);  // the device's answer: three lines
  record.digitalOutputEnable = 0xF5;
  CHECK_EQ(VornSetDigOutEnable_4848(0, kTimeout, &record), ResultOk);
  CHECK_EQ(Record().digitalOutputEnable, 5u);
  record.digitalInputs = 0;
  CHECK_EQ(VornGetDigInput_4848(0, kTimeout, &record), ResultOk);
  CHECK_EQ(record.digitalInputs, 0x5Au);
  CHECK_EQ(Record().digitalInputs, 0x5Au);
}

DWORD WINAPI LockAgain(void*) { return VornLockCommands_4848(0); }

// LockCommands a second time in this process waits until the other process
// has attached and released the lock.
void LockUntilAnotherProcessUnlocks() {
  HANDLE attached = CreateEventW(nullptr, FALSE, FALSE, kUnlockAttached);
  HANDLE unlockNow = CreateEventW(nullptr, FALSE, FALSE, kUnlockNow);
  CHECK(attached != nullptr && unlockNow != nullptr);
  CHECK_EQ(VornLockCommands_4848(0), ResultOk);
  HANDLE second = CreateThread(nullptr, 0, LockAgain, nullptr, 0, nullptr);
  CHECK(second != nullptr);
  HANDLE child = vorn::win32test::StartProgram(vorn::win32test::OwnPath(), {L"unlock"});
  CHECK(child != nullptr);
  CHECK_EQ(WaitForSingleObject(attached, kPatienceMs), WAIT_OBJECT_0);
  CHECK_EQ(WaitForSingleObject(second, 0), WAIT_TIMEOUT);  // still held
  SetEvent(unlockNow);
  CHECK_EQ(vorn::win32test::WaitForExit(child), 0u);
  const DWORD released = WaitForSingleObject(second, kPatienceMs);
  CHECK_EQ(released, WAIT_OBJECT_0);
  if (released != WAIT_OBJECT_0) {
    // Never leave the thread blocked: the lock is released past the exports.
    HANDLE lock = OpenEventW(EVENT_MODIFY_STATE, FALSE, L"Vorn4848EventCommand0");
    if (lock != nullptr) {
      SetEvent(lock);
      CloseHandle(lock);
    }
    WaitForSingleObject(second, kPatienceMs);
  }
  DWORD secondResult = 0xFFFFFFFFu;
  GetExitCodeThread(second, &secondResult);
  CHECK_EQ(secondResult, static_cast<DWORD>(ResultOk));
  CloseHandle(second);
  CHECK_EQ(VornUnLockCommands_4848(0), ResultOk);
  CloseHandle(attached);
  CloseHandle(unlockNow);
}

int Commands() {
  CHECK_EQ(VornOpen_4848(0, 0, 0, 0xFF), ResultRefused);
  CHECK_EQ(VornOpen_4848(0, 0, 0, 1), ResultOk);
  CHECK_EQ(VornOpen_4848(0, kLinkTimeout, kTimeout, 0), ResultOk);
  ExchangeCommands();
  DigitalRound();
  LockUntilAnotherProcessUnlocks();
  CHECK_EQ(VornClose_4848(0, kTimeout), ResultOk);
  return ExitStatus();
}

int Unlock() {
  HANDLE attached = OpenEventW(EVENT_MODIFY_STATE, FALSE, kUnlockAttached);
  HANDLE unlockNow = OpenEventW(SYNCHRONIZE, FALSE, kUnlockNow);
  CHECK(attached != nullptr && unlockNow != nullptr);
  if (attached == nullptr || unlockNow == nullptr) return ExitStatus();
  CHECK_EQ(VornOpen_4848(0, kLinkTimeout, kTimeout, 0), ResultOk);
  SetEvent(attached);
  CHECK_EQ(WaitForSingleObject(unlockNow, kPatienceMs), WAIT_OBJECT_0);
  CHECK_EQ(VornUnLockCommands_4848(0), ResultOk);
  CHECK_EQ(VornClose_4848(0, kTimeout), ResultOk);
  CloseHandle(attached);
  CloseHandle(unlockNow);
  return ExitStatus();
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  const std::wstring mode = argc > 1 ? argv[1] : L"";
  if (mode == L"no-radio") return NoRadio();
  if (mode == L"acquire") return Acquire();
  if (mode == L"attach-read") return AttachRead();
  if (mode == L"commands") return Commands();
  if (mode == L"unlock") return Unlock();
  if (mode == L"recover") return Recover();
  return 2;
}
