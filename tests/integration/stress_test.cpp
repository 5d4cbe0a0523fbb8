// Eight processes using two simulated devices at once for a bounded time,
// with mixed operations: record reads and writes, readiness, start and stop,
// configuration, commands, the command lock and exclusive access. Every call
// must answer within its time-out bound, no record read may be torn (part of
// one writer's record and part of another's), the input ring of the device
// that streams throughout must hold the device's waveform, and nothing may
// be left behind when everyone has closed. Bursts of back-to-back writes and
// reads of one record give a torn copy its chance to show.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "family_exports.h"
#include "child_process.h"
#include "platform/kernel.h"
#include "sim_radio.h"
#include "test_seam.h"
#include "waveform.h"

namespace vorn {
namespace {

using Clock = std::chrono::steady_clock;
using testing::DevsimProcess;

constexpr int kProcesses = 8;
constexpr int kRunSeconds = 12;
constexpr std::int32_t kTimeout = 300;
constexpr std::int32_t kLinkTimeout = 10000;
constexpr std::int32_t kOpenTimeout = 5000;
// Beyond this a call has waited longer than any of its time-outs adds up to
// (the lock, the token, the reply, a stream's drain), with room for a loaded
// machine: it hangs.
constexpr long kCallBoundMs = 20 * kTimeout + 5000;
// Slot 0 takes every operation, Start and Stop included; slot 1 streams
// from start to end and takes only what leaves its stream and ring alone
// (PutData, also inside the exclusive-access operations, sets the ring
// lengths).
constexpr int kMixedSlot = 0;
constexpr int kBurstLength = 50;
constexpr int kStreamingSlot = 1;

// A writer's mark: the same byte in every reserved byte PutData keeps, so a
// record read back with two different bytes there is torn.
void Mark(DeviceData& record, std::uint8_t mark) {
  std::memset(record.reserved856, mark, sizeof record.reserved856);
  std::memset(record.reserved722, mark, sizeof record.reserved722);
}

bool Torn(const DeviceData& record) {
  const std::uint8_t first = record.reserved856[0];
  for (std::uint8_t byte : record.reserved856) {
    if (byte != first) return true;
  }
  for (std::uint8_t byte : record.reserved722) {
    if (byte != first) return true;
  }
  return false;
}

// The samples just behind the write position follow the waveform's ramp.
bool RingFollowsWaveform(const std::uint16_t* ring, const DeviceData& record) {
  const std::uint32_t length = record.adcBufferSize;
  if (ring == nullptr || length == 0 || record.adcPacketCount < 4) return true;
  const std::uint32_t end = record.adcWritePos % length;
  for (std::uint32_t back = 2; back <= 2 * devsim::kWaveformSamplesPerPacket; ++back) {
    const std::uint16_t later = ring[(end + length - back + 1) % length];
    const std::uint16_t earlier = ring[(end + length - back) % length];
    if (static_cast<std::uint16_t>(later - earlier) != devsim::kWaveformStep) return false;
  }
  return true;
}

struct Tally {
  long calls = 0;
  long slow = 0;
  long torn = 0;
  long offWaveform = 0;
  long longestMs = 0;
  std::string slowest;
};

class Worker {
 public:
  explicit Worker(int index)
      : random_(static_cast<unsigned>(index * 7919 + 17)), mark_(static_cast<std::uint8_t>(index + 1)) {}

  bool Open() {
    // Attaching waits for the device's lock, which the others keep busy: a
    // longer time-out than the calls'.
    for (int slot : {kMixedSlot, kStreamingSlot}) {
      if (VornOpen_4848(slot, kLinkTimeout, kOpenTimeout, 0) != ResultOk) return false;
    }
    DeviceData record{};
    record.ioSelect = 0;
    if (VornBuffer_4848(kStreamingSlot, kTimeout, &record) != ResultOk) return false;
    ring_ = reinterpret_cast<const std::uint16_t*>(static_cast<std::uintptr_t>(record.adcBufferView));
    return true;
  }

  void Run(int seconds) {
    const Clock::time_point end = Clock::now() + std::chrono::seconds(seconds);
    while (Clock::now() < end) {
      const int slot = Pick(2) == 0 ? kStreamingSlot : kMixedSlot;
      if (slot == kMixedSlot && Pick(8) == 0) {
        RecordBurst(slot);
        continue;
      }
      Timed(slot, [&] { return slot == kStreamingSlot ? ReadOnly(slot) : OneOperation(slot); });
    }
  }

  void Close() {
    DeviceData record{};
    record.ioSelect = 0;
    VornRemBuffer_4848(kStreamingSlot, kTimeout, &record);
    for (int slot : {kMixedSlot, kStreamingSlot}) VornClose_4848(slot, kTimeout);
  }

  const Tally& tally() const { return tally_; }

 private:
  int Pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(random_); }

  template <typename Call>
  void Timed(int slot, Call call) {
    const Clock::time_point start = Clock::now();
    const char* name = call();
    const long ms =
        static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
    ++tally_.calls;
    if (ms > tally_.longestMs) {
      tally_.longestMs = ms;
      tally_.slowest = std::string(name) + " on slot " + std::to_string(slot);
    }
    if (ms > kCallBoundMs) ++tally_.slow;
  }

  const char* Read(int slot) {
    DeviceData record{};
    if (VornGetData_4848(slot, kTimeout, &record) != ResultOk) return "GetData";
    if (Torn(record)) ++tally_.torn;
    if (slot == kStreamingSlot && !RingFollowsWaveform(ring_, record)) ++tally_.offWaveform;
    return "GetData";
  }

  const char* Write(int slot) {
    DeviceData record{};
    if (VornGetData_4848(slot, kTimeout, &record) != ResultOk) return "GetData";
    Mark(record, mark_);
    VornPutData_4848(slot, kTimeout, &record);
    return "PutData";
  }

  // Writes and reads back-to-back, many times: where a torn record shows.
  void RecordBurst(int slot) {
    for (int i = 0; i < kBurstLength; ++i) {
      Timed(slot, [&] { return Write(slot); });
      Timed(slot, [&] { return Read(slot); });
    }
  }

  const char* ReadOnly(int slot) {
    switch (Pick(4)) {
      case 0: VornGetReady_4848(slot); return "GetReady";
      case 1:
        VornLockCommands_4848(slot);
        VornUnLockCommands_4848(slot);
        return "LockCommands";
      default: return Read(slot);
    }
  }

  const char* OneOperation(int slot) {
    DeviceData record{};
    std::uint8_t block[512] = {0x21, 0x43};
    switch (Pick(16)) {
      case 0:
      case 12:
      case 13: return Read(slot);
      case 1:
      case 14:
      case 15: return Write(slot);
      case 2: VornGetReady_4848(slot); return "GetReady";
      case 3:
        VornLockCommands_4848(slot);
        VornUnLockCommands_4848(slot);
        return "LockCommands";
      case 4:
        if (VornExclusive1Open_4848(slot, kTimeout) == ResultOk) VornExclusive1Close_4848(slot, kTimeout);
        return "Exclusive1Open";
      case 5: VornGetInfo_4848(slot, kTimeout, &record); return "GetInfo";
      case 6:
        if (VornGetData_4848(slot, kTimeout, &record) == ResultOk) VornPutInfo_4848(slot, kTimeout, &record);
        return "PutInfo";
      case 7:
        record.commandBytes = 512;
        VornSendCommandEx_4848(slot, kTimeout, &record, block);
        return "SendCommandEx";
      case 8:
        record.commandBytes = 512;
        VornReceiveCommandEx_4848(slot, kTimeout, &record, block);
        return "ReceiveCommandEx";
      case 9:
        if (VornGetData_4848(slot, kTimeout, &record) != ResultOk) return "GetData";
        record.ioSelect = 0;
        VornStart_4848(slot, kTimeout, &record);
        return "Start";
      case 10:
        record.ioSelect = 0;
        VornStop_4848(slot, kTimeout, &record);
        return "Stop";
      default: VornGetDigInput_4848(slot, kTimeout, &record); return "GetDigInput";
    }
  }

  std::mt19937 random_;
  std::uint8_t mark_;
  const std::uint16_t* ring_ = nullptr;
  Tally tally_;
};

// One of the eight: opens both devices, runs the mix, closes, and writes its
// tally to the file it is given.
VORN_CHILD_ROUTINE(stress_worker) {
  if (args.size() < 2) return 30;
  Worker worker(std::stoi(args[0]));
  if (!worker.Open()) return 31;
  worker.Run(kRunSeconds);
  worker.Close();
  const Tally& t = worker.tally();
  std::ofstream out(args[1]);
  out << t.calls << ' ' << t.slow << ' ' << t.torn << ' ' << t.offWaveform << ' ' << t.longestMs << ' ' << t.slowest
      << '\n';
  return out ? 0 : 32;
}

constexpr const wchar_t* kOwnerReady = L"StressOwnerReady";
constexpr const wchar_t* kOwnerEnd = L"StressOwnerEnd";

// The owner of the streaming device: a process of its own, because a
// process has one link per family, to one device.
VORN_CHILD_ROUTINE(stress_stream_owner) {
  platform::Event* ready = platform::OpenNamedEvent(kOwnerReady);
  platform::Event* end = platform::OpenNamedEvent(kOwnerEnd);
  if (ready == nullptr || end == nullptr) return 30;
  if (VornOpen_4848(kStreamingSlot, kLinkTimeout, kTimeout, 0) != ResultOk) return 31;
  DeviceData record{};
  if (VornGetData_4848(kStreamingSlot, kTimeout, &record) != ResultOk) return 32;
  record.ioSelect = 0;
  if (VornStart_4848(kStreamingSlot, kTimeout, &record) != ResultOk) return 33;
  platform::SignalEvent(ready);
  int result = platform::WaitEvent(end, (kRunSeconds + 60) * 1000) == platform::WaitResult::Obtained ? 0 : 34;
  if (VornStop_4848(kStreamingSlot, 1000, &record) != ResultOk) result = 35;
  if (VornClose_4848(kStreamingSlot, 1000) != ResultOk) result = 36;
  platform::CloseEvent(ready);
  platform::CloseEvent(end);
  return result;
}

bool AnyObjectLeft(int slot) {
  for (ObjectKind kind : {ObjectKind::CommandLock, ObjectKind::DataLock, ObjectKind::ThreadSignal,
                          ObjectKind::RequestPosted, ObjectKind::OpenLock}) {
    if (platform::Event* event = platform::OpenNamedEvent(NameOf(kFamily4848, kind, slot).text)) {
      platform::CloseEvent(event);
      return true;
    }
  }
  return false;
}

TEST(Stress, EightProcessesOnTwoDevicesStayWithinBoundsAndLeaveNothingBehind) {
  testing::SeamReset(FamilyId::Adc4848);
  DevsimProcess sim({"family=4848,address=000000000001", "family=4848,address=000000000002"}, {"--rate", "400"});
  ASSERT_TRUE(sim.running());
  ASSERT_TRUE(testing::SwitchOn(testing::Exports4848()));
  // This process owns the first device, a process of its own the second,
  // which streams throughout.
  ASSERT_EQ(VornOpen_4848(kMixedSlot, kLinkTimeout, kTimeout, 0), ResultOk);
  platform::Event* ownerReady = platform::CreateNamedEvent(kOwnerReady, false);
  platform::Event* ownerEnd = platform::CreateNamedEvent(kOwnerEnd, false);
  ASSERT_TRUE(ownerReady != nullptr && ownerEnd != nullptr);
  const int owner = testing::SpawnChild("stress_stream_owner");
  ASSERT_GT(owner, 0);
  ASSERT_EQ(platform::WaitEvent(ownerReady, 30000), platform::WaitResult::Obtained);

  const std::string dir = testing::RadioDirectory();
  std::vector<int> children;
  for (int i = 0; i < kProcesses; ++i) {
    children.push_back(testing::SpawnChild("stress_worker", {std::to_string(i), dir + "/tally-" + std::to_string(i)}));
    ASSERT_GT(children.back(), 0);
  }
  Tally total;
  for (int i = 0; i < kProcesses; ++i) {
    EXPECT_EQ(testing::WaitChild(children[i], (kRunSeconds + 60) * 1000), 0) << "worker " << i;
    std::ifstream in(dir + "/tally-" + std::to_string(i));
    Tally t;
    in >> t.calls >> t.slow >> t.torn >> t.offWaveform >> t.longestMs;
    std::getline(in, t.slowest);
    EXPECT_GT(t.calls, 0) << "worker " << i;
    total.calls += t.calls;
    total.slow += t.slow;
    total.torn += t.torn;
    total.offWaveform += t.offWaveform;
    if (t.longestMs > total.longestMs) {
      total.longestMs = t.longestMs;
      total.slowest = t.slowest;
    }
  }
  std::printf("stress: %ld calls in %d s by %d processes; longest %ld ms (%s)\n", total.calls, kRunSeconds, kProcesses,
              total.longestMs, total.slowest.c_str());
  EXPECT_EQ(total.slow, 0) << "calls beyond their bound; longest " << total.longestMs << " ms:" << total.slowest;
  EXPECT_EQ(total.torn, 0) << "torn records";
  EXPECT_EQ(total.offWaveform, 0) << "reads of the ring off the waveform";

  platform::SignalEvent(ownerEnd);
  EXPECT_EQ(testing::WaitChild(owner, 30000), 0) << "the streaming device's owner";
  platform::CloseEvent(ownerReady);
  platform::CloseEvent(ownerEnd);
  DeviceData record{};
  record.ioSelect = 0;
  VornStop_4848(kMixedSlot, 1000, &record);
  EXPECT_EQ(VornClose_4848(kMixedSlot, 1000), ResultOk);
  for (int slot : {kMixedSlot, kStreamingSlot}) EXPECT_EQ(VornGetReady_4848(slot), StateClosed);
  testing::AwaitWorkersEnded(FamilyId::Adc4848);
  for (int slot : {kMixedSlot, kStreamingSlot}) EXPECT_FALSE(AnyObjectLeft(slot)) << "slot " << slot;
}

}  // namespace
}  // namespace vorn
