// Open's modes that need no device: the family switch, selection of a found
// device and clearing the assignments.
#include <gtest/gtest.h>

#include <cstring>

#include "link/slot_assignment.h"
#include "test_seam.h"

namespace vorn {
namespace {

class OpenDispatch : public ::testing::Test {
 protected:
  // The tables outlive a single test, so both families are reset before each one. FamilySwitch
  // depends on this, because its first plain open expects the family to be off.
  void SetUp() override {
    testing::SeamReset(FamilyId::Adc4848);
    testing::SeamReset(FamilyId::Osc);
  }
  DeviceTable& table() { return testing::TableOf(FamilyId::Adc4848); }

  // Three found devices with addresses 0x..01, 0x..02, 0x..03 and a slot
  // assignment for every slot.
  void FillFoundAndAssigned() {
    // The address and the device information of an entry carry the same number, index plus one, so
    // a test can tell which entry was moved and that both parts came along.
    for (int i = 0; i < 3; ++i) {
      table().FoundAddress[i].bytes[2] = static_cast<std::uint8_t>(i + 1);
      table().FoundDeviceInfo[i].bytes[8] = static_cast<std::uint8_t>(i + 1);
      table().FoundChannel[i] = -1;
    }
    // Non-zero addresses and a channel of -1 make a cleared slot, whose channel is 0,
    // distinguishable from an untouched one.
    for (int s = 0; s < kSlotCount; ++s) {
      table().slots[s].Address.bytes[5] = 0x77;
      table().slots[s].Channel = -1;
    }
  }
};

TEST_F(OpenDispatch, FamilySwitch) {
  EXPECT_EQ(VornOpen_4848(0, 0, 0, 0), ResultRefused) << "a plain open while the family is off";
  // Mode 0xFF switches the family on and 0xEF switches it off, yet both return ResultRefused. The
  // result alone therefore doesn't show whether the switch happened, and DriverEnabled is checked
  // after each.
  EXPECT_EQ(VornOpen_4848(0, 0, 0, 0xFF), ResultRefused);
  EXPECT_EQ(table().DriverEnabled, 1);
  EXPECT_NE(VornOpen_4848(0, 0, 0, 0), ResultRefused) << "switched on, the plain open proceeds";
  EXPECT_EQ(VornOpen_Osc(0, 0, 0, 0), ResultRefused) << "the other family stays off";
  EXPECT_EQ(VornOpen_4848(0, 0, 0, 0xEF), ResultRefused);
  EXPECT_EQ(table().DriverEnabled, 0);
  EXPECT_EQ(VornOpen_4848(0, 0, 0, 0), ResultRefused);
}

TEST_F(OpenDispatch, AnUnlistedModeClearsTheAssignmentsEvenWhileSwitchedOff) {
  FillFoundAndAssigned();
  EXPECT_EQ(VornOpen_4848(0, 0, 0, 0x20), ResultOk);
  for (int s = 0; s < kSlotCount; ++s) {
    EXPECT_FALSE(SlotHoldsDevice(table(), s)) << s;
    EXPECT_EQ(table().slots[s].Channel, 0);
  }
  EXPECT_EQ(table().FoundAddress[0].bytes[2], 1) << "the found devices stay";
}

TEST_F(OpenDispatch, SelectionMovesAFoundDeviceToSlotZero) {
  FillFoundAndAssigned();
  // The low digit of the mode is the index of the found entry: 0xF2 takes entry 2, whose marker
  // bytes hold 3.
  EXPECT_EQ(VornOpen_4848(0, 0, 0, 0xF2), ResultOk);
  EXPECT_EQ(table().slots[0].Address.bytes[2], 3);
  EXPECT_EQ(table().slots[0].DeviceInfo.bytes[8], 3);
  EXPECT_EQ(table().slots[0].Channel, -1);
  for (int s = 1; s < kSlotCount; ++s) {
    EXPECT_FALSE(SlotHoldsDevice(table(), s)) << s;
    EXPECT_EQ(table().slots[s].Channel, 0) << s;
  }
  EXPECT_EQ(VornOpen_4848(0, 0, 0, 0xF5), ResultOk);
  EXPECT_FALSE(SlotHoldsDevice(table(), 0)) << "found entry 5 is empty";
  EXPECT_EQ(table().AliasNumber, 0) << "selection leaves the alias";
}

TEST_F(OpenDispatch, NumberTenIsAcceptedByEveryModeButTheOpen) {
  EXPECT_EQ(VornOpen_4848(10, 0, 0, 0x20), ResultOk);
  EXPECT_EQ(VornOpen_4848(10, 0, 0, 0xFF), ResultRefused);
  // The family has to be on before the next call, so that ResultBadNumber is seen for number 10 on
  // its own and not mixed up with the refusal of a family that is off.
  EXPECT_EQ(table().DriverEnabled, 1);
  EXPECT_EQ(VornOpen_4848(10, 0, 0, 0), ResultBadNumber);
  EXPECT_EQ(VornOpen_4848(11, 0, 0, 0xFF), ResultBadNumber);
  EXPECT_EQ(VornOpen_4848(-1, 0, 0, 0x20), ResultBadNumber);
}

}  // namespace
}  // namespace vorn
