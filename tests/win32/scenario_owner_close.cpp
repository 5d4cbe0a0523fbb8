// The owner closes while a second process is attached:
//   owner-close    a new first open finds the device's lock taken until the
//                  attached process has closed too
//   stay-attached  (the second process) attach until told to close
#include "acquisition_client.h"

namespace vorn::win32test {
namespace {

constexpr const wchar_t* kStayAttached = L"VornWin32TestStayAttached";
constexpr const wchar_t* kStayMayClose = L"VornWin32TestStayMayClose";
// The command time-out of the reopens: the taken lock is waited for this long.
constexpr std::int32_t kReopenTimeout = 200;

// The owner's Close takes the device's lock and does not give it back; the
// attached process's handle keeps that event alive, taken, so a new first
// open waits for it in vain until the last handle has gone.
int OwnerClose(const std::wstring&) {
  HANDLE attached = CreateEventW(nullptr, FALSE, FALSE, kStayAttached);
  HANDLE mayClose = CreateEventW(nullptr, FALSE, FALSE, kStayMayClose);
  CHECK(attached != nullptr && mayClose != nullptr);
  SwitchOnAndOpen(kReopenTimeout);
  HANDLE child = StartProgram(OwnPath(), {L"stay-attached"});
  CHECK(child != nullptr);
  CHECK_EQ(WaitForSingleObject(attached, kPatienceMs), WAIT_OBJECT_0);
  CHECK_EQ(VornClose_4848(0, kTimeout), ResultOk);
  CHECK_EQ(VornGetReady_4848(0), StateClosed);
  CHECK_EQ(VornOpen_4848(0, kLinkTimeout, kReopenTimeout, 0), ResultLinkLockTimeout);
  CHECK_EQ(VornGetReady_4848(0), StateClosed);
  SetEvent(mayClose);
  CHECK_EQ(WaitForExit(child), 0u);
  CHECK_EQ(VornOpen_4848(0, kLinkTimeout, kReopenTimeout, 0), ResultOk);
  CHECK_EQ(VornClose_4848(0, kTimeout), ResultOk);
  CloseHandle(attached);
  CloseHandle(mayClose);
  return ExitStatus();
}

void StayUntilTold() {}

int StayAttached(const std::wstring&) { return AttachUntilTold(kStayAttached, kStayMayClose, StayUntilTold); }

}  // namespace

std::vector<Scenario> OwnerCloseScenarios() { return {{L"owner-close", OwnerClose}, {L"stay-attached", StayAttached}}; }

}  // namespace vorn::win32test
