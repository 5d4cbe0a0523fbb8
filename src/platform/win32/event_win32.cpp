// kernel.h's named events on the Win32 API; handles are the OS's own,
// passed through the opaque type.

#include <windows.h>

#include "platform/kernel.h"
#include "platform/win32/object_names_win32.h"

namespace vorn::platform {
namespace {

Event* AsEvent(HANDLE handle) { return static_cast<Event*>(handle); }
HANDLE AsHandle(Event* event) { return static_cast<HANDLE>(event); }

}  // namespace

Event* CreateNamedEvent(const wchar_t* name, bool initiallySignalled) {
  win32::ObjectName fullName;
  if (!win32::MakeObjectName(name, fullName)) return nullptr;
  // Auto-reset; an existing event of the name is opened with its state.
  return AsEvent(CreateEventW(nullptr, FALSE, initiallySignalled ? TRUE : FALSE, fullName.text));
}

Event* OpenNamedEvent(const wchar_t* name) {
  win32::ObjectName fullName;
  if (!win32::MakeObjectName(name, fullName)) return nullptr;
  return AsEvent(OpenEventW(SYNCHRONIZE | EVENT_MODIFY_STATE, FALSE, fullName.text));
}

WaitResult WaitEvent(Event* event, std::uint32_t timeoutMs) {
  static_assert(kWaitForever == INFINITE);
  // Only a time-out is a failure to the callers; every other answer (signalled,
  // abandoned, failed) lets them go on.
  return WaitForSingleObject(AsHandle(event), timeoutMs) == WAIT_TIMEOUT ? WaitResult::TimedOut : WaitResult::Obtained;
}

WaitResult DozeOnEvent(Event* event, std::uint32_t timeoutMs) { return WaitEvent(event, timeoutMs); }

void NapOnEvent(Event* /*event: see kernel.h*/, std::uint32_t timeoutMs) { Sleep(timeoutMs); }

void SignalEvent(Event* event) { SetEvent(AsHandle(event)); }

void CloseEvent(Event* event) {
  if (event != nullptr) CloseHandle(AsHandle(event));
}

}  // namespace vorn::platform
