// The life of an opened device against vorn-devsim: several opens in one
// process, a second process attached while the owner closes, the failures of
// a first open with their codes, the readiness states, a Close that ends
// every thread although the device fell silent mid-stream, and the open mark
// that keeps a library of the other width off an open slot.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <set>
#include <thread>
#include <vector>

#include "family_exports.h"
#include "child_process.h"
#include "platform/kernel.h"
#include "sim_radio.h"
#include "test_seam.h"

namespace vorn {
namespace {

using testing::DevsimProcess;
using testing::SpawnChild;
using testing::WaitChild;

constexpr std::int32_t kTimeout = 1000;
const std::vector<std::string> kOneDevice = {"family=4848,address=000000000001"};

// The 10000 is the link timeout in milliseconds, kTimeout the limit for the call itself.
std::uint32_t OpenSlot0() { return VornOpen_4848(0, 10000, kTimeout, 0); }

// Reads the four Running flags once, without waiting, so a test that calls it right after Close or
// a failed open demands that the threads had ended before that call returned.
bool AllThreadsEnded(const DeviceTable& table, int slot) {
  return table.slots[slot].Control.Running == 0 && table.slots[slot].Receive.Running == 0 &&
         table.slots[slot].Output.Running == 0 && table.slots[slot].Supervisor.Running == 0;
}

// There is no TearDown: a test that opens the slot has to close it itself, once per successful
// open.
class Lifecycle : public ::testing::Test {
 protected:
  void SetUp() override { testing::SeamReset(FamilyId::Adc4848); }
  DeviceTable& table() { return testing::TableOf(FamilyId::Adc4848); }
  ProcessSlot& local() { return testing::LocalOf(FamilyId::Adc4848, 0); }
};

TEST_F(Lifecycle, OpensOfOneProcessAreCountedAndTheLastCloseStopsTheDevice) {
  DevsimProcess sim(kOneDevice);
  ASSERT_TRUE(sim.running());
  ASSERT_TRUE(testing::SwitchOn(testing::Exports4848()));
  ASSERT_EQ(OpenSlot0(), ResultOk);
  EXPECT_EQ(VornGetReady_4848(0), StateReady);
  ASSERT_EQ(OpenSlot0(), ResultOk) << "a second open of an open device";
  EXPECT_EQ(local().OpenCount.load(), 2);
  EXPECT_EQ(VornClose_4848(0, kTimeout), ResultOk);
  EXPECT_EQ(table().slots[0].DeviceOpen, 1) << "the other open keeps the device";
  EXPECT_NE(VornGetReady_4848(0), StateClosed);
  EXPECT_EQ(VornClose_4848(0, kTimeout), ResultOk);
  EXPECT_EQ(VornGetReady_4848(0), StateClosed);
  EXPECT_TRUE(AllThreadsEnded(table(), 0));
  EXPECT_EQ(VornClose_4848(0, kTimeout), ResultOk) << "Close once more only resets the link counts";
  DeviceData record{};
  EXPECT_EQ(VornGetData_4848(0, kTimeout, &record), ResultNotOpen);
}

// The attached process: opens, reports, waits for the owner to close, then
// finds its operations refused until it closes too.
constexpr const wchar_t* kAttached = L"LifecycleAttached";
constexpr const wchar_t* kOwnerClosed = L"LifecycleOwnerClosed";

// The exit code names the step that failed, from 20 for a missing event to 25 for Close, and 0
// means all went as expected. After a failed open or request the later waits and requests are
// skipped, but Close still runs, and its failure replaces an earlier code.
VORN_CHILD_ROUTINE(attach_outlive_owner) {
  platform::Event* attached = platform::OpenNamedEvent(kAttached);
  platform::Event* ownerClosed = platform::OpenNamedEvent(kOwnerClosed);
  if (attached == nullptr || ownerClosed == nullptr) return 20;
  int result = 0;
  DeviceData record{};
  if (OpenSlot0() != ResultOk || VornGetData_4848(0, kTimeout, &record) != ResultOk) result = 21;
  // Signalled even when the open failed, so the owner goes on to read the exit code instead of
  // waiting out its 30 s.
  platform::SignalEvent(attached);
  if (result == 0 && platform::WaitEvent(ownerClosed, 30000) != platform::WaitResult::Obtained) result = 22;
  if (result == 0 && VornGetData_4848(0, kTimeout, &record) != ResultNotOpen) result = 23;
  if (result == 0 && VornGetInfo_4848(0, kTimeout, &record) != ResultNotOpen) result = 24;
  if (VornClose_4848(0, kTimeout) != ResultOk) result = 25;
  platform::CloseEvent(attached);
  platform::CloseEvent(ownerClosed);
  return result;
}

TEST_F(Lifecycle, AnAttachedProcessOutlivesTheOwnersCloseWithItsOperationsRefused) {
  DevsimProcess sim(kOneDevice);
  ASSERT_TRUE(sim.running());
  // Both events must exist before the child starts, because it only opens them by name and gives
  // up with 20 if one is not there.
  platform::Event* attached = platform::CreateNamedEvent(kAttached, false);
  platform::Event* ownerClosed = platform::CreateNamedEvent(kOwnerClosed, false);
  ASSERT_TRUE(testing::SwitchOn(testing::Exports4848()));
  ASSERT_EQ(OpenSlot0(), ResultOk);
  const int child = SpawnChild("attach_outlive_owner");
  ASSERT_EQ(platform::WaitEvent(attached, 30000), platform::WaitResult::Obtained);
  // The owner's close has returned before the child is told of it, so the child's next requests
  // are certain to come after it.
  EXPECT_EQ(VornClose_4848(0, kTimeout), ResultOk);
  platform::SignalEvent(ownerClosed);
  EXPECT_EQ(WaitChild(child), 0);
  platform::CloseEvent(attached);
  platform::CloseEvent(ownerClosed);
}

TEST_F(Lifecycle, FirstOpenFailuresAnswerTheirCodesAndLeaveTheSlotClosed) {
  // A device file whose port has no listener: the device is out of range.
  testing::WriteDeviceFile(0x0A, 0x882000, 1);
  ASSERT_TRUE(testing::SwitchOn(testing::Exports4848()));
  EXPECT_EQ(OpenSlot0(), ResultConnectFailed);
  // 10061 is 0x274D, which already contains bit 0x40, so the expected value is 10061 itself.
  EXPECT_EQ(table().slots[0].LinkStatus, 10061 | 0x40);
  EXPECT_EQ(local().OpenCount.load(), 0);
  EXPECT_EQ(VornGetReady_4848(0), StateClosed);

  // Written straight into the table, one value too high and then one too low; the count below
  // shows that neither refusal left an open behind.
  table().slots[0].Channel = 31;
  EXPECT_EQ(OpenSlot0(), ResultBadChannel);
  table().slots[0].Channel = -2;
  EXPECT_EQ(OpenSlot0(), ResultBadChannel);
  EXPECT_EQ(local().OpenCount.load(), 0);
}

// The library of the other width is played by the test: it holds that
// width's mark of slot 0, as its processes do while they have the slot open.
TEST_F(Lifecycle, TheOpenMarkOfTheOtherWidthRefusesTheSlotAndOursLastsFromFirstOpenToLastClose) {
  static_assert(sizeof(void*) == 8, "the Linux library is 64-bit");
  DevsimProcess sim(kOneDevice);
  ASSERT_TRUE(sim.running());
  ASSERT_TRUE(testing::SwitchOn(testing::Exports4848()));
  // Looks the mark up by name and lets go at once: a handle kept here would hold the mark past the
  // last close and spoil the later checks.
  const auto ownMarkExists = [] {
    platform::Event* mark = platform::OpenNamedEvent(L"Vorn4848EventX64Open0");
    if (mark != nullptr) platform::CloseEvent(mark);
    return mark != nullptr;
  };

  platform::Event* otherWidth = platform::CreateNamedEvent(L"Vorn4848EventX86Open0", false);
  ASSERT_NE(otherWidth, nullptr);
  EXPECT_EQ(OpenSlot0(), ResultOtherWidth);
  EXPECT_EQ(local().OpenCount.load(), 0);
  EXPECT_EQ(VornGetReady_4848(0), StateClosed);
  EXPECT_FALSE(ownMarkExists()) << "a refused open holds nothing";
  // Has to go before the next open, which would otherwise be refused the same way.
  platform::CloseEvent(otherWidth);

  ASSERT_EQ(OpenSlot0(), ResultOk);
  EXPECT_TRUE(ownMarkExists());
  ASSERT_EQ(OpenSlot0(), ResultOk);
  EXPECT_EQ(VornClose_4848(0, kTimeout), ResultOk);
  EXPECT_TRUE(ownMarkExists()) << "one open of this process remains";
  EXPECT_EQ(VornClose_4848(0, kTimeout), ResultOk);
  EXPECT_FALSE(ownMarkExists()) << "the last close gives the mark up";
}

TEST_F(Lifecycle, AHandshakeNeverAnsweredTimesOutAfterTheLinkTimeout) {
  DevsimProcess sim(kOneDevice, {"--fault", "stall-handshake"});
  ASSERT_TRUE(sim.running());
  ASSERT_TRUE(testing::SwitchOn(testing::Exports4848()));
  // No Close follows: the failed open has to stop its own threads and leave the count at 0.
  EXPECT_EQ(OpenSlot0(), ResultThreadTimeout);
  EXPECT_EQ(VornGetReady_4848(0), StateClosed);
  EXPECT_TRUE(AllThreadsEnded(table(), 0));
  EXPECT_EQ(local().OpenCount.load(), 0);
}

TEST_F(Lifecycle, GetReadyFollowsTheFirstOpenFromCreatingToReady) {
  DevsimProcess sim(kOneDevice);
  ASSERT_TRUE(sim.running());
  ASSERT_TRUE(testing::SwitchOn(testing::Exports4848()));
  std::atomic<bool> opened{false};
  // Holds each change of state, not each poll: Closed, Closed, Creating, Ready is kept as three
  // entries. It needs no lock, because only the watcher touches it until the join.
  std::vector<std::uint32_t> states;
  std::atomic<bool> watching{false};
  std::thread watcher([&] {
    while (!opened.load()) {
      const std::uint32_t state = VornGetReady_4848(0);
      if (states.empty() || states.back() != state) states.push_back(state);
      // Set after the push, so states is not empty once the main thread goes on.
      watching = true;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  // The first look comes before the open starts.
  while (!watching.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // Kept and checked only after the join: an ASSERT that returned here would destroy a joinable
  // std::thread, which ends the process.
  const std::uint32_t result = OpenSlot0();
  opened = true;
  watcher.join();
  ASSERT_EQ(result, ResultOk);
  // The watcher may leave its loop before it polls the final state, so that state is read once
  // more and added if new.
  const std::uint32_t final = VornGetReady_4848(0);
  if (states.back() != final) states.push_back(final);
  // Closed, then creating (the handshake), possibly starting, then ready.
  ASSERT_GE(states.size(), 3u);
  EXPECT_EQ(states.front(), StateClosed);
  EXPECT_EQ(states[1], StateCreating);
  EXPECT_EQ(states.back(), StateReady);
  // With three entries the loop does not run; with four it checks entry 2 alone.
  for (std::size_t i = 2; i + 1 < states.size(); ++i) EXPECT_EQ(states[i], StateStarting) << i;
  // 77 is not the value expected below, so finding -1 proves that the call wrote to channel.
  int channel = 77;
  EXPECT_EQ(VornGetReadyExt_4848(0, 0, &channel), StateReady);
  EXPECT_EQ(channel, -1);
  EXPECT_EQ(VornClose_4848(0, kTimeout), ResultOk);
}

TEST_F(Lifecycle, CloseEndsEveryThreadWhenTheDeviceFellSilentMidStream) {
  DevsimProcess sim(kOneDevice, {"--rate", "1000"});
  ASSERT_TRUE(sim.running());
  ASSERT_TRUE(testing::SwitchOn(testing::Exports4848()));
  ASSERT_EQ(OpenSlot0(), ResultOk);
  DeviceData record{};
  ASSERT_EQ(VornGetData_4848(0, kTimeout, &record), ResultOk);
  record.ioSelect = 0;
  ASSERT_EQ(VornStart_4848(0, kTimeout, &record), ResultOk);
  // Gives the stream time to run before the fault; the second pause lets the silence take hold
  // before Close.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ASSERT_EQ(sim.Control("fault silent"), "ok");
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(VornClose_4848(0, kTimeout), ResultOk);
  EXPECT_TRUE(AllThreadsEnded(table(), 0));
  EXPECT_EQ(VornGetReady_4848(0), StateClosed);
}

}  // namespace
}  // namespace vorn
