#include "driver/driver.h"

#include "driver/worker_wake.h"
#include "platform/kernel.h"

namespace vorn {

static_assert(sizeof(DeviceTable) <= platform::kSharedTableCapacity);

Driver::Driver(const Family& family) : family_(family) {}

namespace {

constexpr int kExitWaitPauses = 250;
constexpr std::uint32_t kExitWaitPauseMs = 20;

}  // namespace

Driver::~Driver() {
  if (table_ == nullptr) return;
  StopOwnedDevices();
  platform::DetachSharedTable(static_cast<int>(family_.id));
}

// A process that ends with devices still open, or with worker threads that
// outlived their Close, stops those threads before the objects they use go
// away, and marks its open devices closed for the other processes.
void Driver::StopOwnedDevices() {
  bool any = false;
  for (int slot = 0; slot < kSlotCount; ++slot) {
    if (local_[slot].OwnsDevice.load() == 0 && local_[slot].LiveWorkers.load() == 0) continue;
    any = true;
    AskWorkersToStop(table_->slots[slot]);
    WakeWorkers(local_[slot], kWakeAll);
    if (local_[slot].OwnsDevice.load() != 0) {
      Store(table_->slots[slot].DeviceOpen, 0);
      Store(table_->slots[slot].Opening, 0);
      Store(table_->slots[slot].OwnerProcess, 0);
    }
  }
  if (!any) return;
  for (int slot = 0; slot < kSlotCount; ++slot) {
    if (SlotLink* link = madeLink(slot)) link->CloseLink();
  }
  for (int pause = 0; pause < kExitWaitPauses && WorkersLive(); ++pause) platform::SleepMs(kExitWaitPauseMs);
}

bool Driver::WorkersLive() const {
  for (const ProcessSlot& slot : local_) {
    if (slot.LiveWorkers.load() != 0) return true;
  }
  return false;
}

SlotLink& Driver::link(int slot, LinkMaker make) {
  if (SlotLink* link = links_[slot].load()) return *link;
  std::lock_guard<std::mutex> hold(linkMaking_);
  if (!linkOwners_[slot]) {
    linkOwners_[slot] = make();
    links_[slot] = linkOwners_[slot].get();
  }
  return *linkOwners_[slot];
}

DeviceTable* Driver::table() {
  std::call_once(attachOnce_, [this] {
    table_ = static_cast<DeviceTable*>(platform::AttachSharedTable(static_cast<int>(family_.id), sizeof(DeviceTable),
                                                                   kTableLayoutVersion, InitialiseDeviceTable));
  });
  return table_;
}

namespace {

// Each constructed on the first use of its own family: a process that uses
// one family never builds the other's links and arrays.
Driver& Driver4848() {
  static Driver driver(kFamily4848);
  return driver;
}

Driver& DriverOsc() {
  static Driver driver(kFamilyOsc);
  return driver;
}

}  // namespace

Driver& DriverFor(FamilyId id) { return id == FamilyId::Osc ? DriverOsc() : Driver4848(); }

}  // namespace vorn
