// vorn.dll (32-bit or 64-bit, as the program is built) under Wine against the
// Linux vorn-devsim, through the simulated radio (VORN_BTH_SIM, set by
// with-devsim):
//
//   vorn_win32_acquisition_client no-radio     without VORN_BTH_SIM: modes 0 and 1 answer 2
//   vorn_win32_acquisition_client acquire      discover, open, acquire; a second process attaches
//   vorn_win32_acquisition_client attach-read  (the second process) attach, check the ring and
//                                              the command mapping's size by its name
//   vorn_win32_acquisition_client commands     a command exchange, a digital I/O round, and the
//                                              command lock released by a second process
//   vorn_win32_acquisition_client unlock       (the second process) attach and UnLockCommands
//   vorn_win32_acquisition_client dead-holder  a second process killed while it holds the data
//                                              lock or the command lock: the locks come back
//   vorn_win32_acquisition_client dead-owner   the owner killed while streaming: the slot reads
//                                              as link down and the next Open starts it again;
//                                              the ring this process mapped before stays valid
//   vorn_win32_acquisition_client lock-loop, lock-hold, stream-owner  (the second processes of these)
//   vorn_win32_acquisition_client owner-close  the owner closes while a second process is
//                                              attached; a new first open finds the device's
//                                              lock taken until that process has closed too
//   vorn_win32_acquisition_client stay-attached (the second process) attach until told to close
//   vorn_win32_acquisition_client mix PEER     a program of the other width (PEER, this client
//                                              built for it) is refused the device this one has
//                                              open, and opens it once this one has closed it
//   vorn_win32_acquisition_client mix-reverse PEER
//                                              runs PEER's mix with this program as its peer
//   vorn_win32_acquisition_client mix-lock PEER
//                                              while this program's first open holds the
//                                              first-open lock (the device never finishes the
//                                              handshake: with-devsim --fault stall-handshake),
//                                              PEER waits for the lock until that open has
//                                              answered, and then opens itself
//   vorn_win32_acquisition_client mix-lock-reverse PEER
//                                              runs PEER's mix-lock with this program as its peer
//   vorn_win32_acquisition_client lock-waiter  (PEER's part of mix-lock)
//   vorn_win32_acquisition_client two-devices  two devices open and acquiring at once in this
//                                              process, each into its own ring; Stop and Close
//                                              of one leave the other streaming
//                                              (with-devsim --devices 2)
//   vorn_win32_acquisition_client recover      the device drops the link while it streams; the
//                                              link is rebuilt and a new acquisition fills the ring
//
// A 64-bit program first takes the address space below 4 GiB (all but a hole
// for the device's views), so that the addresses the record answers are
// below 4 GiB only because the library put them there; its Open with no room
// there at all answers the view's failure code. Its commands travel through
// the data-address twins from a block above 4 GiB.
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
#include <cwchar>

#include "low_address_space.h"
#include "vorn/vorn.h"
#include "waveform.h"
#include "win32_check.h"
#include "win32_process.h"

namespace {

using vorn::win32test::ExitStatus;

constexpr std::int32_t kTimeout = 1000;
constexpr std::uint32_t kSamples = 252;
constexpr bool kWide = sizeof(void*) == 8;

// Room below 4 GiB for the views of one process (command buffer and two
// rings, 16 MiB each) and what else the system puts there first.
constexpr std::size_t kLowHoleBytes = 96u << 20;

// Leaves a 64-bit process a hole below 4 GiB for the device's views; the
// rest stays taken while the program runs.
vorn::win32test::LowAddressSpace& CrowdedLowSpace() {
  static vorn::win32test::LowAddressSpace space;
  return space;
}

void CrowdBelow4GiB(std::size_t devices = 1) {
  if (!kWide) return;
  CHECK(CrowdedLowSpace().ReserveAll() > 0);
  CHECK(CrowdedLowSpace().OpenHole(devices * kLowHoleBytes) != nullptr);
}

// A 64-bit Open with nothing free below 4 GiB answers the code of the view
// it could not place, and leaves nothing behind: the next Open succeeds. The
// one-page command view may still fit a scrap the reservation left between
// two ranges; a 16 MiB ring view never does.
void OpenWithoutLowSpaceFails() {
  if (!kWide) return;
  vorn::win32test::LowAddressSpace none;
  CHECK(none.ReserveAll() > 0);
  const std::uint32_t opened = VornOpen_4848(0, 10000, kTimeout, 0);
  CHECK(opened == ResultCreateCommandView || opened == ResultCreateAdcView);
  CHECK_EQ(VornGetReady_4848(0), StateClosed);
}

std::uintptr_t AddressOf(std::uint32_t field) { return static_cast<std::uintptr_t>(field); }

DeviceData Record(int slot = 0) {
  DeviceData record{};
  VornGetData_4848(slot, kTimeout, &record);
  return record;
}

const std::uint16_t* InputRing(int slot = 0) {
  DeviceData record{};
  record.ioSelect = 0;
  if (VornBuffer_4848(slot, kTimeout, &record) != ResultOk) return nullptr;
  return reinterpret_cast<const std::uint16_t*>(AddressOf(record.adcBufferView));
}

// Whether the `count` samples behind the write position are those of the
// packets up to counter `last`, without a break, of the device whose
// waveform is shifted by `offset`.
bool RingHoldsWaveform(const std::uint16_t* ring, const DeviceData& record, std::uint32_t count,
                       std::uint16_t offset = 0) {
  const std::uint32_t length = record.adcBufferSize;
  for (std::uint32_t back = 1; back <= count; ++back) {
    const std::uint64_t global = (record.adcPacketCount + 1) * kSamples - back;
    const std::uint32_t at = (record.adcWritePos + length - back % length) % length;
    if (ring[at] != vorn::devsim::WaveformSample(global / kSamples, global % kSamples, offset)) return false;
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

int AttachRead() {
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

// Bounded by 20 s: reached only on a failure, however loaded the machine.
bool AwaitPackets(std::uint64_t packets, int slot = 0) {
  for (int i = 0; i < 2000; ++i) {
    if (Record(slot).adcPacketCount >= packets) return true;
    Sleep(10);
  }
  return false;
}

int Acquire() {
  CHECK_EQ(VornOpen_4848(0, 0, 0, 0xFF), ResultRefused);
  CHECK_EQ(VornOpen_4848(0, 0, 0, 1), ResultOk);
  OpenWithoutLowSpaceFails();
  CrowdBelow4GiB();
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
  // link within seconds (its pauses come to about 3.5 s). The limits are far
  // above that, for a loaded machine: they only keep a device that never
  // comes back from hanging the test.
  CHECK(AwaitState(StateLinkDown, 20000));
  CHECK(AwaitState(StateReady, 60000));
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

// The blocks of the exchange: in a 64-bit process above 4 GiB, where no
// 32-bit field can name them.
std::uint8_t* CommandBlocks(std::size_t bytes) {
  if (!kWide) {
    static std::uint8_t blocks[3 * kBlock];
    return blocks;
  }
  void* high = VirtualAlloc(nullptr, bytes, MEM_RESERVE | MEM_COMMIT | MEM_TOP_DOWN, PAGE_READWRITE);
  CHECK(high != nullptr);
  CHECK(high == nullptr || !vorn::win32test::Below4GiB(high, bytes));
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

// ---- processes that die ----------------------------------------------------------

constexpr const wchar_t* kChildUnderWay = L"VornWin32TestChildUnderWay";

void ReportUnderWay() {
  HANDLE underWay = OpenEventW(EVENT_MODIFY_STATE, FALSE, kChildUnderWay);
  if (underWay != nullptr) {
    SetEvent(underWay);
    CloseHandle(underWay);
  }
}

// Attached to the parent's device: takes and gives back both locks until
// it is killed.
int LockLoop() {
  if (VornOpen_4848(0, kLinkTimeout, kTimeout, 0) != ResultOk) return 3;
  ReportUnderWay();
  DeviceData record{};
  for (;;) {
    VornGetData_4848(0, kTimeout, &record);
    VornLockCommands_4848(0);
    VornPutData_4848(0, kTimeout, &record);
    VornUnLockCommands_4848(0);
  }
}

// Attached to the parent's device: takes the command lock, says so and keeps
// it until it is killed.
int LockHold() {
  if (VornOpen_4848(0, kLinkTimeout, kTimeout, 0) != ResultOk) return 3;
  if (VornLockCommands_4848(0) != ResultOk) return 4;
  ReportUnderWay();
  for (;;) Sleep(10);
}

// Starts `mode` as a second process and kills it once it is under way, after
// `delayMs`.
bool StartAndKill(const wchar_t* mode, DWORD delayMs) {
  HANDLE underWay = CreateEventW(nullptr, FALSE, FALSE, kChildUnderWay);
  HANDLE child = vorn::win32test::StartProgram(vorn::win32test::OwnPath(), {mode});
  const bool started = child != nullptr && WaitForSingleObject(underWay, kPatienceMs) == WAIT_OBJECT_0;
  if (child != nullptr) {
    Sleep(delayMs);
    TerminateProcess(child, 9);
    WaitForSingleObject(child, kPatienceMs);
    CloseHandle(child);
  }
  CloseHandle(underWay);
  return started;
}

DWORD WINAPI LockOnce(void*) { return VornLockCommands_4848(0); }

// Whether another thread of this process gets the command lock within the
// patience (a dead holder's lock was taken over), and the lock is released.
bool LocksAndUnlocksOnAThread() {
  HANDLE locker = CreateThread(nullptr, 0, LockOnce, nullptr, 0, nullptr);
  if (locker == nullptr) return false;
  const DWORD waited = WaitForSingleObject(locker, kPatienceMs);
  if (waited != WAIT_OBJECT_0) TerminateThread(locker, 1);
  CloseHandle(locker);
  const bool unlocked = VornUnLockCommands_4848(0) == ResultOk;
  return waited == WAIT_OBJECT_0 && unlocked;
}

int DeadHolder() {
  CHECK_EQ(VornOpen_4848(0, 0, 0, 0xFF), ResultRefused);
  CHECK_EQ(VornOpen_4848(0, 0, 0, 1), ResultOk);
  CHECK_EQ(VornOpen_4848(0, kLinkTimeout, kTimeout, 0), ResultOk);
  for (DWORD delayMs : {1u, 7u, 23u, 60u}) {
    CHECK(StartAndKill(L"lock-loop", delayMs));
    DeviceData record{};
    CHECK_EQ(VornGetData_4848(0, kTimeout, &record), ResultOk);
    CHECK_EQ(VornPutData_4848(0, 3 * kTimeout, &record), ResultOk);
    CHECK(LocksAndUnlocksOnAThread());
  }
  // Killed for certain while it holds the command lock.
  CHECK(StartAndKill(L"lock-hold", 0));
  CHECK(LocksAndUnlocksOnAThread());
  CHECK_EQ(VornClose_4848(0, kTimeout), ResultOk);
  return ExitStatus();
}

int StreamOwner() {
  if (VornOpen_4848(0, 0, 0, 0xFF) != ResultRefused || VornOpen_4848(0, 0, 0, 1) != ResultOk) return 3;
  if (VornOpen_4848(0, kLinkTimeout, kTimeout, 0) != ResultOk) return 4;
  DeviceData record = Record();
  record.ioSelect = 0;
  if (VornStart_4848(0, kTimeout, &record) != ResultOk) return 5;
  ReportUnderWay();
  for (;;) Sleep(10);
}

int DeadOwner() {
  HANDLE underWay = CreateEventW(nullptr, FALSE, FALSE, kChildUnderWay);
  HANDLE owner = vorn::win32test::StartProgram(vorn::win32test::OwnPath(), {L"stream-owner"});
  CHECK(owner != nullptr);
  CHECK_EQ(WaitForSingleObject(underWay, kPatienceMs), WAIT_OBJECT_0);
  CHECK_EQ(VornOpen_4848(0, kLinkTimeout, kTimeout, 0), ResultOk);
  CHECK_EQ(VornGetReady_4848(0), StateReady);
  // The ring as this process mapped it while the other one owned the device.
  const std::uint16_t* ring = InputRing();
  CHECK(ring != nullptr);
  if (owner != nullptr) {
    TerminateProcess(owner, 9);
    WaitForSingleObject(owner, kPatienceMs);
    CloseHandle(owner);
  }
  CHECK_EQ(VornGetReady_4848(0), StateLinkDown);
  CHECK_EQ(VornOpen_4848(0, kLinkTimeout, kTimeout, 0), ResultOk);
  CHECK_EQ(VornGetReady_4848(0), StateReady);
  DeviceData record = Record();
  record.ioSelect = 0;
  CHECK_EQ(VornStart_4848(0, kTimeout, &record), ResultOk);
  CHECK(AwaitPackets(Record().adcPacketCount + 10));
  CHECK_EQ(VornStop_4848(0, kTimeout, &record), ResultOk);
  // The take-over kept that view: it reads the ring the new threads filled.
  CHECK(InputRing() == ring);
  if (ring != nullptr) CHECK(RingHoldsWaveform(ring, Record(), 4 * kSamples));
  CHECK_EQ(VornClose_4848(0, kTimeout), ResultOk);
  CHECK_EQ(VornClose_4848(0, kTimeout), ResultOk);
  CHECK_EQ(VornGetReady_4848(0), StateClosed);
  CloseHandle(underWay);
  return ExitStatus();
}

constexpr const wchar_t* kStayAttached = L"VornWin32TestStayAttached";
constexpr const wchar_t* kStayMayClose = L"VornWin32TestStayMayClose";
// The command time-out of the reopens: the taken lock is waited for this long.
constexpr std::int32_t kReopenTimeout = 200;

// The owner's Close takes the device's lock and does not give it back; the
// attached process's handle keeps that event alive, taken, so a new first
// open waits for it in vain until the last handle has gone.
int OwnerClose() {
  HANDLE attached = CreateEventW(nullptr, FALSE, FALSE, kStayAttached);
  HANDLE mayClose = CreateEventW(nullptr, FALSE, FALSE, kStayMayClose);
  CHECK(attached != nullptr && mayClose != nullptr);
  CHECK_EQ(VornOpen_4848(0, 0, 0, 0xFF), ResultRefused);
  CHECK_EQ(VornOpen_4848(0, 0, 0, 1), ResultOk);
  CHECK_EQ(VornOpen_4848(0, kLinkTimeout, kReopenTimeout, 0), ResultOk);
  HANDLE child = vorn::win32test::StartProgram(vorn::win32test::OwnPath(), {L"stay-attached"});
  CHECK(child != nullptr);
  CHECK_EQ(WaitForSingleObject(attached, kPatienceMs), WAIT_OBJECT_0);
  CHECK_EQ(VornClose_4848(0, kTimeout), ResultOk);
  CHECK_EQ(VornGetReady_4848(0), StateClosed);
  CHECK_EQ(VornOpen_4848(0, kLinkTimeout, kReopenTimeout, 0), ResultLinkLockTimeout);
  CHECK_EQ(VornGetReady_4848(0), StateClosed);
  SetEvent(mayClose);
  CHECK_EQ(vorn::win32test::WaitForExit(child), 0u);
  CHECK_EQ(VornOpen_4848(0, kLinkTimeout, kReopenTimeout, 0), ResultOk);
  CHECK_EQ(VornClose_4848(0, kTimeout), ResultOk);
  CloseHandle(attached);
  CloseHandle(mayClose);
  return ExitStatus();
}

int StayAttached() {
  HANDLE attached = OpenEventW(EVENT_MODIFY_STATE, FALSE, kStayAttached);
  HANDLE mayClose = OpenEventW(SYNCHRONIZE, FALSE, kStayMayClose);
  CHECK(attached != nullptr && mayClose != nullptr);
  if (attached == nullptr || mayClose == nullptr) return ExitStatus();
  CHECK_EQ(VornOpen_4848(0, kLinkTimeout, kTimeout, 0), ResultOk);
  SetEvent(attached);
  CHECK_EQ(WaitForSingleObject(mayClose, kPatienceMs), WAIT_OBJECT_0);
  CHECK_EQ(VornClose_4848(0, kTimeout), ResultOk);
  CloseHandle(attached);
  CloseHandle(mayClose);
  return ExitStatus();
}

// ---- 32-bit and 64-bit processes ------------------------------------------------

// A path as the program was given it: the build passes Linux paths, which
// Wine reaches through drive Z:.
std::wstring WindowsPath(std::wstring path) {
  if (!path.empty() && path[0] == L'/') path = L"Z:" + path;
  for (wchar_t& c : path) {
    if (c == L'/') c = L'\\';
  }
  return path;
}

bool PeerExists(const std::wstring& peer) {
  const bool exists = GetFileAttributesW(peer.c_str()) != INVALID_FILE_ATTRIBUTES;
  if (!exists) {
    std::fprintf(stderr, "no client of the other width at %ls: build its preset first\n", peer.c_str());
  }
  return exists;
}

// The family switched on and slot 0 assigned in this process's own table.
void SwitchOnAndDiscover() {
  CHECK_EQ(VornOpen_4848(0, 0, 0, 0xFF), ResultRefused);
  CHECK_EQ(VornOpen_4848(0, 0, 0, 1), ResultOk);
}

// The device is open in a process of the other width.
int OtherWidthRefused() {
  SwitchOnAndDiscover();
  CHECK_EQ(VornOpen_4848(0, kLinkTimeout, kTimeout, 0), ResultOtherWidth);
  CHECK_EQ(VornGetReady_4848(0), StateClosed);
  DeviceData record{};
  CHECK_EQ(VornGetData_4848(0, kTimeout, &record), ResultNotOpen);
  // Refused again: the refusal left this process holding nothing.
  CHECK_EQ(VornOpen_4848(0, kLinkTimeout, kTimeout, 0), ResultOtherWidth);
  return ExitStatus();
}

// The device was closed by the other width: this one opens it.
int OtherWidthOpens() {
  SwitchOnAndDiscover();
  CHECK_EQ(VornOpen_4848(0, kLinkTimeout, kTimeout, 0), ResultOk);
  CHECK_EQ(Record().adcChannelTotal, 16u);
  CHECK_EQ(VornClose_4848(0, kTimeout), ResultOk);
  return ExitStatus();
}

// A second process of the owner's width attaches to the device.
int SameWidthAttaches() {
  CHECK_EQ(VornOpen_4848(0, kLinkTimeout, kTimeout, 0), ResultOk);
  CHECK_EQ(Record().adcChannelTotal, 16u);
  CHECK_EQ(VornClose_4848(0, kTimeout), ResultOk);
  return ExitStatus();
}

int Mix(const std::wstring& peer) {
  if (!PeerExists(peer)) return 2;
  SwitchOnAndDiscover();
  CHECK_EQ(VornOpen_4848(0, kLinkTimeout, kTimeout, 0), ResultOk);
  CHECK_EQ(vorn::win32test::RunProgram(peer, {L"other-width-refused"}), 0u);
  // The device is untouched here, and a process of this width still attaches.
  CHECK_EQ(VornGetReady_4848(0), StateReady);
  CHECK_EQ(vorn::win32test::RunProgram(vorn::win32test::OwnPath(), {L"same-width-attaches"}), 0u);
  CHECK_EQ(VornClose_4848(0, kTimeout), ResultOk);
  CHECK_EQ(vorn::win32test::RunProgram(peer, {L"other-width-opens"}), 0u);
  return ExitStatus();
}

int MixReverse(const std::wstring& peer) {
  if (!PeerExists(peer)) return 2;
  CHECK_EQ(vorn::win32test::RunProgram(peer, {L"mix", vorn::win32test::OwnPath()}), 0u);
  return ExitStatus();
}

// The first-open lock across the widths: while a process of one width holds
// it (its first open waits for a device that never finishes the handshake),
// a process of the other width waits for it and takes it only when the
// holder is done; it never takes it over from a holder that is alive.
constexpr const wchar_t* kLockWaiterReady = L"VornWin32TestLockWaiterReady";
constexpr const wchar_t* kLockWaiterGo = L"VornWin32TestLockWaiterGo";
constexpr const wchar_t* kLockHolderAnswered = L"VornWin32TestLockHolderAnswered";

DWORD WINAPI OpenThenSayAnswered(void* answered) {
  const std::uint32_t opened = VornOpen_4848(0, kLinkTimeout, kTimeout, 0);
  SetEvent(static_cast<HANDLE>(answered));
  return opened;
}

// This width's open mark exists from the moment its process holds the
// first-open lock (it is made under that lock).
bool AwaitOwnOpenMark() {
  const wchar_t* mark = kWide ? L"Vorn4848EventX64Open0" : L"Vorn4848EventX86Open0";
  for (DWORD waited = 0; waited < kPatienceMs; waited += 5) {
    if (HANDLE event = OpenEventW(SYNCHRONIZE, FALSE, mark)) {
      CloseHandle(event);
      return true;
    }
    Sleep(5);
  }
  return false;
}

int MixLock(const std::wstring& peer) {
  if (!PeerExists(peer)) return 2;
  HANDLE waiterReady = CreateEventW(nullptr, FALSE, FALSE, kLockWaiterReady);
  HANDLE waiterGo = CreateEventW(nullptr, TRUE, FALSE, kLockWaiterGo);
  HANDLE answered = CreateEventW(nullptr, TRUE, FALSE, kLockHolderAnswered);
  CHECK(waiterReady != nullptr && waiterGo != nullptr && answered != nullptr);
  SwitchOnAndDiscover();
  HANDLE waiter = vorn::win32test::StartProgram(peer, {L"lock-waiter"});
  CHECK(waiter != nullptr);
  CHECK_EQ(WaitForSingleObject(waiterReady, kPatienceMs), WAIT_OBJECT_0);
  HANDLE opener = CreateThread(nullptr, 0, OpenThenSayAnswered, answered, 0, nullptr);
  CHECK(opener != nullptr);
  CHECK(AwaitOwnOpenMark());
  SetEvent(waiterGo);
  // The first open waits LinkTimeout for the handshake, then is undone.
  CHECK_EQ(WaitForSingleObject(opener, 6 * kLinkTimeout), WAIT_OBJECT_0);
  DWORD opened = 0;
  GetExitCodeThread(opener, &opened);
  CHECK_EQ(opened, static_cast<DWORD>(ResultThreadTimeout));
  CloseHandle(opener);
  if (waiter != nullptr) CHECK_EQ(vorn::win32test::WaitForExit(waiter), 0u);
  CloseHandle(waiterReady);
  CloseHandle(waiterGo);
  CloseHandle(answered);
  return ExitStatus();
}

int LockWaiter() {
  HANDLE ready = OpenEventW(EVENT_MODIFY_STATE, FALSE, kLockWaiterReady);
  HANDLE go = OpenEventW(SYNCHRONIZE, FALSE, kLockWaiterGo);
  HANDLE answered = OpenEventW(SYNCHRONIZE, FALSE, kLockHolderAnswered);
  CHECK(ready != nullptr && go != nullptr && answered != nullptr);
  if (ready == nullptr || go == nullptr || answered == nullptr) return ExitStatus();
  SwitchOnAndDiscover();
  SetEvent(ready);
  CHECK_EQ(WaitForSingleObject(go, kPatienceMs), WAIT_OBJECT_0);
  const std::uint32_t opened = VornOpen_4848(0, kLinkTimeout, kTimeout, 0);
  // Taken over from the live holder, the lock would have let this Open on
  // while the holder still opened (and found its open mark: OtherWidth).
  CHECK_EQ(WaitForSingleObject(answered, 0), WAIT_OBJECT_0);
  CHECK_EQ(opened, ResultThreadTimeout);  // its own first open, of the same silent device
  CHECK_EQ(VornGetReady_4848(0), StateClosed);
  CloseHandle(ready);
  CloseHandle(go);
  CloseHandle(answered);
  return ExitStatus();
}

int MixLockReverse(const std::wstring& peer) {
  if (!PeerExists(peer)) return 2;
  CHECK_EQ(vorn::win32test::RunProgram(peer, {L"mix-lock", vorn::win32test::OwnPath()}), 0u);
  return ExitStatus();
}

// ---- two devices in one process ---------------------------------------------------

// Device k of with-devsim --devices: slot k, its waveform shifted by
// 1000 * k, configured with channel masks and rings of its own.
constexpr int kTwo = 2;
constexpr std::uint32_t kTwoMasks[kTwo] = {0x1, 0x3};
constexpr std::uint32_t kTwoRings[kTwo] = {8164, 16328};

std::uint16_t OffsetOf(int slot) { return static_cast<std::uint16_t>(1000 * slot); }

void ConfigureAndStart(int slot) {
  DeviceData record = Record(slot);
  record.adcChannelMask = kTwoMasks[slot];
  CHECK_EQ(VornPutInfo_4848(slot, kTimeout, &record), ResultOk);
  record = Record(slot);
  CHECK_EQ(record.adcChannelMask, kTwoMasks[slot]);
  record.ioSelect = 0;
  record.adcBufferSize = kTwoRings[slot];
  CHECK_EQ(VornBufferSize_4848(slot, kTimeout, &record), ResultOk);
  CHECK_EQ(VornStart_4848(slot, kTimeout, &record), ResultOk);
}

// Stops the device and checks that its ring holds its own device's waveform.
void StopAndCheckRing(int slot) {
  DeviceData record = Record(slot);
  record.ioSelect = 0;
  CHECK_EQ(VornStop_4848(slot, kTimeout, &record), ResultOk);
  const std::uint16_t* ring = InputRing(slot);
  CHECK(ring != nullptr);
  record = Record(slot);
  CHECK_EQ(record.adcBufferSize, kTwoRings[slot]);
  if (ring != nullptr) CHECK(RingHoldsWaveform(ring, record, kTwoRings[slot], OffsetOf(slot)));
}

int TwoDevices() {
  SwitchOnAndDiscover();
  CrowdBelow4GiB(kTwo);
  for (int slot = 0; slot < kTwo; ++slot) CHECK_EQ(VornOpen_4848(slot, kLinkTimeout, kTimeout, 0), ResultOk);
  for (int slot = 0; slot < kTwo; ++slot) ConfigureAndStart(slot);
  for (int slot = 0; slot < kTwo; ++slot) CHECK(AwaitPackets(80, slot));
  StopAndCheckRing(1);
  const std::uint64_t before = Record(0).adcPacketCount;
  CHECK(AwaitPackets(before + 40, 0));
  CHECK_EQ(VornClose_4848(1, kTimeout), ResultOk);
  CHECK_EQ(VornGetReady_4848(1), StateClosed);
  const std::uint64_t afterClose = Record(0).adcPacketCount;
  CHECK(AwaitPackets(afterClose + 40, 0));
  CHECK_EQ(VornGetReady_4848(0), StateReady);
  StopAndCheckRing(0);
  CHECK_EQ(VornClose_4848(0, kTimeout), ResultOk);
  return ExitStatus();
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  const std::wstring mode = argc > 1 ? argv[1] : L"";
  const std::wstring argument = argc > 2 ? WindowsPath(argv[2]) : L"";
  if (mode == L"mix") return Mix(argument);
  if (mode == L"mix-reverse") return MixReverse(argument);
  if (mode == L"mix-lock") return MixLock(argument);
  if (mode == L"mix-lock-reverse") return MixLockReverse(argument);
  if (mode == L"lock-waiter") return LockWaiter();
  if (mode == L"other-width-refused") return OtherWidthRefused();
  if (mode == L"other-width-opens") return OtherWidthOpens();
  if (mode == L"same-width-attaches") return SameWidthAttaches();
  if (mode == L"no-radio") return NoRadio();
  if (mode == L"acquire") return Acquire();
  if (mode == L"attach-read") return AttachRead();
  if (mode == L"commands") return Commands();
  if (mode == L"unlock") return Unlock();
  if (mode == L"dead-holder") return DeadHolder();
  if (mode == L"lock-loop") return LockLoop();
  if (mode == L"lock-hold") return LockHold();
  if (mode == L"dead-owner") return DeadOwner();
  if (mode == L"stream-owner") return StreamOwner();
  if (mode == L"owner-close") return OwnerClose();
  if (mode == L"stay-attached") return StayAttached();
  if (mode == L"two-devices") return TwoDevices();
  if (mode == L"recover") return Recover();
  return 2;
}
