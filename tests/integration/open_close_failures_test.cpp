// The failure paths of Open and Close, in real processes:
// - Open: the attach failures (a named object missing, the command buffer
//   not published, its mapping or its view not to be had, the device's lock
//   held too long) with the open count
//   undone; a plain open of an empty slot; the time-outs a first open stores
//   and an attach leaves alone; reopening a closed device without a new
//   discovery; the owner closing while another process is attached.
// - Close: threads that outlive their wait, and the lock wait of a Close
//   whose time-out is 0.
// Devices are played by the test's own objects (the seam) or by vorn-devsim.
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "family_exports.h"
#include "child_process.h"
#include "driver/device_table.h"
#include "platform/kernel.h"
#include "sim_radio.h"
#include "test_seam.h"

namespace vorn {
namespace {

using testing::DevsimProcess;
using testing::SpawnChild;
using testing::WaitChild;

constexpr FamilyId kFamily = FamilyId::Adc4848;
constexpr std::int32_t kTimeout = 1000;
const std::vector<std::string> kOneDevice = {"family=4848,address=000000000001"};

DeviceTable& Table() { return testing::TableOf(kFamily); }
ProcessSlot& Local() { return testing::LocalOf(kFamily, 0); }

ObjectName Name(ObjectKind kind) { return NameOf(FamilyOf(kFamily), kind, 0); }

// A slot that holds a device address without a device file: the pairing
// attempt of a plain open fails unexamined and no connection is made.
void AssignAddress() {
  std::memset(Table().slots[0].Address.bytes, 0, sizeof Table().slots[0].Address.bytes);
  Table().slots[0].Address.bytes[2] = 0x5A;
}

double MillisecondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

class OpenFailures : public ::testing::Test {
 protected:
  void SetUp() override { testing::SeamReset(kFamily); }
  void TearDown() override {
    for (platform::Event* event : events_) platform::CloseEvent(event);
    testing::SeamReset(kFamily);
  }
  platform::Event* Create(ObjectKind kind) {
    platform::Event* event = platform::CreateNamedEvent(Name(kind).text, true);
    if (event != nullptr) events_.push_back(event);
    return event;
  }

 private:
  std::vector<platform::Event*> events_;
};

// ---- attach ---------------------------------------------------------------------

// Takes every free range of the low address space where the command buffer's
// view is placed, down to single pages (the view is one page), so that the
// view cannot be mapped. Each range is taken at its own address: the kernel
// starts a low-placed mapping's search at a random place, so taking whatever
// it offers could leave holes below that another search still finds. The
// ranges are only reserved (no access, no memory behind them) and kept to the
// process's end.
bool TakeRange(std::uintptr_t at, std::size_t bytes) {
#if defined(MAP_FIXED_NOREPLACE)
  constexpr int kFlags = MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED_NOREPLACE;
#else
  constexpr int kFlags = MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE;
#endif
  void* wanted = reinterpret_cast<void*>(at);
  void* got = mmap(wanted, bytes, PROT_NONE, kFlags, -1, 0);
  if (got == MAP_FAILED) return false;
  if (got == wanted) return true;
  munmap(got, bytes);  // placed elsewhere: the range was not free
  return false;
}

bool FillLowAddressSpace() {
#if defined(__x86_64__) && defined(MAP_32BIT)
  constexpr std::uintptr_t kChunk = std::uintptr_t{1} << 24;
  constexpr std::uintptr_t kPage = 4096;
  constexpr std::uintptr_t kEnd = std::uintptr_t{1} << 32;
  for (std::uintptr_t at = 0; at < kEnd; at += kChunk) {
    if (TakeRange(at, kChunk)) continue;
    for (std::uintptr_t page = at; page < at + kChunk; page += kPage) TakeRange(page, kPage);
  }
  return true;
#else
  return false;
#endif
}

// The attaching process: one plain open with a lock time-out of args[1] ms,
// which must answer args[0] and leave the open count at 0 on a failure
// (1 on success, then closed again). With args[2] "no-room" the process has no
// room left for the command buffer's view.
VORN_CHILD_ROUTINE(attach_expecting) {
  const auto expected = static_cast<std::uint32_t>(std::stoul(args.at(0)));
  const std::int32_t lockTimeout = std::stoi(args.at(1));
  if (args.size() > 2 && args[2] == "no-room" && !FillLowAddressSpace()) return 14;
  const std::uint32_t result = VornOpen_4848(0, 10000, lockTimeout, 0);
  if (result != expected) return 10;
  ProcessSlot& local = Local();
  if (local.OpenCount.load() != (expected == ResultOk ? 1 : 0)) return 11;
  if (expected != ResultOk && (local.CommandLock != nullptr || local.DataLock != nullptr ||
                               local.ThreadSignal != nullptr || local.CommandView.load() != nullptr)) {
    return 12;  // a failed attach keeps no handle
  }
  if (expected == ResultOk && VornClose_4848(0, kTimeout) != ResultOk) return 13;
  return 0;
}

TEST_F(OpenFailures, AnAttachThatFindsAnObjectMissingOrTheLockHeldUndoesItsCount) {
  struct Case {
    const char* name;
    int events;      // how many of command lock, data lock, thread signal exist
    bool published;  // the command buffer's marks
    bool lockHeld;   // the creating process holds the device's lock
    bool nameTaken;  // an object of another kind holds the command buffer's name
    std::uint32_t expected;
    bool noRoom = false;  // the attaching process has no room for the view
  };
  const Case cases[] = {
      {"no command lock", 0, true, false, false, ResultAttachCommandLock},
      {"no data lock", 1, true, false, false, ResultAttachDataLock},
      {"no thread signal", 2, true, false, false, ResultAttachThreadSignal},
      {"command buffer not published", 3, false, false, false, ResultNotPublished},
      {"command mapping not to be had", 3, true, false, true, ResultAttachCommandMapping},
      {"command view not to be mapped", 3, true, false, false, ResultAttachCommandView, true},
      {"device lock held", 3, true, true, false, ResultLinkLockTimeout},
      {"everything there", 3, true, false, false, ResultOk},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::SeamReset(kFamily);
    Store(Table().DriverEnabled, 1);
    AssignAddress();
    Store(Table().slots[0].DeviceOpen, 1);
    Store(Table().slots[0].CommandChannelMark, c.published ? 1u : 0u);
    Store(Table().slots[0].CommandMappingMark, c.published ? 1u : 0u);
    const ObjectKind kinds[] = {ObjectKind::CommandLock, ObjectKind::DataLock, ObjectKind::ThreadSignal};
    std::vector<platform::Event*> events;
    for (int i = 0; i < c.events; ++i) {
      events.push_back(platform::CreateNamedEvent(Name(kinds[i]).text, true));
      ASSERT_NE(events.back(), nullptr);
    }
    if (c.nameTaken) {
      events.push_back(platform::CreateNamedEvent(Name(ObjectKind::CommandMapping).text, true));
      ASSERT_NE(events.back(), nullptr);
    }
    if (c.lockHeld) {
      ASSERT_EQ(platform::WaitEvent(events[1], 0), platform::WaitResult::Obtained);
    }
    // The lock time-out 50 ms: the held lock is waited for 150 ms.
    const int child = SpawnChild("attach_expecting", {std::to_string(c.expected), "50", c.noRoom ? "no-room" : "room"});
    EXPECT_EQ(WaitChild(child), 0);
    EXPECT_EQ(Table().slots[0].DeviceOpen, 1) << "a failed attach leaves the device as it was";
    if (c.events >= 2) {
      // The lock is back where the creating process left it.
      EXPECT_EQ(platform::WaitEvent(events[1], 0),
                c.lockHeld ? platform::WaitResult::TimedOut : platform::WaitResult::Obtained);
    }
    for (platform::Event* event : events) platform::CloseEvent(event);
  }
}

// ---- plain open of an empty slot ------------------------------------------------------

TEST_F(OpenFailures, APlainOpenOfAnEmptySlotLowersAPositiveCount) {
  Store(Table().DriverEnabled, 1);
  const struct {
    std::int32_t countBefore;
    std::int32_t countAfter;
  } cases[] = {{2, 1}, {1, 0}, {0, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.countBefore);
    Local().OpenCount = c.countBefore;
    EXPECT_EQ(VornOpen_4848(0, 10000, kTimeout, 0), ResultNotOpen);
    EXPECT_EQ(Local().OpenCount.load(), c.countAfter);
  }
}

// ---- the stored time-outs -------------------------------------------------------------

// The attaching process: its own time-out arguments must not change what the
// creating process stored.
VORN_CHILD_ROUTINE(attach_with_other_timeouts) {
  const std::int32_t command = Load(Table().CommandTimeout);
  const std::int32_t link = Load(Table().LinkTimeout);
  if (VornOpen_4848(0, 45000, 5000, 0) != ResultOk) return 10;
  int result = 0;
  if (Load(Table().CommandTimeout) != command || Load(Table().LinkTimeout) != link) result = 11;
  if (VornClose_4848(0, kTimeout) != ResultOk) result = 12;
  return result;
}

TEST_F(OpenFailures, AFirstOpenStoresItsTimeOutsWithTheirMinimumsAndAnAttachKeepsThem) {
  DevsimProcess sim(kOneDevice);
  ASSERT_TRUE(sim.running());
  ASSERT_TRUE(testing::SwitchOn(testing::Exports4848()));
  const struct {
    std::int32_t linkArgument;
    std::int32_t commandArgument;
    std::int32_t linkStored;
    std::int32_t commandStored;
  } cases[] = {
      {0, 0, 10000, 200},
      {5000, 199, 10000, 200},
      {10001, 201, 10001, 201},
      {12000, 450, 12000, 450},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.linkArgument) + "/" + std::to_string(c.commandArgument));
    ASSERT_EQ(VornOpen_4848(0, c.linkArgument, c.commandArgument, 0), ResultOk);
    EXPECT_EQ(Load(Table().LinkTimeout), c.linkStored);
    EXPECT_EQ(Load(Table().CommandTimeout), c.commandStored);
    EXPECT_EQ(WaitChild(SpawnChild("attach_with_other_timeouts")), 0);
    // A second open in this process is an attach too.
    ASSERT_EQ(VornOpen_4848(0, 60000, 3000, 0), ResultOk);
    EXPECT_EQ(Load(Table().LinkTimeout), c.linkStored);
    EXPECT_EQ(Load(Table().CommandTimeout), c.commandStored);
    EXPECT_EQ(VornClose_4848(0, kTimeout), ResultOk);
    // Each case reopens the closed device without a new discovery.
    ASSERT_EQ(VornClose_4848(0, kTimeout), ResultOk);
    EXPECT_EQ(VornGetReady_4848(0), StateClosed);
    testing::AwaitWorkersEnded(kFamily);
  }
}

// ---- a first open whose control thread ends or whose threads never get ready ---------------

TEST_F(OpenFailures, AControlThreadThatEndsWithoutALinkAnswers0x700WithTheLinkStatus) {
  DevsimProcess sim(kOneDevice, {"--fault", "stall-handshake"});
  ASSERT_TRUE(sim.running());
  ASSERT_TRUE(testing::SwitchOn(testing::Exports4848()));
  // The handshake never completes; the control thread is asked to stop
  // while the first open waits for it.
  std::atomic<bool> done{false};
  std::thread stopper([&] {
    while (!done.load() && Load(Table().slots[0].Control.Running) == 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    Store(Table().slots[0].Control.Stop, 1);
  });
  const auto start = std::chrono::steady_clock::now();
  const std::uint32_t result = VornOpen_4848(0, 10000, kTimeout, 0);
  done = true;
  stopper.join();
  EXPECT_EQ(result, ResultControlFailed | static_cast<std::uint32_t>(Load(Table().slots[0].LinkStatus)));
  EXPECT_LT(MillisecondsSince(start), 10000.0) << "the end of the thread is the signal";
  EXPECT_EQ(VornGetReady_4848(0), StateClosed);
  EXPECT_EQ(Local().OpenCount.load(), 0);
}

TEST_F(OpenFailures, DataThreadsNotReadyWithinTheLinkTimeoutAnswer790) {
  DevsimProcess sim(kOneDevice);
  ASSERT_TRUE(sim.running());
  ASSERT_TRUE(testing::SwitchOn(testing::Exports4848()));
  // The receive thread is stopped as it starts, so it never reports ready:
  // the stop is repeated until the open has started it, and a ready flag it
  // may still have raised is taken back.
  std::atomic<bool> done{false};
  std::thread holder([&] {
    while (!done.load()) {
      if (Load(Table().slots[0].DeviceOpen) == 1) {
        Store(Table().slots[0].Receive.Stop, 1);
        Store(Table().slots[0].Receive.Ready, 0);
      }
      std::this_thread::yield();
    }
  });
  const auto start = std::chrono::steady_clock::now();
  const std::uint32_t result = VornOpen_4848(0, 0, kTimeout, 0);
  done = true;
  holder.join();
  EXPECT_EQ(result, ResultNotReady);
  EXPECT_GE(MillisecondsSince(start), 10000.0) << "readiness is polled for LinkTimeout";
  EXPECT_EQ(VornGetReady_4848(0), StateClosed);
  EXPECT_EQ(Local().OpenCount.load(), 0);
  EXPECT_TRUE(Load(Table().slots[0].Control.Running) == 0 && Load(Table().slots[0].Output.Running) == 0 &&
              Load(Table().slots[0].Supervisor.Running) == 0)
      << "Close stopped the threads that did start";
}

// ---- the owner closes while another process is attached ---------------------------------

constexpr const wchar_t* kAttached = L"OpenFailuresAttached";
constexpr const wchar_t* kMayClose = L"OpenFailuresMayClose";

VORN_CHILD_ROUTINE(attach_until_told) {
  platform::Event* attached = platform::OpenNamedEvent(kAttached);
  platform::Event* mayClose = platform::OpenNamedEvent(kMayClose);
  if (attached == nullptr || mayClose == nullptr) return 20;
  int result = VornOpen_4848(0, 10000, kTimeout, 0) == ResultOk ? 0 : 21;
  platform::SignalEvent(attached);
  if (result == 0 && platform::WaitEvent(mayClose, 30000) != platform::WaitResult::Obtained) result = 22;
  if (VornClose_4848(0, kTimeout) != ResultOk) result = 23;
  platform::CloseEvent(attached);
  platform::CloseEvent(mayClose);
  return result;
}

TEST_F(OpenFailures, AfterTheOwnerClosedANewFirstOpenWaitsUntilTheAttachedProcessHasClosedToo) {
  DevsimProcess sim(kOneDevice);
  ASSERT_TRUE(sim.running());
  platform::Event* attached = platform::CreateNamedEvent(kAttached, false);
  platform::Event* mayClose = platform::CreateNamedEvent(kMayClose, false);
  ASSERT_TRUE(testing::SwitchOn(testing::Exports4848()));
  ASSERT_EQ(VornOpen_4848(0, 10000, 200, 0), ResultOk);
  const int child = SpawnChild("attach_until_told");
  ASSERT_EQ(platform::WaitEvent(attached, 30000), platform::WaitResult::Obtained);
  // The owner's Close takes the device's lock and does not give it back; the
  // attached process's handle keeps that lock alive, taken.
  EXPECT_EQ(VornClose_4848(0, kTimeout), ResultOk);
  testing::AwaitWorkersEnded(kFamily);
  EXPECT_EQ(VornOpen_4848(0, 10000, 200, 0), ResultLinkLockTimeout);
  EXPECT_EQ(Local().OpenCount.load(), 0);
  EXPECT_EQ(VornGetReady_4848(0), StateClosed);
  platform::SignalEvent(mayClose);
  EXPECT_EQ(WaitChild(child), 0);
  testing::AwaitWorkersEnded(kFamily);
  EXPECT_EQ(VornOpen_4848(0, 10000, 200, 0), ResultOk) << "the lock went with the last handle";
  EXPECT_EQ(VornClose_4848(0, kTimeout), ResultOk);
  platform::CloseEvent(attached);
  platform::CloseEvent(mayClose);
}

// ---- Close --------------------------------------------------------------------------

class CloseFailures : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::SeamReset(kFamily);
    ASSERT_TRUE(testing::SeamFirstOpen(kFamily, 0));
  }
  void TearDown() override { testing::SeamReset(kFamily); }
};

TEST_F(CloseFailures, ThreadsThatOutliveTheWaitAnswer768WithTheDeviceMarkedClosed) {
  // Each of the four running flags alone keeps Close waiting; a thread that
  // never ends is one whose flag stays up.
  SlotState& state = Table().slots[0];
  std::int32_t* flags[] = {&state.Supervisor.Running, &state.Control.Running, &state.Receive.Running,
                           &state.Output.Running};
  for (std::int32_t* const& flag : flags) {
    SCOPED_TRACE(&flag - flags);
    testing::SeamReset(kFamily);
    ASSERT_TRUE(testing::SeamFirstOpen(kFamily, 0));
    Store(*flag, 1);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(VornClose_4848(0, 50), ResultThreadsAlive);
    EXPECT_GE(MillisecondsSince(start), 2000.0) << "100 pauses of 20 ms";
    EXPECT_EQ(Table().slots[0].DeviceOpen, 0);
    EXPECT_EQ(VornGetReady_4848(0), StateClosed);
    EXPECT_EQ(Local().OwnsDevice.load(), 0);
    EXPECT_EQ(Local().CommandView.load(), nullptr);
    Store(*flag, 0);
  }
}

TEST_F(CloseFailures, TheOwnersLockWaitIsTheTimeOutOrWithZeroTheCommandTimeout) {
  const struct {
    std::int32_t timeout;
    std::int32_t commandTimeout;
    double atLeastMs;
    double belowMs;  // only catches a wait of the wrong one of the two
  } cases[] = {
      {0, 700, 700, 1e9},
      {-5, 700, 700, 1e9},
      {100, 6000, 100, 6000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.timeout);
    testing::SeamReset(kFamily);
    ASSERT_TRUE(testing::SeamFirstOpen(kFamily, 0));
    Store(Table().CommandTimeout, c.commandTimeout);
    // Another operation holds the device's lock.
    ASSERT_EQ(platform::WaitEvent(Local().DataLock, 0), platform::WaitResult::Obtained);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(VornClose_4848(0, c.timeout), ResultOk);
    const double waited = MillisecondsSince(start);
    EXPECT_GE(waited, c.atLeastMs);
    EXPECT_LT(waited, c.belowMs);
    EXPECT_EQ(VornGetReady_4848(0), StateClosed);
  }
}

}  // namespace
}  // namespace vorn
