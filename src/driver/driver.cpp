#include "driver/driver.h"

#include "platform/kernel.h"

namespace vorn {

static_assert(sizeof(DeviceTable) <= platform::kSharedTableCapacity);

Driver::Driver(const Family& family) : family_(family) {}

Driver::~Driver() {
  if (table_ != nullptr) platform::DetachSharedTable(static_cast<int>(family_.id));
}

DeviceTable* Driver::table() {
  std::call_once(attachOnce_, [this] {
    table_ = static_cast<DeviceTable*>(platform::AttachSharedTable(
        static_cast<int>(family_.id), sizeof(DeviceTable), kTableLayoutVersion, InitialiseDeviceTable));
  });
  return table_;
}

Driver& DriverFor(FamilyId id) {
  // Constructed on first use, so nothing runs at load but these two objects.
  static Driver driver4848(kFamily4848);
  static Driver driverOsc(kFamilyOsc);
  return id == FamilyId::Osc ? driverOsc : driver4848;
}

}  // namespace vorn
