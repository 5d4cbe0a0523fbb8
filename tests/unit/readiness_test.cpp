// GetReady and GetReadyExt read the readiness state from the shared table.
#include <gtest/gtest.h>

#include "test_seam.h"

namespace vorn {
namespace {

// Sets the readiness flags directly in a family's device table, then checks the state the exported
// calls derive from them. Each test resets its table first, and Apply then fills the same slot
// whose number is passed to the call. The plain and the extended call run through one list of
// cases, so both must derive the same state.
struct ReadinessCase {
  int opening, deviceOpen, linkUp, receiveReady, outputReady, sendFailed;
  std::uint32_t state;
};

// The earliest condition that applies decides: not open, then opening, link, receive, output and
// send. The last two rows combine faults: an open device with link, receive and output down and a
// failed send reports StateLinkDown, and with opening also set StateStarting.
constexpr ReadinessCase kCases[] = {
    {0, 0, 1, 1, 1, 1, StateClosed},          {1, 0, 1, 1, 1, 0, StateCreating},
    {1, 1, 1, 1, 1, 0, StateStarting},        {0, 1, 0, 1, 1, 0, StateLinkDown},
    {0, 1, 1, 0, 1, 0, StateReceiveNotReady}, {0, 1, 1, 1, 0, 0, StateOutputNotReady},
    {0, 1, 1, 1, 1, 1, StateSendFailed},      {0, 1, 1, 1, 1, 0, StateReady},
    {0, 1, 0, 0, 0, 1, StateLinkDown},        {1, 1, 0, 0, 0, 1, StateStarting},
};

void Apply(DeviceTable& table, int s, const ReadinessCase& c) {
  table.slots[s].Opening = c.opening;
  table.slots[s].DeviceOpen = c.deviceOpen;
  table.slots[s].LinkUp = c.linkUp;
  table.slots[s].Receive.Ready = c.receiveReady;
  table.slots[s].Output.Ready = c.outputReady;
  table.slots[s].SendFailed = c.sendFailed;
}

TEST(Readiness, StatesFollowTheSharedFlagsInOrder) {
  testing::SeamReset(FamilyId::Adc4848);
  DeviceTable& table = testing::TableOf(FamilyId::Adc4848);
  for (const ReadinessCase& c : kCases) {
    Apply(table, 6, c);
    EXPECT_EQ(VornGetReady_4848(6), c.state) << "opening " << c.opening << " open " << c.deviceOpen << " link "
                                             << c.linkUp << " rx " << c.receiveReady << " tx " << c.outputReady;
  }
}

TEST(Readiness, GetReadyExtWritesTheChannelUnlessClosed) {
  testing::SeamReset(FamilyId::Osc);
  DeviceTable& table = testing::TableOf(FamilyId::Osc);
  // Apply never touches Channel, so -1 holds for every case and stands apart from the caller's
  // initial 55.
  table.slots[2].Channel = -1;
  for (const ReadinessCase& c : kCases) {
    Apply(table, 2, c);
    std::int32_t channel = 55;
    EXPECT_EQ(VornGetReadyExt_Osc(2, 0, &channel), c.state);
    EXPECT_EQ(channel, c.state == StateClosed ? 55 : -1) << "state " << c.state;
  }
  std::int32_t channel = 55;
  EXPECT_EQ(VornGetReadyExt_Osc(11, 0, &channel), ResultBadNumber);
  EXPECT_EQ(channel, 55);
}

// Each device has its own link: a failed send on one leaves the others ready.
TEST(Readiness, ASendFailedIsTheDevicesOwn) {
  testing::SeamReset(FamilyId::Adc4848);
  DeviceTable& table = testing::TableOf(FamilyId::Adc4848);
  Apply(table, 4, {0, 1, 1, 1, 1, 1, StateSendFailed});
  Apply(table, 5, {0, 1, 1, 1, 1, 0, StateReady});
  EXPECT_EQ(VornGetReady_4848(4), StateSendFailed);
  EXPECT_EQ(VornGetReady_4848(5), StateReady);
}

TEST(Readiness, FamiliesHaveTheirOwnTables) {
  testing::SeamReset(FamilyId::Adc4848);
  testing::SeamReset(FamilyId::Osc);
  // Only DeviceOpen is set after the resets, so this family stops at the link check while the
  // other still reads closed.
  testing::TableOf(FamilyId::Adc4848).slots[0].DeviceOpen = 1;
  EXPECT_EQ(VornGetReady_4848(0), StateLinkDown);
  EXPECT_EQ(VornGetReady_Osc(0), StateClosed);
}

}  // namespace
}  // namespace vorn
