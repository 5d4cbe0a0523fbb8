// Processes that die at a bad moment, in real processes killed with SIGKILL:
// - a process killed inside a GetData/PutData loop, a LockCommands loop or a
//   slow SendCommand, at random points: the others get the lock back;
// - a process killed inside a SendCommand, GetInfo or PutInfo while the
//   device streams: the owner's Stop reaches the device and answers 0;
// - the owner killed while streaming with another process attached: the slot
//   reads as link down and the next Open starts the device again; a process
//   that takes the device over keeps the ring view it had mapped and counts
//   one open per Open call, also when its take-over fails;
// - Close in one thread while another thread of the process is inside an
//   export waiting for a lock or a device: the export answers a code;
// - an attach wait whose time-out is so long that three times it does not
//   fit in 32 bits.
// Every recovery is timed; the longest is printed, and bounded generously
// (kRecoveryBoundMs) so that only a lock that never comes back fails.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "family_exports.h"
#include "child_process.h"
#include "driver/named_lock.h"
#include "json_value.h"
#include "driver/slot_use.h"
#include "lifecycle/device_objects.h"
#include "platform/kernel.h"
#include "sim_radio.h"
#include "test_seam.h"
#include "waveform.h"

namespace vorn {
namespace {

using Clock = std::chrono::steady_clock;
using testing::DevsimProcess;
using testing::SpawnChild;
using testing::WaitChild;

constexpr std::int32_t kTimeout = 300;
constexpr std::int32_t kLinkTimeout = 10000;
// A lock comes back within one look at its holder (kHolderCheckMs) when the
// holder was recorded, else within kOrphanGraceMs; this only catches hangs.
constexpr long kRecoveryBoundMs = 8000;
constexpr int kKillRounds = 5;
const std::vector<std::string> kOneDevice = {"family=4848,address=000000000001"};
constexpr const wchar_t* kChildReady = L"DeathChildReady";
constexpr const wchar_t* kChildGo = L"DeathChildGo";

long ElapsedMs(Clock::time_point since) {
  return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count());
}

// A child tells the test that it is set up and under way.
bool Report() {
  platform::Event* ready = platform::OpenNamedEvent(kChildReady);
  if (ready == nullptr) return false;
  platform::SignalEvent(ready);
  platform::CloseEvent(ready);
  return true;
}

// A slot opened through the seam by this process, with a device address, so
// that other processes attach to it with the exports.
void SeamOwnSlot0(bool linkUp) {
  ASSERT_TRUE(testing::SeamFirstOpen(FamilyId::Adc4848, 0, linkUp));
  DeviceTable& table = testing::TableOf(FamilyId::Adc4848);
  table.slots[0].Address.bytes[2] = 1;
  Store(table.DriverEnabled, 1);
}

VORN_CHILD_ROUTINE(record_loop) {
  if (!testing::SeamAttach(FamilyId::Adc4848, 0) || !Report()) return 31;
  DeviceData record{};
  for (;;) {
    VornGetData_4848(0, kTimeout, &record);
    VornPutData_4848(0, kTimeout, &record);
  }
}

VORN_CHILD_ROUTINE(command_lock_loop) {
  if (!testing::SeamAttach(FamilyId::Adc4848, 0) || !Report()) return 31;
  for (;;) {
    VornLockCommands_4848(0);
    VornUnLockCommands_4848(0);
    VornExclusive1Open_4848(0, kTimeout);
    VornExclusive1Close_4848(0, kTimeout);
  }
}

VORN_CHILD_ROUTINE(send_loop) {
  if (VornOpen_4848(0, kLinkTimeout, 1000, 0) != ResultOk || !Report()) return 32;
  std::uint8_t block[512] = {0x11, 0x22};
  DeviceData record{};
  for (;;) {
    record.commandBytes = 512;
    VornSendCommandEx_4848(0, 1000, &record, block);
  }
}

// Kills the child at a random point of its loop, after it reported.
void KillSoon(int pid, std::mt19937& random, platform::Event* ready) {
  ASSERT_EQ(platform::WaitEvent(ready, 20000), platform::WaitResult::Obtained);
  std::this_thread::sleep_for(std::chrono::microseconds(std::uniform_int_distribution<int>(2000, 120000)(random)));
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}

class ProcessDeath : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::SeamReset(FamilyId::Adc4848);
    ready_ = platform::CreateNamedEvent(kChildReady, false);
    go_ = platform::CreateNamedEvent(kChildGo, false);
    ASSERT_NE(ready_, nullptr);
    ASSERT_NE(go_, nullptr);
  }
  void TearDown() override {
    platform::CloseEvent(ready_);
    platform::CloseEvent(go_);
    std::printf("longest recovery: %ld ms over %d kills\n", longestMs_, kills_);
  }
  DeviceTable& table() { return testing::TableOf(FamilyId::Adc4848); }
  ProcessSlot& local() { return testing::LocalOf(FamilyId::Adc4848, 0); }

  // Runs `probe` until it answers 0, within the bound; notes how long it took.
  void ExpectRecovered(const char* what, const std::function<std::uint32_t()>& probe, Clock::time_point since) {
    std::uint32_t result = probe();
    while (result != ResultOk && ElapsedMs(since) < kRecoveryBoundMs) result = probe();
    EXPECT_EQ(result, ResultOk) << what;
    longestMs_ = std::max(longestMs_, ElapsedMs(since));
    ++kills_;
  }

  std::mt19937 random_{std::random_device{}()};
  platform::Event* ready_ = nullptr;
  platform::Event* go_ = nullptr;
  long longestMs_ = 0;
  int kills_ = 0;
};

TEST_F(ProcessDeath, AProcessKilledInsideRecordAccessLeavesTheDataLockToTheOthers) {
  SeamOwnSlot0(false);
  DeviceData record{};
  for (int round = 0; round < kKillRounds; ++round) {
    const int child = SpawnChild("record_loop");
    ASSERT_GT(child, 0);
    KillSoon(child, random_, ready_);
    const Clock::time_point killed = Clock::now();
    ExpectRecovered(
        "GetData", [&] { return VornGetData_4848(0, kTimeout, &record); }, killed);
    EXPECT_EQ(VornPutData_4848(0, kTimeout, &record), ResultOk) << "round " << round;
    EXPECT_EQ(Load(table().slots[0].DataLockHolder), 0u) << "the lock is free again";
  }
}

TEST_F(ProcessDeath, AProcessKilledHoldingTheCommandLockLeavesItToTheOthers) {
  SeamOwnSlot0(false);
  for (int round = 0; round < kKillRounds; ++round) {
    const int child = SpawnChild("command_lock_loop");
    ASSERT_GT(child, 0);
    KillSoon(child, random_, ready_);
    const Clock::time_point killed = Clock::now();
    auto locked = std::async(std::launch::async, [] { return VornLockCommands_4848(0); });
    ASSERT_EQ(locked.wait_for(std::chrono::milliseconds(kRecoveryBoundMs)), std::future_status::ready)
        << "LockCommands still waits for a dead holder, round " << round;
    EXPECT_EQ(locked.get(), ResultOk);
    longestMs_ = std::max(longestMs_, ElapsedMs(killed));
    ++kills_;
    EXPECT_EQ(VornUnLockCommands_4848(0), ResultOk);
    // The data lock, which the exclusive operations also take, came back too.
    DeviceData record{};
    ExpectRecovered(
        "GetData", [&] { return VornGetData_4848(0, kTimeout, &record); }, killed);
  }
  // A child killed between its Exclusive1Open and Exclusive1Close leaves the
  // flag set: flags live in the shared record until cleared.
  EXPECT_EQ(VornExclusive1Close_4848(0, kTimeout), ResultOk);
  EXPECT_EQ(VornExclusive1Open_4848(0, kTimeout), ResultOk);
  EXPECT_EQ(VornExclusive1Close_4848(0, kTimeout), ResultOk);
}

TEST_F(ProcessDeath, AProcessKilledInsideASlowSendCommandLeavesTheChannelToTheOthers) {
  DevsimProcess sim(kOneDevice, {"--fault", "slow-ack=150"});
  ASSERT_TRUE(sim.running());
  ASSERT_TRUE(testing::SwitchOnAndOpen(testing::Exports4848(), 0, kLinkTimeout, 1000));
  std::uint8_t block[512] = {0x33};
  DeviceData record{};
  for (int round = 0; round < 3; ++round) {
    const int child = SpawnChild("send_loop");
    ASSERT_GT(child, 0);
    KillSoon(child, random_, ready_);
    const Clock::time_point killed = Clock::now();
    ExpectRecovered(
        "SendCommandEx",
        [&] {
          record.commandBytes = 512;
          return VornSendCommandEx_4848(0, 1000, &record, block);
        },
        killed);
    EXPECT_EQ(record.commandBytes, 512u);
  }
  EXPECT_EQ(VornClose_4848(0, 1000), ResultOk);
}

// The owner: opens, starts acquisition, reports and streams until killed.
VORN_CHILD_ROUTINE(streaming_owner) {
  if (!testing::SwitchOn(testing::Exports4848())) return 31;
  if (VornOpen_4848(0, kLinkTimeout, 1000, 0) != ResultOk) return 32;
  DeviceData record{};
  if (VornGetData_4848(0, 1000, &record) != ResultOk) return 33;
  record.ioSelect = 0;
  if (VornStart_4848(0, 1000, &record) != ResultOk || !Report()) return 34;
  for (;;) {
    VornGetData_4848(0, 1000, &record);
    platform::SleepMs(5);
  }
}

std::uint64_t PacketCount() {
  DeviceData record{};
  if (VornGetData_4848(0, 1000, &record) != ResultOk) return 0;
  return record.adcPacketCount;
}

bool PacketsArrive() {
  const std::uint64_t before = PacketCount();
  for (int i = 0; i < 200; ++i) {
    platform::SleepMs(20);
    if (PacketCount() != before) return true;
  }
  return false;
}

// Attaches to the streaming device and exchanges with it in a loop, starting
// with the exchange args[0] names, until killed: while the device streams
// every exchange waits out its time-out, so a kill soon after the report
// lands inside the first one.
VORN_CHILD_ROUTINE(exchange_loop) {
  if (args.empty() || VornOpen_4848(0, kLinkTimeout, 1000, 0) != ResultOk || !Report()) return 32;
  std::uint8_t block[512] = {0x55, 0x66};
  const int first = args[0] == "GetInfo" ? 1 : args[0] == "PutInfo" ? 2 : 0;
  DeviceData record{};
  for (int call = first;; ++call) {
    switch (call % 3) {
      case 0:
        record.commandBytes = 512;
        VornSendCommandEx_4848(0, kTimeout, &record, block);
        break;
      case 1: VornGetInfo_4848(0, kTimeout, &record); break;
      default: VornPutInfo_4848(0, kTimeout, &record); break;
    }
  }
}

// A process killed inside an exchange while the device streams leaves the
// channel to the others: the owner's Stop reaches the device and answers 0,
// and the device works again for every request.
TEST_F(ProcessDeath, AProcessKilledInsideAnExchangeWhileTheDeviceStreamsLeavesTheChannelToTheOwner) {
  DevsimProcess sim(kOneDevice, {"--rate", "1000"});
  ASSERT_TRUE(sim.running());
  ASSERT_TRUE(testing::SwitchOnAndOpen(testing::Exports4848(), 0, kLinkTimeout, 1000));
  auto inputRunning = [&] {
    const auto report = devsim_test::JsonValue::Parse(sim.Control("report"));
    return report && (*report)["devices"][0]["input_running"].b();
  };
  for (const char* exchange : {"SendCommand", "GetInfo", "PutInfo"}) {
    SCOPED_TRACE(exchange);
    DeviceData record{};
    ASSERT_EQ(VornGetData_4848(0, 1000, &record), ResultOk);
    record.ioSelect = 0;
    ASSERT_EQ(VornStart_4848(0, 1000, &record), ResultOk);
    EXPECT_TRUE(PacketsArrive());
    const int child = SpawnChild("exchange_loop", {exchange});
    ASSERT_GT(child, 0);
    KillSoon(child, random_, ready_);
    const Clock::time_point killed = Clock::now();
    // Long enough for the data lock of a holder killed before it recorded
    // itself (1.5 s).
    record.ioSelect = 0;
    EXPECT_EQ(VornStop_4848(0, 3000, &record), ResultOk);
    longestMs_ = std::max(longestMs_, ElapsedMs(killed));
    ++kills_;
    EXPECT_FALSE(inputRunning()) << "the device still streams";
    EXPECT_EQ(VornGetInfo_4848(0, 1000, &record), ResultOk);
    std::uint8_t block[512] = {0x77};
    record.commandBytes = 512;
    EXPECT_EQ(VornSendCommandEx_4848(0, 1000, &record, block), ResultOk);
    EXPECT_EQ(VornGetReady_4848(0), StateReady);
  }
  EXPECT_EQ(VornClose_4848(0, 1000), ResultOk);
}

TEST_F(ProcessDeath, AnOwnerKilledWhileStreamingLeavesASlotTheNextOpenStartsAgain) {
  DevsimProcess sim(kOneDevice, {"--rate", "2000"});
  ASSERT_TRUE(sim.running());
  for (int round = 0; round < 2; ++round) {
    const int owner = SpawnChild("streaming_owner");
    ASSERT_GT(owner, 0);
    ASSERT_EQ(platform::WaitEvent(ready_, 30000), platform::WaitResult::Obtained);
    ASSERT_EQ(VornOpen_4848(0, kLinkTimeout, 1000, 0), ResultOk) << "attached to the running device";
    EXPECT_EQ(VornGetReady_4848(0), StateReady);
    EXPECT_TRUE(PacketsArrive());
    std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 200)(random_)));
    kill(owner, SIGKILL);
    waitpid(owner, nullptr, 0);
    const Clock::time_point killed = Clock::now();

    EXPECT_EQ(VornGetReady_4848(0), StateLinkDown) << "the device's threads died with its owner";
    int channel = 5;
    EXPECT_EQ(VornGetReadyExt_4848(0, 0, &channel), StateLinkDown);
    // The next open of this process starts the device again: it becomes the owner.
    ExpectRecovered(
        "Open", [] { return VornOpen_4848(0, kLinkTimeout, 1000, 0); }, killed);
    EXPECT_EQ(local().OwnsDevice.load(), 1);
    EXPECT_EQ(VornGetReady_4848(0), StateReady);
    DeviceData record{};
    ASSERT_EQ(VornGetData_4848(0, 1000, &record), ResultOk);
    record.ioSelect = 0;
    EXPECT_EQ(VornStart_4848(0, 1000, &record), ResultOk);
    EXPECT_TRUE(PacketsArrive()) << "the restarted device streams";
    EXPECT_EQ(VornStop_4848(0, 1000, &record), ResultOk);
    EXPECT_EQ(VornClose_4848(0, 1000), ResultOk);
    EXPECT_EQ(VornClose_4848(0, 1000), ResultOk);
    EXPECT_EQ(VornGetReady_4848(0), StateClosed);
    testing::AwaitWorkersEnded(FamilyId::Adc4848);
  }
}

// ---- a take-over by a process that had attached and mapped the ring --------

constexpr std::uint32_t kSamplesPerPacket = 252;

const std::uint16_t* MapInputRing() {
  DeviceData record{};
  record.ioSelect = 0;
  if (VornBuffer_4848(0, 1000, &record) != ResultOk) return nullptr;
  return reinterpret_cast<const std::uint16_t*>(static_cast<std::uintptr_t>(record.adcBufferView));
}

// Whether the `count` samples behind the record's write position are the
// device's waveform of the packets up to its packet count, without a break.
bool RingHoldsWaveform(const std::uint16_t* ring, const DeviceData& record, std::uint32_t count) {
  const std::uint32_t length = record.adcBufferSize;
  for (std::uint32_t back = 1; back <= count; ++back) {
    const std::uint64_t global = (record.adcPacketCount + 1) * kSamplesPerPacket - back;
    const std::uint32_t at = (record.adcWritePos + length - back % length) % length;
    if (ring[at] != devsim::WaveformSample(global / kSamplesPerPacket, global % kSamplesPerPacket)) return false;
  }
  return true;
}

// Reads the ring in a forked child, so that a view that has gone ends the
// child (SIGSEGV) and not the test run: 0 when the ring holds the waveform
// `record` describes, 1 when it holds something else, 128 + the signal that
// ended the child.
int ReadRingInChild(const std::uint16_t* ring, const DeviceData& record) {
  const pid_t pid = fork();
  if (pid == 0) _exit(RingHoldsWaveform(ring, record, 4 * kSamplesPerPacket) ? 0 : 1);
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Streams for a moment, stops, and answers what the ring then holds.
DeviceData StreamAWhile() {
  DeviceData record{};
  EXPECT_EQ(VornGetData_4848(0, 1000, &record), ResultOk);
  record.ioSelect = 0;
  EXPECT_EQ(VornStart_4848(0, 1000, &record), ResultOk);
  EXPECT_TRUE(PacketsArrive());
  EXPECT_EQ(VornStop_4848(0, 1000, &record), ResultOk);
  DeviceData after{};
  EXPECT_EQ(VornGetData_4848(0, 1000, &after), ResultOk);
  EXPECT_GE(after.adcPacketCount, 4u);
  return after;
}

class OwnerTakeOver : public ProcessDeath {
 protected:
  // This process attaches to a streaming owner's device, maps the input
  // ring, and the owner is killed: answers the address Buffer gave.
  const std::uint16_t* AttachMapAndKillOwner() {
    const int owner = SpawnChild("streaming_owner");
    EXPECT_GT(owner, 0);
    EXPECT_EQ(platform::WaitEvent(ready_, 30000), platform::WaitResult::Obtained);
    EXPECT_EQ(VornOpen_4848(0, kLinkTimeout, 1000, 0), ResultOk) << "attached to the running device";
    const std::uint16_t* ring = MapInputRing();
    EXPECT_NE(ring, nullptr);
    EXPECT_TRUE(PacketsArrive());
    DeviceData record{};
    EXPECT_EQ(VornGetData_4848(0, 1000, &record), ResultOk);
    EXPECT_EQ(ReadRingInChild(ring, record), 0) << "the ring as Buffer mapped it, before the kill";
    kill(owner, SIGKILL);
    waitpid(owner, nullptr, 0);
    killed_ = Clock::now();
    EXPECT_EQ(VornGetReady_4848(0), StateLinkDown);
    return ring;
  }

  // This process's two opens (the attach and the take-over) end with two
  // Closes, the first of which leaves the device open.
  void CloseBothOpens() {
    EXPECT_EQ(local().OpenCount.load(), 2) << "one open per Open call";
    EXPECT_EQ(VornClose_4848(0, 1000), ResultOk);
    EXPECT_EQ(Load(table().slots[0].DeviceOpen), 1) << "the other open keeps the device";
    EXPECT_EQ(VornClose_4848(0, 1000), ResultOk);
    EXPECT_EQ(VornGetReady_4848(0), StateClosed);
    EXPECT_FALSE(AnyWorkerRunning(table().slots[0]));
    testing::AwaitWorkersEnded(FamilyId::Adc4848);
    EXPECT_EQ(local().LiveWorkers.load(), 0) << "no thread of the device is left";
    EXPECT_EQ(local().OpenCount.load(), 0);
  }

  Clock::time_point killed_;
};

TEST_F(OwnerTakeOver, TheTakingOverProcessKeepsTheRingItMappedAndCountsOneOpenPerOpen) {
  DevsimProcess sim(kOneDevice, {"--rate", "2000"});
  ASSERT_TRUE(sim.running());
  const std::uint16_t* ring = AttachMapAndKillOwner();
  ASSERT_NE(ring, nullptr);
  ExpectRecovered(
      "Open", [] { return VornOpen_4848(0, kLinkTimeout, 1000, 0); }, killed_);
  EXPECT_EQ(local().OwnsDevice.load(), 1);
  EXPECT_EQ(MapInputRing(), ring) << "Buffer answers the view this process already has";
  const DeviceData record = StreamAWhile();
  EXPECT_EQ(ReadRingInChild(ring, record), 0) << "the earlier Buffer address reads the ring the new threads fill";
  CloseBothOpens();
}

// A take-over whose first open fails (the device never finishes the
// handshake) is undone whole although this process keeps its attach: no
// thread of it is left, the slot reads closed, and the attach's ring view
// still reads the ring when a later take-over succeeds.
TEST_F(OwnerTakeOver, AFailedTakeOverStopsWhatItStartedAndLeavesTheAttachItsView) {
  DevsimProcess sim(kOneDevice, {"--rate", "2000"});
  ASSERT_TRUE(sim.running());
  const std::uint16_t* ring = AttachMapAndKillOwner();
  ASSERT_NE(ring, nullptr);
  ASSERT_EQ(sim.Control("fault stall-handshake"), "ok");
  EXPECT_EQ(VornOpen_4848(0, kLinkTimeout, 1000, 0), ResultThreadTimeout);
  EXPECT_EQ(local().OpenCount.load(), 1) << "the failed Open took back its own count only";
  EXPECT_EQ(local().OwnsDevice.load(), 0);
  EXPECT_EQ(VornGetReady_4848(0), StateClosed);
  EXPECT_FALSE(AnyWorkerRunning(table().slots[0]));
  testing::AwaitWorkersEnded(FamilyId::Adc4848);
  EXPECT_EQ(local().LiveWorkers.load(), 0) << "the failed first open left a thread running";
  ASSERT_EQ(sim.Control("clear"), "ok");
  ASSERT_EQ(VornOpen_4848(0, kLinkTimeout, 1000, 0), ResultOk);
  EXPECT_EQ(MapInputRing(), ring);
  const DeviceData record = StreamAWhile();
  EXPECT_EQ(ReadRingInChild(ring, record), 0);
  CloseBothOpens();
}

// Holds one of the slot's locks, as a process inside a long export would,
// until told to go on.
VORN_CHILD_ROUTINE(hold_lock) {
  platform::Event* go = platform::OpenNamedEvent(kChildGo);
  if (go == nullptr || args.empty()) return 30;
  if (!testing::SeamAttach(FamilyId::Adc4848, 0)) return 31;
  ProcessSlot& local = testing::LocalOf(FamilyId::Adc4848, 0);
  DeviceTable& table = testing::TableOf(FamilyId::Adc4848);
  const bool data = args[0] == "data";
  platform::Event* lock = data ? local.DataLock : local.CommandLock;
  std::uint64_t& holder = data ? table.slots[0].DataLockHolder : table.slots[0].CommandLockHolder;
  if (!Holds(TakeNamedLock(lock, holder, 5000)) || !Report()) return 32;
  platform::WaitEvent(go, 30000);
  platform::CloseEvent(go);
  ReleaseNamedLock(lock, holder);
  RetireProcessObjects(local);
  return 0;
}

// Close from the main thread while a helper thread is inside `call`; the call
// must answer one of `accepted` and the process go on.
void ExpectCloseDuringCall(const std::function<std::uint32_t()>& call, std::vector<std::uint32_t> accepted) {
  std::atomic<bool> entered{false};
  auto answer = std::async(std::launch::async, [&] {
    entered = true;
    return call();
  });
  while (!entered.load()) std::this_thread::yield();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(VornClose_4848(0, 200), ResultOk);
  ASSERT_EQ(answer.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  const std::uint32_t result = answer.get();
  EXPECT_NE(std::find(accepted.begin(), accepted.end(), result), accepted.end()) << "answered " << result;
}

struct WaitingCall {
  const char* name;
  const char* lock;  // which lock the other process holds
  std::function<std::uint32_t()> call;
  std::vector<std::uint32_t> accepted;
};

TEST_F(ProcessDeath, CloseWhileAnotherThreadWaitsInsideAnExportEndsThatExportWithACode) {
  static DeviceData record{};
  const WaitingCall cases[] = {
      {"GetData waiting for the data lock",
       "data",
       [] { return VornGetData_4848(0, 2000, &record); },
       {ResultNotOpen, ResultRecordLockTimeout}},
      {"PutData waiting for the data lock",
       "data",
       [] { return VornPutData_4848(0, 2000, &record); },
       {ResultNotOpen, ResultRecordLockTimeout}},
      {"LockCommands waiting", "command", [] { return VornLockCommands_4848(0); }, {ResultNotOpen, ResultOk}},
      {"Exclusive1Open waiting for the command lock",
       "command",
       [] { return VornExclusive1Open_4848(0, 500); },
       {ResultNotOpen}},
  };
  for (const WaitingCall& c : cases) {
    SCOPED_TRACE(c.name);
    testing::SeamReset(FamilyId::Adc4848);
    SeamOwnSlot0(false);
    const int child = SpawnChild("hold_lock", {c.lock});
    ASSERT_GT(child, 0);
    ASSERT_EQ(platform::WaitEvent(ready_, 20000), platform::WaitResult::Obtained);
    ExpectCloseDuringCall(c.call, c.accepted);
    platform::SignalEvent(go_);
    EXPECT_EQ(WaitChild(child), 0);
  }
}

TEST_F(ProcessDeath, CloseWhileAnotherThreadWaitsForTheDeviceEndsThatExportWithACode) {
  DevsimProcess sim(kOneDevice);
  ASSERT_TRUE(sim.running());
  ASSERT_TRUE(testing::SwitchOn(testing::Exports4848()));
  for (int round = 0; round < 3; ++round) {
    ASSERT_EQ(VornOpen_4848(0, kLinkTimeout, 1000, 0), ResultOk);
    ASSERT_EQ(sim.Control("fault no-ack"), "ok");
    std::uint8_t blocks[1024] = {0x44};
    DeviceData record{};
    record.commandBytes = 1024;
    ExpectCloseDuringCall([&] { return VornSendCommandEx_4848(0, 1500, &record, blocks); },
                          {ResultReplyTimeout, ResultThreadTimeout, ResultNotOpen});
    testing::AwaitWorkersEnded(FamilyId::Adc4848);
    ASSERT_EQ(sim.Control("clear"), "ok");
  }
}

// Opens slot 0, whose data lock the parent holds, with the given command
// time-out, once it has told the parent it is about to; exits 0 when Open
// answered 0 after waiting for the parent's hold (which lasts at least 800 ms
// from that report on).
VORN_CHILD_ROUTINE(open_with_timeout) {
  const auto timeout = static_cast<std::int32_t>(std::stol(args.at(0)));
  if (!Report()) return 30;
  const Clock::time_point start = Clock::now();
  const std::uint32_t result = VornOpen_4848(0, kLinkTimeout, timeout, 0);
  if (result != ResultOk) return 40 + static_cast<int>(result & 0xF);
  return ElapsedMs(start) >= 500 ? 0 : 50;
}

TEST_F(ProcessDeath, AnAttachWaitOfThreeTimesAHugeTimeOutDoesNotWrapToAFewMilliseconds) {
  SeamOwnSlot0(false);
  std::uint64_t& holder = table().slots[0].DataLockHolder;
  ASSERT_TRUE(Holds(TakeNamedLock(local().DataLock, holder, 1000)));
  // 3 × 1431655766 is 2 in 32 bits.
  const int child = SpawnChild("open_with_timeout", {"1431655766"});
  ASSERT_GT(child, 0);
  ASSERT_EQ(platform::WaitEvent(ready_, 20000), platform::WaitResult::Obtained);
  std::this_thread::sleep_for(std::chrono::milliseconds(800));
  ReleaseNamedLock(local().DataLock, holder);
  EXPECT_EQ(WaitChild(child, 30000), 0) << "the attach gave up at once (4x: 524801) or came too early (50)";
}

}  // namespace
}  // namespace vorn
