/*
 * Supplies a fresh table's non-zero defaults, handles the stop and running flags of a slot's
 * workers, and builds kernel object names. Both worker functions walk kWorkerFlags, so they cover
 * the same four threads in the same order.
 */
#include "driver/device_table.h"

#include <cstring>

namespace vorn {

void InitialiseDeviceTable(void* block) {
  auto* table = static_cast<DeviceTable*>(block);
  // Every other item keeps the zero the block arrived with.
  table->CommandTimeout = kInitialCommandTimeout;
  table->LinkTimeout = kInitialLinkTimeout;
}

// Returns without waiting: StopOwnedDevices, for one, then wakes the workers and polls until they
// have ended.
void AskWorkersToStop(SlotState& slot) {
  for (WorkerFlags SlotState::*flags : kWorkerFlags) Store((slot.*flags).Stop, 1);
}

// The flags are loaded one after another, so the answer is not a snapshot of all four.
bool AnyWorkerRunning(SlotState& slot) {
  for (WorkerFlags SlotState::*flags : kWorkerFlags) {
    if (Load((slot.*flags).Running) != 0) return true;
  }
  return false;
}

namespace {

const wchar_t* PartOf(ObjectKind kind) {
  switch (kind) {
    case ObjectKind::CommandLock: return L"EventCommand";
    case ObjectKind::DataLock: return L"EventData";
    case ObjectKind::ThreadSignal: return L"EventThread";
    case ObjectKind::CommandMapping: return L"_Command";
    case ObjectKind::AdcMapping: return L"_BufADC";
    case ObjectKind::DacMapping: return L"_BufDAC";
    case ObjectKind::OpenLock: return L"EventOpen";
    case ObjectKind::RequestPosted: return L"EventRequest";
    case ObjectKind::ReceiveWake: return L"EventReceive";
    case ObjectKind::OutputWake: return L"EventOutput";
    case ObjectKind::SupervisorWake: return L"EventSupervisor";
    case ObjectKind::OpenMarkX86: return L"EventX86Open";
    case ObjectKind::OpenMarkX64: return L"EventX64Open";
    case ObjectKind::OpenLockHolder: return L"_OpenHolder";
    case ObjectKind::JournalMapping: return L"_Journal";
  }
  return L"";
}

wchar_t* Append(wchar_t* out, const wchar_t* text) {
  while (*text != 0) *out++ = *text++;
  // Points at the next free character, still unterminated, so that calls can be chained.
  return out;
}

}  // namespace

ObjectName NameOf(const Family& family, ObjectKind kind, int slot) {
  ObjectName name{};
  // With prefix "Vorn4848", DataLock and slot 3: 8 + 9 characters, then the digit, giving
  // "Vorn4848EventData3".
  wchar_t* end = Append(Append(name.text, family.objectPrefix), PartOf(kind));
  // Slots are 0..9: always exactly one digit, never an empty suffix.
  *end++ = static_cast<wchar_t>(L'0' + (slot % 10));
  *end = 0;
  return name;
}

}  // namespace vorn
