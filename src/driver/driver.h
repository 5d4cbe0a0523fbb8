// One driver instance per family: the family's description, its shared
// DeviceTable, this process's arrays beside it and one link per slot.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>

#include "driver/device_table.h"
#include "driver/family.h"
#include "driver/slot_link.h"

namespace vorn {

class Driver {
 public:
  explicit Driver(const Family& family);
  ~Driver();
  Driver(const Driver&) = delete;
  Driver& operator=(const Driver&) = delete;

  const Family& family() const { return family_; }

  // The family's shared table, attached on first use; null when the platform
  // cannot provide it (then every operation refuses).
  DeviceTable* table();

  ProcessSlot& local(int slot) { return local_[slot]; }

  // The link of the slot's device in this process, made by `make` on its
  // first use. A link lives as long as the driver.
  using LinkMaker = std::unique_ptr<SlotLink> (*)();
  SlotLink& link(int slot, LinkMaker make);

  // The slot's link when it has been made, else null.
  SlotLink* madeLink(int slot) const { return links_[slot].load(); }

 private:
  void StopOwnedDevices();
  bool WorkersLive() const;

  const Family& family_;
  std::once_flag attachOnce_;
  DeviceTable* table_ = nullptr;
  ProcessSlot local_[kSlotCount];
  std::mutex linkMaking_;
  std::unique_ptr<SlotLink> linkOwners_[kSlotCount];  // under linkMaking_
  std::atomic<SlotLink*> links_[kSlotCount] = {};
};

Driver& DriverFor(FamilyId id);

}  // namespace vorn
