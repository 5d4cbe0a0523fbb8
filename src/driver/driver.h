// One driver instance per family: the family's description, its shared
// DeviceTable and this process's arrays beside it.
#pragma once

#include <mutex>

#include "driver/device_table.h"
#include "driver/family.h"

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

 private:
  const Family& family_;
  std::once_flag attachOnce_;
  DeviceTable* table_ = nullptr;
  ProcessSlot local_[kSlotCount];
};

Driver& DriverFor(FamilyId id);

}  // namespace vorn
