// Start, Stop and Flag off their main roads, and ReceiveCommand's wait for
// the receive thread:
// - Start's refusals (257, 258) and the caller's callStatus they leave;
// - the codes of a ParamWrite that fails (Start, Stop, PutInfo), per side and
//   per way it failed;
// - an input Start while the output side runs, with a failed send pending,
//   moving the output ring back to its start;
// - the run values of every Start and Stop as the library sent them,
//   including a Stop too short to wait for any acknowledgement;
// - Flag's failure answers, which still hand over the slot's reply image;
// - ReceiveCommand holding back while the receive thread streams.
// A slot put into the open state by the seam plays the device where no
// answer is needed; vorn-devsim where the images must reach a device.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "family_exports.h"
#include "platform/kernel.h"
#include "protocol/link_packet.h"
#include "record/device_data.h"
#include "sim_radio.h"
#include "test_seam.h"
#include "link/slot_links.h"

namespace vorn {
namespace {

using testing::DevsimProcess;

constexpr FamilyId kFamily = FamilyId::Adc4848;
constexpr std::int32_t kTimeout = 1000;
// Calls that are expected to run out: the seam's slot has no control thread.
constexpr std::int32_t kShortTimeout = 50;
constexpr std::uint32_t kUntouched = 0xC0FFEE;
// A Stop time-out that leaves no round of acknowledgement polling.
constexpr std::int32_t kNoPolling = 9;
constexpr int kShortAttempts = 20;

DeviceTable& Table() { return testing::TableOf(kFamily); }
SharedRecord& Record0() { return Table().slots[0].Record; }

// ---- Start's refusals ---------------------------------------------------------------

class StartRefusals : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::SeamReset(kFamily);
    ASSERT_TRUE(testing::SeamFirstOpen(kFamily, 0, true));
    VORN_SHARED_FIELD(Record0(), adcEnabledCount).store(1);
    VORN_SHARED_FIELD(Record0(), adcBlockSize).store(252);
    VORN_SHARED_FIELD(Record0(), adcBufferSize).store(8388608);
    VORN_SHARED_FIELD(Record0(), dacBlockSize).store(252);
    VORN_SHARED_FIELD(Record0(), dacBufferSize).store(8388608);
  }
  void TearDown() override { testing::SeamReset(kFamily); }
};

TEST_F(StartRefusals, ARefusedStartAnswersItsCodeAndOnTheOutputSideLeavesCallStatus1) {
  struct Case {
    const char* name;
    std::uint16_t ioSelect;
    std::uint16_t adcRunning;
    std::uint32_t dacRunning;
    std::uint16_t adcEnabledCount;
    std::uint32_t adcBufferSize;
    std::uint32_t dacBufferSize;
    std::uint32_t expected;
    std::uint32_t callStatus;
  };
  const Case cases[] = {
      {"input already running", 0, 1, 0, 1, 8388608, 8388608, ResultRefused, kUntouched},
      {"no input channel", 0, 0, 0, 0, 8388608, 8388608, ResultRefused, kUntouched},
      {"input ring below two blocks", 0, 0, 0, 1, 503, 8388608, ResultBadBufferSize, kUntouched},
      {"input ring above the maximum", 0, 0, 0, 1, 8388609, 8388608, ResultBadBufferSize, kUntouched},
      {"output already running", 1, 0, 1, 1, 8388608, 8388608, ResultRefused, 1},
      {"output ring below two blocks", 1, 0, 0, 1, 8388608, 503, ResultBadBufferSize, 1},
      {"output ring above the maximum", 2, 0, 0, 1, 8388608, 8388609, ResultBadBufferSize, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    VORN_SHARED_FIELD(Record0(), adcRunning).store(c.adcRunning);
    VORN_SHARED_FIELD(Record0(), dacRunning).store(c.dacRunning);
    VORN_SHARED_FIELD(Record0(), adcEnabledCount).store(c.adcEnabledCount);
    VORN_SHARED_FIELD(Record0(), adcBufferSize).store(c.adcBufferSize);
    VORN_SHARED_FIELD(Record0(), dacBufferSize).store(c.dacBufferSize);
    DeviceData record{};
    record.ioSelect = c.ioSelect;
    record.callStatus = kUntouched;
    EXPECT_EQ(VornStart_4848(0, kShortTimeout, &record), c.expected);
    EXPECT_EQ(record.callStatus, c.callStatus);
    EXPECT_EQ(VORN_SHARED_FIELD(Record0(), adcRunning).load(), c.adcRunning) << "a refusal starts nothing";
    EXPECT_EQ(VORN_SHARED_FIELD(Record0(), dacRunning).load(), c.dacRunning);
    EXPECT_EQ(platform::WaitEvent(testing::LocalOf(kFamily, 0).DataLock, 0), platform::WaitResult::Obtained)
        << "the device's lock is released";
    platform::SignalEvent(testing::LocalOf(kFamily, 0).DataLock);
  }
}

TEST_F(StartRefusals, AnInputStartWhileOutputRunsRewindsTheOutputRingOnlyAfterAFailedSend) {
  const struct {
    std::int32_t sendFailed;
    std::uint32_t dacReadPos;
  } cases[] = {{1, 0}, {0, 777}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sendFailed);
    VORN_SHARED_FIELD(Record0(), adcRunning).store(0);
    VORN_SHARED_FIELD(Record0(), dacRunning).store(1);
    VORN_SHARED_FIELD(Record0(), dacReadPos).store(777);
    Store(Table().slots[0].SendFailed, c.sendFailed);
    DeviceData record{};
    record.ioSelect = 0;
    // No control thread takes the image: the send fails without the token.
    EXPECT_EQ(VornStart_4848(0, kShortTimeout, &record), ResultReplyTimeout + 1);
    EXPECT_EQ(VORN_SHARED_FIELD(Record0(), dacReadPos).load(), c.dacReadPos);
    EXPECT_EQ(VORN_SHARED_FIELD(Record0(), adcRunning).load(), 1) << "a failed input send leaves the side running";
  }
}

// A ParamWrite that does not go through answers a code of its operation and
// side, and of how it failed: no token for the request (none is in the slot,
// the seam having no control thread), or a request that never completed (the
// token put there, nobody to serve it).
TEST_F(StartRefusals, AParamWriteThatFailsAnswersTheCodeOfItsOperationSideAndWay) {
  using Operation = std::uint32_t(VORN_CALL*)(std::int32_t, std::int32_t, VornDeviceData*);
  const struct {
    const char* name;
    Operation operation;
    std::uint16_t ioSelect;
    bool tokenThere;
    std::uint32_t expected;
  } cases[] = {
      {"input start, no token", VornStart_4848, 0, false, 0x80204},
      {"input start, not completed", VornStart_4848, 0, true, 0x80205},
      {"output start, no token", VornStart_4848, 1, false, 0x80206},
      {"output start, not completed", VornStart_4848, 1, true, 0x80207},
      {"input stop, no token", VornStop_4848, 0, false, 0x80202},
      {"input stop, not completed", VornStop_4848, 0, true, 0x80203},
      {"output stop, no token", VornStop_4848, 1, false, 0x80204},
      {"output stop, not completed", VornStop_4848, 1, true, 0x80205},
      {"PutInfo, no token", VornPutInfo_4848, 0, false, 0x80201},
      {"PutInfo, not completed", VornPutInfo_4848, 0, true, 0x80202},
  };
  platform::Event* token = testing::LocalOf(kFamily, 0).ThreadSignal;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    VORN_SHARED_FIELD(Record0(), adcRunning).store(0);
    VORN_SHARED_FIELD(Record0(), dacRunning).store(0);
    if (c.tokenThere) platform::SignalEvent(token);
    DeviceData record{};
    record.ioSelect = c.ioSelect;
    EXPECT_EQ(c.operation(0, kShortTimeout, &record), c.expected);
    platform::WaitEvent(token, 0);  // the token a request that timed out handed back
  }
}

// ---- the run values on the wire -------------------------------------------------------

class RunValues : public ::testing::Test {
 protected:
  void SetUp() override { testing::SeamReset(kFamily); }
  void TearDown() override { VornClose_4848(0, kTimeout); }
};

// The run values (words 2 and 3) of every parameter write the link sent since
// `sentBefore` packets.
std::vector<std::pair<std::int16_t, std::int16_t>> RunValuesSentSince(std::uint32_t sentBefore) {
  const CBthSocket& link = LinkSocket(DriverFor(kFamily), 0);
  std::vector<std::pair<std::int16_t, std::int16_t>> values;
  for (std::uint32_t count = sentBefore + 1; count <= link.CountsNow().txCount; ++count) {
    const LinkPacket packet = LinkPacket::FromBytes(link.SentHistory()[count % CBthSocket::kHistoryEntries]);
    if (packet.d(0) != kParamWriteWord) continue;
    values.emplace_back(static_cast<std::int16_t>(packet.w(2)), static_cast<std::int16_t>(packet.w(3)));
  }
  return values;
}

TEST_F(RunValues, EveryStartAndStopSendsTheRunValuesOfItsSide) {
  DevsimProcess sim({"family=4848,address=000000000001"}, {"--rate", "1000"});
  ASSERT_TRUE(sim.running());
  ASSERT_TRUE(testing::SwitchOnAndOpen(testing::Exports4848(), 0, 10000, kTimeout));
  DeviceData record{};
  ASSERT_EQ(VornGetData_4848(0, kTimeout, &record), ResultOk);
  record.adcChannelMask = 1;
  ASSERT_EQ(VornPutInfo_4848(0, kTimeout, &record), ResultOk);

  enum class Op { Start, Stop };
  using Values = std::vector<std::pair<std::int16_t, std::int16_t>>;
  const struct {
    const char* name;
    Op op;
    std::uint16_t ioSelect;
    Values sent;
  } steps[] = {
      {"start input", Op::Start, 0, {{1, 0}}},
      {"stop input", Op::Stop, 0, {{-1, -1}, {0, 0}}},
      {"start output", Op::Start, 1, {{0, 1}}},
      {"start input while output runs", Op::Start, 0, {{1, 1}}},
      {"stop input of both sides", Op::Stop, 0, {{-1, -1}, {0, 0}}},
      {"start output again", Op::Start, 1, {{0, 1}}},
      {"stop output", Op::Stop, 1, {{0, -1}}},
  };
  const CBthSocket& link = LinkSocket(DriverFor(kFamily), 0);
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    ASSERT_EQ(VornGetData_4848(0, kTimeout, &record), ResultOk);
    record.ioSelect = step.ioSelect;
    const std::uint32_t before = link.CountsNow().txCount;
    const auto operation = step.op == Op::Start ? VornStart_4848 : VornStop_4848;
    ASSERT_EQ(operation(0, kTimeout, &record), ResultOk);
    EXPECT_EQ(RunValuesSentSince(before), step.sent);
  }
}

// The control thread's side of the command channel, played by the test on
// the seam's slot: every posted request completes at once, and the command
// buffer of each is kept.
class ChannelResponder {
 public:
  ChannelResponder() : thread_([this] { Serve(); }) {
    platform::SignalEvent(testing::LocalOf(kFamily, 0).ThreadSignal);  // the token starts free
  }
  ~ChannelResponder() {
    stop_ = true;
    thread_.join();
  }
  std::vector<std::pair<std::int16_t, std::int16_t>> RunValues() {
    std::lock_guard<std::mutex> guard(mutex_);
    return runValues_;
  }

 private:
  void Serve() {
    ProcessSlot& local = testing::LocalOf(kFamily, 0);
    while (!stop_) {
      if (Shared(Table().slots[0].RequestWord).load() == 0) {
        std::this_thread::yield();
        continue;
      }
      const LinkPacket packet = LinkPacket::FromBytes(local.CommandView.load());
      {
        std::lock_guard<std::mutex> guard(mutex_);
        runValues_.emplace_back(static_cast<std::int16_t>(packet.w(2)), static_cast<std::int16_t>(packet.w(3)));
      }
      Shared(Table().slots[0].RequestWord).store(0);
      // The completion names the request, as the control thread's does.
      Shared(Table().slots[0].RequestOutcome).store(0);
      Shared(Table().slots[0].CompletedSerial).store(Shared(Table().slots[0].RequestSerial).load());
      platform::SignalEvent(local.ThreadSignal);
    }
  }

  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::vector<std::pair<std::int16_t, std::int16_t>> runValues_;
  std::thread thread_;
};

TEST(StopWithoutPolling, AStopTooShortForAPollingRoundStillSendsEveryImageOfItsSide) {
  using Values = std::vector<std::pair<std::int16_t, std::int16_t>>;
  const struct {
    const char* name;
    std::uint16_t ioSelect;
    Values sent;
  } cases[] = {
      {"input", 0, {{-1, -1}, {0, 0}}},
      {"output", 1, {{0, -1}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::SeamReset(kFamily);
    ASSERT_TRUE(testing::SeamFirstOpen(kFamily, 0, true));
    // No thread acknowledges the stop: only the polling rounds could wait.
    Store(Table().slots[0].Receive.StopAck, 0);
    Store(Table().slots[0].Output.StopAck, 0);
    DeviceData record{};
    record.ioSelect = c.ioSelect;
    record.callStatus = kUntouched;
    std::uint32_t result = 1;
    // Each exchange has only the Stop's time-out: on a loaded machine the
    // responder may miss it, and the Stop is tried again.
    Values sent;
    for (int attempt = 0; attempt < kShortAttempts && result != ResultOk; ++attempt) {
      ChannelResponder responder;
      const auto start = std::chrono::steady_clock::now();
      result = VornStop_4848(0, kNoPolling, &record);
      const double waited = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
      sent = responder.RunValues();
      if (result == ResultOk) {
        EXPECT_LT(waited, 2000.0) << "no acknowledgement is waited for";
      }
    }
    ASSERT_EQ(result, ResultOk);
    EXPECT_EQ(sent, c.sent);
    EXPECT_EQ(record.callStatus, 0u);
  }
  testing::SeamReset(kFamily);
}

// ---- Flag -------------------------------------------------------------------------

class FlagFailures : public ::testing::Test {
 protected:
  void SetUp() override { testing::SeamReset(kFamily); }
  void TearDown() override { testing::SeamReset(kFamily); }
};

TEST_F(FlagFailures, AFailedFlagStoresItsCodeAndStillHandsOverTheSlotsReplyImage) {
  constexpr std::uint64_t kImageCount = 0x0123456789ABCDEFull;
  constexpr std::uint64_t kCallerCount = 0x5555;
  const struct {
    const char* name;
    std::int32_t number;
    bool open;
    std::uint32_t expected;
    std::uint64_t count;  // the caller's adcPacketCount afterwards
  } cases[] = {
      {"no slot for the number", 77, false, ResultBadNumber, kCallerCount},
      {"not open", 0, false, ResultNotOpen, kImageCount},
      {"no answer in time", 0, true, ResultThreadTimeout, kImageCount},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::SeamReset(kFamily);
    if (c.open) {
      ASSERT_TRUE(testing::SeamFirstOpen(kFamily, 0, true));
    }
    std::memcpy(Table().slots[0].CommandSlot.bytes + 200, &kImageCount, sizeof kImageCount);
    DeviceData record{};
    record.adcPacketCount = kCallerCount;
    record.callStatus = kUntouched;
    EXPECT_EQ(VornFlag_4848(c.number, kShortTimeout, &record), c.expected);
    EXPECT_EQ(record.callStatus, c.expected);
    EXPECT_EQ(record.adcPacketCount, c.count);
  }
}

// ---- ReceiveCommand while the receive thread streams ------------------------------------

// It holds back for as long as its time-out, no longer: the busy flag is the
// family's, and a stream may run for hours.
TEST(ReceiveCommandWait, ReceiveCommandHoldsBackWhileTheReceiveThreadIsBusy) {
  testing::SeamReset(kFamily);
  ASSERT_TRUE(testing::SeamFirstOpen(kFamily, 0, true));
  Shared(Table().slots[0].ReceiveBusy).store(1);
  std::vector<std::uint8_t> data(512, 0xA5);
  DeviceData record{};
  record.commandBytes = 512;
  record.callStatus = 77;
  const auto start = std::chrono::steady_clock::now();
  const std::uint32_t result = VornReceiveCommandEx_4848(0, kShortTimeout, &record, data.data());
  const auto waited =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  EXPECT_GE(waited, kShortTimeout) << "ReceiveCommand went ahead while the receive thread was busy";
  EXPECT_EQ(result, ResultThreadTimeout);
  EXPECT_EQ(record.commandBytes, 0u) << "no block was transferred";
  EXPECT_EQ(record.callStatus, ResultThreadTimeout);
  EXPECT_EQ(data[0], 0xA5);
  // A count too short is refused at once, the caller's copy untouched.
  record.commandBytes = 511;
  record.callStatus = 77;
  EXPECT_EQ(VornReceiveCommandEx_4848(0, 60000, &record, data.data()), 5u);
  EXPECT_EQ(record.commandBytes, 511u);
  EXPECT_EQ(record.callStatus, 77u);
  Shared(Table().slots[0].ReceiveBusy).store(0);
  testing::SeamReset(kFamily);
}

}  // namespace
}  // namespace vorn
