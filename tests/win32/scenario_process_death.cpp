// Processes killed while they hold a lock or own a streaming device:
//   dead-holder   a second process killed while it holds the data lock or the
//                 command lock: the locks come back
//   dead-owner    the owner killed while streaming: the slot reads as link
//                 down and the next Open starts it again; the ring this
//                 process mapped before stays valid
//   lock-loop, lock-hold, stream-owner  (the second processes of these)
#include "acquisition_client.h"

namespace vorn::win32test {
namespace {

constexpr const wchar_t* kChildUnderWay = L"VornWin32TestChildUnderWay";

void ReportUnderWay() { SignalNamed(kChildUnderWay); }

// Attached to the parent's device: takes and gives back both locks until
// it is killed.
int LockLoop(const std::wstring&) {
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
int LockHold(const std::wstring&) {
  if (VornOpen_4848(0, kLinkTimeout, kTimeout, 0) != ResultOk) return 3;
  if (VornLockCommands_4848(0) != ResultOk) return 4;
  ReportUnderWay();
  for (;;) Sleep(10);
}

// Starts `mode` as a second process and kills it once it is under way, after
// `delayMs`.
bool StartAndKill(const wchar_t* mode, DWORD delayMs) {
  HANDLE underWay = CreateEventW(nullptr, FALSE, FALSE, kChildUnderWay);
  HANDLE child = StartProgram(OwnPath(), {mode});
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

int DeadHolder(const std::wstring&) {
  SwitchOnAndOpen();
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

int StreamOwner(const std::wstring&) {
  SwitchOnAndOpen();
  if (FailureCount() != 0) return 3;
  DeviceData record = Record();
  record.ioSelect = 0;
  if (VornStart_4848(0, kTimeout, &record) != ResultOk) return 5;
  ReportUnderWay();
  for (;;) Sleep(10);
}

int DeadOwner(const std::wstring&) {
  HANDLE underWay = CreateEventW(nullptr, FALSE, FALSE, kChildUnderWay);
  HANDLE owner = StartProgram(OwnPath(), {L"stream-owner"});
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

}  // namespace

std::vector<Scenario> ProcessDeathScenarios() {
  return {{L"dead-holder", DeadHolder},
          {L"lock-loop", LockLoop},
          {L"lock-hold", LockHold},
          {L"dead-owner", DeadOwner},
          {L"stream-owner", StreamOwner}};
}

}  // namespace vorn::win32test
