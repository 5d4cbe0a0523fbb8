/*
 * Puts a slot's state together by hand from the driver's own tables and the platform's named
 * objects, so that operations can be called with no device behind them. SeamReset comes first,
 * then SeamFirstOpen in the owning process, then SeamAttach in a process that joins it, because
 * attaching opens events by the names the first open created. Only the first open writes the
 * slot's marks in the DeviceTable; attaching changes just this process's ProcessSlot.
 */
#include "test_seam.h"

#include <cstring>

#include "driver/named_mapping.h"
#include "driver/slot_use.h"
#include "lifecycle/device_objects.h"
#include "platform/kernel.h"

namespace vorn::testing {

namespace {

ObjectName Name(FamilyId family, ObjectKind kind, int slot) { return NameOf(FamilyOf(family), kind, slot); }

bool MapCommandBuffer(FamilyId family, int slot, ProcessSlot& local) {
  local.CommandMappingHandle =
      platform::CreateNamedMapping(Name(family, ObjectKind::CommandMapping, slot).text, kCommandMappingBytes);
  // On failure the handles made so far stay in `local`; nothing is undone here, and SeamReset is
  // the step that retires them.
  if (local.CommandMappingHandle == nullptr) return false;
  local.CommandView = platform::MapView(local.CommandMappingHandle, platform::Placement::Low4GiB, kCommandViewBytes);
  return local.CommandView.load() != nullptr;
}

}  // namespace

DeviceTable& TableOf(FamilyId family) { return *DriverFor(family).table(); }
ProcessSlot& LocalOf(FamilyId family, int slot) { return DriverFor(family).local(slot); }

void AwaitWorkersEnded(FamilyId family) {
  // 500 looks of 10 ms give each slot about 5 s. Running out is silent, and the caller goes on.
  for (int slot = 0; slot < kSlotCount; ++slot) {
    // Bounded: a worker that outlives this has a fault the test will show.
    for (int i = 0; i < 500 && LocalOf(family, slot).LiveWorkers.load() != 0; ++i) platform::SleepMs(10);
  }
}

void SeamReset(FamilyId family) {
  // This has to come first: a worker still running would use the handles and the table that are
  // cleared below.
  AwaitWorkersEnded(family);
  for (int slot = 0; slot < kSlotCount; ++slot) {
    ProcessSlot& local = LocalOf(family, slot);
    RetireProcessObjects(local);
    local.OpenCount = 0;
    local.OwnsDevice = 0;
  }
  DeviceTable& table = TableOf(family);
  // Wipes every slot of the family, not only those opened by this process.
  std::memset(static_cast<void*>(&table), 0, sizeof table);
  InitialiseDeviceTable(&table);
}

bool SeamFirstOpen(FamilyId family, int slot, bool linkUp) {
  DeviceTable& table = TableOf(family);
  ProcessSlot& local = LocalOf(family, slot);
  local.OwnsDevice = 1;
  // Both locks start signalled, which means free: the first wait obtains them, and SignalEvent
  // gives them back.
  local.CommandLock = platform::CreateNamedEvent(Name(family, ObjectKind::CommandLock, slot).text, true);
  local.DataLock = platform::CreateNamedEvent(Name(family, ObjectKind::DataLock, slot).text, true);
  local.ThreadSignal = platform::CreateNamedEvent(Name(family, ObjectKind::ThreadSignal, slot).text, false);
  if (local.CommandLock == nullptr || local.DataLock == nullptr || local.ThreadSignal == nullptr) return false;
  if (!MapCommandBuffer(family, slot, local)) return false;
  // The marks follow the objects, so the table does not show the slot as open when an event or the
  // mapping could not be made.
  Store(table.slots[slot].CommandMappingMark, 1);
  Store(table.slots[slot].CommandChannelMark, 1);
  Store(table.slots[slot].DeviceOpen, 1);
  Store(table.slots[slot].LinkUp, linkUp ? 1 : 0);
  local.OpenCount = 1;
  return true;
}

bool SeamAttach(FamilyId family, int slot) {
  ProcessSlot& local = LocalOf(family, slot);
  local.CommandLock = platform::OpenNamedEvent(Name(family, ObjectKind::CommandLock, slot).text);
  local.DataLock = platform::OpenNamedEvent(Name(family, ObjectKind::DataLock, slot).text);
  local.ThreadSignal = platform::OpenNamedEvent(Name(family, ObjectKind::ThreadSignal, slot).text);
  if (local.CommandLock == nullptr || local.DataLock == nullptr || local.ThreadSignal == nullptr) return false;
  if (!MapCommandBuffer(family, slot, local)) return false;
  local.OpenCount = 1;
  return true;
}

}  // namespace vorn::testing
