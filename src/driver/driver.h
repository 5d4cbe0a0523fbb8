// One driver instance per family: the family's description, its shared
// DeviceTable, this process's arrays beside it and its link socket.
#pragma once

#include <mutex>

#include "driver/device_table.h"
#include "driver/family.h"
#include "link/bth_socket.h"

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

  // The family's one link to its devices in this process.
  CBthSocket& linkSocket() { return linkSocket_; }

 private:
  void StopOwnedDevices();
  bool WorkersLive() const;

  const Family& family_;
  std::once_flag attachOnce_;
  DeviceTable* table_ = nullptr;
  ProcessSlot local_[kSlotCount];
  CBthSocket linkSocket_;
};

Driver& DriverFor(FamilyId id);

}  // namespace vorn
