// 32-bit and 64-bit processes in one 64-bit prefix, each kind with its own
// vorn.dll:
//   mix PEER       a program of the other width (PEER, this client built for
//                  it) is refused the device this one has open, and opens it
//                  once this one has closed it
//   mix-reverse PEER
//                  runs PEER's mix with this program as its peer
//   mix-lock PEER  while this program's first open holds the first-open lock
//                  (the device never finishes the handshake: with-devsim
//                  --fault stall-handshake), PEER waits for the lock until
//                  that open has answered, and then opens itself
//   mix-lock-reverse PEER
//                  runs PEER's mix-lock with this program as its peer
//   lock-waiter, other-width-refused, other-width-opens, same-width-attaches
//                  (the parts of the other processes)
#include <cstdio>

#include "acquisition_client.h"

namespace vorn::win32test {
namespace {

bool PeerExists(const std::wstring& peer) {
  const bool exists = GetFileAttributesW(peer.c_str()) != INVALID_FILE_ATTRIBUTES;
  if (!exists) {
    std::fprintf(stderr, "no client of the other width at %ls: build its preset first\n", peer.c_str());
  }
  return exists;
}

// The device is open in a process of the other width.
int OtherWidthRefused(const std::wstring&) {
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
int OtherWidthOpens(const std::wstring&) {
  SwitchOnAndDiscover();
  CHECK_EQ(VornOpen_4848(0, kLinkTimeout, kTimeout, 0), ResultOk);
  CHECK_EQ(Record().adcChannelTotal, 16u);
  CHECK_EQ(VornClose_4848(0, kTimeout), ResultOk);
  return ExitStatus();
}

// A second process of the owner's width attaches to the device.
int SameWidthAttaches(const std::wstring&) {
  CHECK_EQ(VornOpen_4848(0, kLinkTimeout, kTimeout, 0), ResultOk);
  CHECK_EQ(Record().adcChannelTotal, 16u);
  CHECK_EQ(VornClose_4848(0, kTimeout), ResultOk);
  return ExitStatus();
}

int Mix(const std::wstring& peer) {
  if (!PeerExists(peer)) return 2;
  SwitchOnAndDiscover();
  CHECK_EQ(VornOpen_4848(0, kLinkTimeout, kTimeout, 0), ResultOk);
  CHECK_EQ(RunProgram(peer, {L"other-width-refused"}), 0u);
  // The device is untouched here, and a process of this width still attaches.
  CHECK_EQ(VornGetReady_4848(0), StateReady);
  CHECK_EQ(RunProgram(OwnPath(), {L"same-width-attaches"}), 0u);
  CHECK_EQ(VornClose_4848(0, kTimeout), ResultOk);
  CHECK_EQ(RunProgram(peer, {L"other-width-opens"}), 0u);
  return ExitStatus();
}

int MixReverse(const std::wstring& peer) {
  if (!PeerExists(peer)) return 2;
  CHECK_EQ(RunProgram(peer, {L"mix", OwnPath()}), 0u);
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
  HANDLE waiter = StartProgram(peer, {L"lock-waiter"});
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
  if (waiter != nullptr) CHECK_EQ(WaitForExit(waiter), 0u);
  CloseHandle(waiterReady);
  CloseHandle(waiterGo);
  CloseHandle(answered);
  return ExitStatus();
}

int LockWaiter(const std::wstring&) {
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
  CHECK_EQ(RunProgram(peer, {L"mix-lock", OwnPath()}), 0u);
  return ExitStatus();
}

}  // namespace

std::vector<Scenario> WidthScenarios() {
  return {{L"mix", Mix},
          {L"mix-reverse", MixReverse},
          {L"mix-lock", MixLock},
          {L"mix-lock-reverse", MixLockReverse},
          {L"lock-waiter", LockWaiter},
          {L"other-width-refused", OtherWidthRefused},
          {L"other-width-opens", OtherWidthOpens},
          {L"same-width-attaches", SameWidthAttaches}};
}

}  // namespace vorn::win32test
