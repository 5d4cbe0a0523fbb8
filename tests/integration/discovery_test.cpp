// Discovery, selection and pairing through Open's modes, against real
// vorn-devsim processes on the simulated radio.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstring>
#include <filesystem>
#include <string>

#include "both_families_test.h"
#include "child_process.h"
#include "link/slot_assignment.h"
#include "sim_radio.h"
#include "test_seam.h"

namespace vorn {
namespace {

using testing::DevsimDevice;
using testing::DevsimProcess;
using testing::SpawnChild;
using testing::WaitChild;

// Runs the Open export in its different modes against simulated devices and checks the slot table
// it leaves. A discovery fills the slots, so it has to come before a selection or a plain open.
// The tests read the tables directly through the fixture and plant stale addresses there to see
// them cleared. The pairing tests do their opening in a child process, which gets its passkey
// through the environment and reports back through its exit code.
constexpr std::int32_t kDiscover = 1;
constexpr std::int32_t kSwitchOn = 0xFF;

// The device address is little-endian in bytes 2 to 9 of the socket address, so the loop starts at
// byte 9 and shifts down to byte 2. Bytes 3, 0, 0, 0, 0, 0, 0, 0 give 3.
std::uint64_t SlotDeviceAddress(const DeviceTable& table, int slot) {
  std::uint64_t address = 0;
  for (int i = 7; i >= 0; --i) address = (address << 8) | table.slots[slot].Address.bytes[2 + i];
  return address;
}

class Discovery : public testing::BothFamiliesTest {};

TEST_F(Discovery, AssignsTheFamilysDevicesToSlotsInAddressOrder) {
  // Given out of order, and interleaved with devices of the other family.
  DevsimProcess adc({DevsimDevice("4848", "000000000005"), DevsimDevice("4848", "000000000001"),
                     DevsimDevice("4848", "000000000003")});
  DevsimProcess osc({DevsimDevice("osc", "000000000002"), DevsimDevice("osc", "000000000004")});
  ASSERT_TRUE(adc.running() && osc.running());

  ASSERT_EQ(VornOpen_4848(0, 0, 0, kDiscover), ResultOk);
  const std::uint64_t expected[] = {1, 3, 5};
  for (int slot = 0; slot < 3; ++slot) {
    EXPECT_EQ(SlotDeviceAddress(table4848(), slot), expected[slot]) << slot;
    EXPECT_EQ(table4848().slots[slot].Channel, -1) << slot;
    EXPECT_EQ(table4848().FoundChannel[slot], -1) << slot;
  }
  for (int slot = 3; slot < kSlotCount; ++slot) EXPECT_FALSE(SlotHoldsDevice(table4848(), slot)) << slot;

  // The socket address of a slot: Bluetooth, the device, Serial Port, any port.
  const std::uint8_t expectedAddress[30] = {32,   0,    3,    0,    0,    0,    0,    0,    0,    0,
                                            0x01, 0x11, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x80, 0x00,
                                            0x00, 0x80, 0x5F, 0x9B, 0x34, 0xFB, 0xFF, 0xFF, 0xFF, 0xFF};
  // Slot 1 holds device 3, hence the 3 in byte 2. Comparing all 30 bytes also pins the service and
  // the port, which SlotDeviceAddress does not look at.
  EXPECT_EQ(0, std::memcmp(table4848().slots[1].Address.bytes, expectedAddress, 30));

  ASSERT_EQ(VornOpen_Osc(0, 0, 0, kDiscover), ResultOk);
  EXPECT_EQ(SlotDeviceAddress(tableOsc(), 0), 2u);
  EXPECT_EQ(SlotDeviceAddress(tableOsc(), 1), 4u);
  EXPECT_FALSE(SlotHoldsDevice(tableOsc(), 2));

  // ResultRefused is the answer expected of this mode even when all is well; pair_and_open goes on
  // only if it gets it.
  EXPECT_EQ(VornOpen_4848(0, 0, 0, kSwitchOn), ResultRefused);
  EXPECT_EQ(VornOpen_4848(3, 0, 0, 0), ResultNotOpen) << "slot 3 holds no device";
  // Selects from the devices already found: of 1, 3 and 5, 0xF2 takes the one at index 2. Slot 0
  // changes from 1 to 5 and the other slots are emptied.
  EXPECT_EQ(VornOpen_4848(0, 0, 0, 0xF2), ResultOk);
  EXPECT_EQ(SlotDeviceAddress(table4848(), 0), 5u) << "the third device found";
  EXPECT_FALSE(SlotHoldsDevice(table4848(), 1));
}

TEST_F(Discovery, TheOtherFamilysDevicesAloneAreNoDevice) {
  DevsimProcess osc({DevsimDevice("osc", "000000000002"), DevsimDevice("osc", "000000000004")});
  ASSERT_TRUE(osc.running());
  // A stale address, 0x10000 as SlotDeviceAddress reads it, which must be gone even though the
  // search finds no device of this family.
  table4848().slots[6].Address.bytes[4] = 1;
  EXPECT_EQ(VornOpen_4848(0, 0, 0, kDiscover), ResultNoDevice);
  for (int slot = 0; slot < kSlotCount; ++slot) EXPECT_FALSE(SlotHoldsDevice(table4848(), slot)) << slot;
}

TEST_F(Discovery, TheAliasIsTheNumberOfTheLastDiscovery) {
  DevsimProcess adc({DevsimDevice("4848", "000000000001")});
  ASSERT_TRUE(adc.running());
  ASSERT_EQ(VornOpen_4848(4, 0, 0, kDiscover), ResultOk);
  EXPECT_EQ(table4848().AliasNumber, 4);
  // Repeating the number 4 stores 0, while the different number 10 below is stored as given.
  ASSERT_EQ(VornOpen_4848(4, 0, 0, kDiscover), ResultOk);
  EXPECT_EQ(table4848().AliasNumber, 0) << "the alias reads as 0";
  ASSERT_EQ(VornOpen_4848(10, 0, 0, kDiscover), ResultOk);
  EXPECT_EQ(table4848().AliasNumber, 10);
}

TEST_F(Discovery, AnEmptyRadioFindsNothingAndAMissingOneIsNoRadio) {
  table4848().slots[2].Address.bytes[4] = 1;
  // With no device process at all the result is ResultSearchFailed, unlike the ResultNoDevice
  // given when only the other family answers.
  EXPECT_EQ(VornOpen_4848(3, 0, 0, kDiscover), ResultSearchFailed);
  EXPECT_FALSE(SlotHoldsDevice(table4848(), 2)) << "the tables were cleared before the search";
  EXPECT_EQ(table4848().AliasNumber, 3);

  std::filesystem::remove_all(testing::RadioDirectory());
  // Without a radio the call ends before it touches the table: the alias stays 3 although 0 is
  // passed here.
  EXPECT_EQ(VornOpen_4848(0, 0, 0, kDiscover), ResultNoRadio);
  EXPECT_EQ(VornOpen_4848(0, 0, 0, kSwitchOn), ResultRefused);
  EXPECT_EQ(VornOpen_4848(0, 0, 0, 0), ResultNoRadio);
  EXPECT_EQ(table4848().AliasNumber, 3) << "nothing changed";
}

// Pairing: the plain open pairs the slot's device with the passkey setting,
// and the device takes the connection or refuses it.
constexpr int kRefusedByDevice = 13;

// Exit codes tell the parent which step failed: 100 switching on or discovery, 101 an unexpected
// link status, 102 another open result, 103 the close. A refusal by the device is 13 and only
// counts with status 10013 | 0x40, which is 10077.
VORN_CHILD_ROUTINE(pair_and_open) {
  if (VornOpen_4848(0, 0, 0, kSwitchOn) != ResultRefused || VornOpen_4848(0, 0, 0, kDiscover) != ResultOk) return 100;
  const std::uint32_t opened = VornOpen_4848(0, 10000, 500, 0);
  if (opened == ResultConnectFailed) {
    const std::int32_t status = testing::TableOf(FamilyId::Adc4848).slots[0].LinkStatus;
    return status == (10013 | 0x40) ? kRefusedByDevice : 101;
  }
  if (opened != ResultOk) return 102;
  return VornClose_4848(0, 500) == ResultOk ? 0 : 103;
}

// The variable must be set before the spawn for the child to inherit it, and is removed afterwards
// so that the next call starts without it. A null passkey sets nothing, which leaves the driver
// its default.
int PairWithSetting(const char* passkey) {
  if (passkey != nullptr) setenv("VORN_PASSKEY", passkey, 1);
  const int result = WaitChild(SpawnChild("pair_and_open"));
  unsetenv("VORN_PASSKEY");
  return result;
}

TEST_F(Discovery, TheDeviceTakesOnlyItsOwnPasskey) {
  DevsimProcess adc({DevsimDevice("4848", "000000000001", "passkey=2468")});
  ASSERT_TRUE(adc.running());
  EXPECT_EQ(PairWithSetting(nullptr), kRefusedByDevice) << "the default passkey is refused";
  EXPECT_EQ(PairWithSetting("2468"), 0);
}

TEST_F(Discovery, AnIllFormedPasskeySettingLeavesTheDefault) {
  DevsimProcess adc({DevsimDevice("4848", "000000000001")});
  ASSERT_TRUE(adc.running());
  // Too short, too long, a letter, a trailing space: the device was given no passkey of its own,
  // so exit code 0 shows that the default was used.
  for (const char* setting : {"", "246", "24680", "24a8", "2468 "}) {
    EXPECT_EQ(PairWithSetting(setting), 0) << '"' << setting << '"';
  }
}

}  // namespace
}  // namespace vorn
