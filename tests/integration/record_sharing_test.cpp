// The shared table and the records across real processes: a PutData in one
// process is seen by GetData in another, a slot open elsewhere but not here
// answers NotOpen, and the table starts afresh once every process is gone.
#include <gtest/gtest.h>

#include <string>

#include "child_process.h"
#include "link/slot_assignment.h"
#include "platform/kernel.h"
#include "test_seam.h"

namespace vorn {
namespace {

using testing::SpawnChild;
using testing::WaitChild;

constexpr int kSlot = 2;

VORN_CHILD_ROUTINE(attach_and_expect_rate) {
  if (!testing::SeamAttach(FamilyId::Adc4848, kSlot)) return 10;
  DeviceData record{};
  if (VornGetData_4848(kSlot, 1000, &record) != ResultOk) return 11;
  return record.adcRateCode == std::stoul(args.at(0)) ? 0 : 12;
}

VORN_CHILD_ROUTINE(attach_and_put_rate) {
  if (!testing::SeamAttach(FamilyId::Adc4848, kSlot)) return 10;
  DeviceData record{};
  if (VornGetData_4848(kSlot, 1000, &record) != ResultOk) return 11;
  record.adcRateCode = std::stoul(args.at(0));
  return VornPutData_4848(kSlot, 1000, &record) == ResultOk ? 0 : 12;
}

VORN_CHILD_ROUTINE(get_without_attaching) {
  DeviceData record{};
  record.adcRateCode = 4242;
  const std::uint32_t result = VornGetData_4848(kSlot, 100, &record);
  return result == ResultNotOpen && record.adcRateCode == 4242 ? 0 : 13;
}

TEST(RecordSharing, PutDataInOneProcessIsSeenByGetDataInAnother) {
  ASSERT_TRUE(testing::SeamFirstOpen(FamilyId::Adc4848, kSlot));
  DeviceData record{};
  record.adcRateCode = 19200;
  ASSERT_EQ(VornPutData_4848(kSlot, 1000, &record), ResultOk);
  EXPECT_EQ(WaitChild(SpawnChild("attach_and_expect_rate", {"19200"})), 0);
  EXPECT_EQ(WaitChild(SpawnChild("attach_and_put_rate", {"777"})), 0);
  ASSERT_EQ(VornGetData_4848(kSlot, 1000, &record), ResultOk);
  EXPECT_EQ(record.adcRateCode, 777u);
  EXPECT_EQ(WaitChild(SpawnChild("get_without_attaching")), 0) << "open in another process only";
}

// The table's lifetime: one process switches the family on and changes the
// command time-out, an overlapping one sees both, and once both are gone a
// new process finds the initial values. The test process itself never
// touches the table, so it does not keep it alive.
constexpr const wchar_t* kReadyEvent = L"TableLifetimeReady";
constexpr const wchar_t* kReleaseEvent = L"TableLifetimeRelease";

VORN_CHILD_ROUTINE(switch_on_and_hold) {
  if (VornOpen_4848(0, 0, 0, 0xFF) != ResultRefused) return 20;
  DeviceTable& table = testing::TableOf(FamilyId::Adc4848);
  Store(table.CommandTimeout, 555);
  Store(table.AliasNumber, 4);
  table.slots[1].Address.bytes[3] = 9;
  platform::Event* ready = platform::OpenNamedEvent(kReadyEvent);
  platform::Event* release = platform::OpenNamedEvent(kReleaseEvent);
  int result = 21;
  if (ready != nullptr && release != nullptr) {
    // Tell the parent the table is set up, then hold it until released.
    platform::SignalEvent(ready);
    result = platform::WaitEvent(release, 60000) == platform::WaitResult::Obtained ? 0 : 22;
  }
  if (ready != nullptr) platform::CloseEvent(ready);
  if (release != nullptr) platform::CloseEvent(release);
  return result;
}

VORN_CHILD_ROUTINE(expect_switched_on) {
  DeviceTable& table = testing::TableOf(FamilyId::Adc4848);
  if (Load(table.DriverEnabled) != 1 || Load(table.CommandTimeout) != 555) return 30;
  if (Load(table.AliasNumber) != 4 || !SlotHoldsDevice(table, 1)) return 31;
  if (VornOpen_4848(0, 0, 0, 0) == ResultRefused) return 32;
  return VornOpen_Osc(0, 0, 0, 0) == ResultRefused ? 0 : 33;  // the other family stays off
}

VORN_CHILD_ROUTINE(expect_fresh_table) {
  DeviceTable& table = testing::TableOf(FamilyId::Adc4848);
  if (Load(table.CommandTimeout) != 1000 || Load(table.LinkTimeout) != 30000) return 40;
  if (Load(table.DriverEnabled) != 0 || Load(table.AliasNumber) != 0) return 41;
  for (int slot = 0; slot < kSlotCount; ++slot) {
    if (SlotHoldsDevice(table, slot)) return 42;
  }
  return VornOpen_4848(0, 0, 0, 0) == ResultRefused ? 0 : 43;
}

TEST(TableLifetime, SharedWhileAnyProcessHoldsItFreshAfterTheLast) {
  platform::Event* ready = platform::CreateNamedEvent(kReadyEvent, false);
  platform::Event* release = platform::CreateNamedEvent(kReleaseEvent, false);
  ASSERT_NE(ready, nullptr);
  ASSERT_NE(release, nullptr);
  const int holder = SpawnChild("switch_on_and_hold");
  ASSERT_GT(holder, 0);
  ASSERT_EQ(platform::WaitEvent(ready, 60000), platform::WaitResult::Obtained);
  EXPECT_EQ(WaitChild(SpawnChild("expect_switched_on")), 0);
  platform::SignalEvent(release);
  EXPECT_EQ(WaitChild(holder), 0);
  EXPECT_EQ(WaitChild(SpawnChild("expect_fresh_table")), 0);
  platform::CloseEvent(ready);
  platform::CloseEvent(release);
}

}  // namespace
}  // namespace vorn
