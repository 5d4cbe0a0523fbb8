// Commands, digital I/O and the command lock through vorn.dll:
//   commands  a command exchange, a digital I/O round, and the command lock
//             released by a second process
//   unlock    (the second process) attach and UnLockCommands
//
// The commands case expects the device to show 0x5A on its digital inputs and
// to have three output lines (with-devsim --keys inputs=0x5A,dout-mask=7).
// A 64-bit program's commands travel through the data-address twins from a
// block above 4 GiB.
#include <cstring>

#include "acquisition_client.h"
#include "low_address_space.h"

namespace vorn::win32test {
namespace {

constexpr std::uint32_t kBlock = 512;
constexpr std::uint32_t kAckMarker = 0x00020001;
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

// The blocks of the exchange: in a 64-bit process above 4 GiB, where no
// 32-bit field can name them.
std::uint8_t* CommandBlocks(std::size_t bytes) {
  if (!kWide) {
    static std::uint8_t blocks[3 * kBlock];
    return blocks;
  }
  void* high = VirtualAlloc(nullptr, bytes, MEM_RESERVE | MEM_COMMIT | MEM_TOP_DOWN, PAGE_READWRITE);
  CHECK(high != nullptr);
  CHECK(high == nullptr || !Below4GiB(high, bytes));
  return static_cast<std::uint8_t*>(high);
}

// A 32-bit process puts the block's address into the record itself; a
// 64-bit one passes it to the data-address twins.
std::uint32_t Send(DeviceData& record, std::uint8_t* data) {
  if (kWide) return VornSendCommandEx_4848(0, kTimeout, &record, data);
  record.commandData = static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(data));
  return VornSendCommand_4848(0, kTimeout, &record);
}

std::uint32_t Receive(DeviceData& record, std::uint8_t* data) {
  if (kWide) return VornReceiveCommandEx_4848(0, kTimeout, &record, data);
  record.commandData = static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(data));
  return VornReceiveCommand_4848(0, kTimeout, &record);
}

void ExchangeCommands() {
  std::uint8_t* const command = CommandBlocks(3 * kBlock);
  if (command == nullptr) return;
  std::uint8_t* const answers = command + kBlock;
  for (std::size_t w = 0; w < kBlock / 2; ++w) {
    const auto word = static_cast<std::uint16_t>(0x4000 + w);
    command[2 * w] = static_cast<std::uint8_t>(word);
    command[2 * w + 1] = static_cast<std::uint8_t>(word >> 8);
  }
  DeviceData record = Record();
  record.commandBytes = 1023;  // one whole block
  CHECK_EQ(Send(record, command), ResultOk);
  CHECK_EQ(record.commandBytes, kBlock);

  // Nothing outstanding: each block receives the acknowledgement of the send.
  std::memset(answers, 0xEE, 2 * kBlock);
  record.commandBytes = 2 * kBlock;
  CHECK_EQ(Receive(record, answers), ResultOk);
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
  HANDLE child = StartProgram(OwnPath(), {L"unlock"});
  CHECK(child != nullptr);
  CHECK_EQ(WaitForSingleObject(attached, kPatienceMs), WAIT_OBJECT_0);
  CHECK_EQ(WaitForSingleObject(second, 0), WAIT_TIMEOUT);  // still held
  SetEvent(unlockNow);
  CHECK_EQ(WaitForExit(child), 0u);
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

int Commands(const std::wstring&) {
  SwitchOnAndOpen();
  ExchangeCommands();
  DigitalRound();
  LockUntilAnotherProcessUnlocks();
  CHECK_EQ(VornClose_4848(0, kTimeout), ResultOk);
  return ExitStatus();
}

void UnlockCommands() { CHECK_EQ(VornUnLockCommands_4848(0), ResultOk); }

int Unlock(const std::wstring&) { return AttachUntilTold(kUnlockAttached, kUnlockNow, UnlockCommands); }

}  // namespace

std::vector<Scenario> CommandScenarios() { return {{L"commands", Commands}, {L"unlock", Unlock}}; }

}  // namespace vorn::win32test
