// The link supervisor of a 4848 device against vorn-devsim. The device is
// opened with the smallest link time-out Open allows (10000 ms), so the
// supervisor checks it every 100 × 400 ms = 40 s; each test lives through
// about one or two of these periods, and every wait is bounded by them.
//
// - A link that the device drops half-way through a period is checked and
//   rebuilt within about half a period; the configuration goes to the device
//   again and acquisition that was running goes on in the ring.
// - An acquisition started shortly before a fall, which no check has seen,
//   is started again all the same: what ran at the fall runs again.
// - A reader polling the record during that restart sees the positions of
//   the interrupted run, then those of the new one, never the backup's.
// - A Stop the application calls once the link is back, before the check,
//   keeps the fallen run stopped; a run the application started again
//   itself is left as it is.
// - A link the supervisor rebuilds under a stream carries no stream before
//   its handshake: the receive thread is idle once it serves, a Stop there
//   halts and idles the device in order and a ReceiveCommand is not held off.
// - A healthy device that streams through a check keeps its link and its
//   acquisition.
// - While an exclusive access is held no check is made and nothing is
//   reconnected, even with a failed send pending.
// - A first check that fails (nothing backed up yet) reconnects and writes
//   the configuration again, but starts no acquisition.
// - A check whose answer never comes is followed by one reconnect whose
//   link carries the configuration at once: the device works again within
//   the check's two time-outs and one reconnect.
// - A reconnect loop that someone else ends while its last attempt failed
//   gives the device up: the supervisor stops the other threads and ends
//   with its give-up code.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdint>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "driver/worker_wake.h"
#include "family_exports.h"
#include "engine/supervisor_thread.h"
#include "engine/test_hooks.h"
#include "engine/worker.h"
#include "json_value.h"
#include "link/bth_socket.h"
#include "link/slot_links.h"
#include "link_waits.h"
#include "platform/kernel.h"
#include "sim_radio.h"
#include "test_seam.h"
#include "waveform.h"

namespace vorn {
namespace {

using devsim_test::JsonValue;
using testing::DevsimProcess;
using Clock = std::chrono::steady_clock;

constexpr std::int32_t kTimeout = 1000;
constexpr std::int32_t kLinkTimeout = 10000;
// The supervisor's period at that link time-out: LinkTimeout / 100 pauses of 400 ms.
constexpr std::chrono::milliseconds kPeriod{kLinkTimeout / 100 * 400};
// Room for what a check and a reconnect take beyond the pace itself: a check
// that gets no answer waits twice 2000 ms, each reconnect attempt up to
// 3000 ms for its parameter write.
constexpr std::chrono::milliseconds kCheckSlack{15000};
constexpr std::uint32_t kSamples = 252;
constexpr std::uint32_t kRingLength = 8388608;
constexpr std::uint32_t kChannelMask = 0x5;
const std::vector<std::string> kOneDevice = {"family=4848,address=000000000001"};
const std::vector<std::string> kRate = {"--rate", "200"};

DeviceData Record() {
  DeviceData record{};
  VornGetData_4848(0, kTimeout, &record);
  return record;
}

JsonValue DeviceReport(const DevsimProcess& sim) {
  const auto report = JsonValue::Parse(sim.Control("report"));
  return report ? (*report)["devices"][0] : JsonValue{};
}

// Polls `done` every 200 ms until it holds or `deadline` has passed.
bool AwaitUntil(Clock::time_point deadline, const std::function<bool()>& done) {
  for (;;) {
    if (done()) return true;
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
}

// The first ring position, from the start, that does not hold the waveform
// of packets 1, 2, ... up to `packets`; -1 when all do.
std::int64_t FirstMismatchFromStart(const std::uint16_t* ring, std::uint32_t packets) {
  for (std::uint32_t p = 0; p < packets; ++p) {
    for (std::uint32_t k = 0; k < kSamples; ++k) {
      const std::uint32_t at = p * kSamples + k;
      if (ring[at] != devsim::WaveformSample(p + 1, k)) return at;
    }
  }
  return -1;
}

class Supervisor : public ::testing::Test {
 protected:
  void SetUp() override { testing::SeamReset(FamilyId::Adc4848); }
  void TearDown() override { VornClose_4848(0, kTimeout); }

  DeviceTable& table() { return testing::TableOf(FamilyId::Adc4848); }

  // Stops the supervisor Open started and lowers the link time-out for the
  // supervisor of the test's own (it may go below what Open allows).
  void TakeOverTheSupervisor(std::int32_t linkTimeout) {
    Store(table().slots[0].Supervisor.Stop, 1);
    ASSERT_TRUE(AwaitUntil(Clock::now() + std::chrono::seconds(5),
                           [&] { return Load(table().slots[0].Supervisor.Running) == 0; }));
    Store(table().slots[0].Supervisor.Stop, 0);
    Store(table().LinkTimeout, linkTimeout);
  }

  // The supervisor of slot 0 on a thread of the test's own, counted as a
  // started worker counts itself; the future holds its result.
  static std::future<std::uint32_t> RunSupervisor() {
    Driver& driver = DriverFor(FamilyId::Adc4848);
    driver.local(0).LiveWorkers.fetch_add(1);
    return std::async(std::launch::async, [&driver] {
      engine::WorkerStart start;
      start.driver = &driver;
      start.slot = 0;
      start.kind = WorkerKind::Supervisor;
      return engine::LinkSupervisorThread(start);
    });
  }

  // Switches the family on, discovers and opens slot 0; the supervisor's
  // first period starts as Open returns.
  void Open() {
    ASSERT_TRUE(testing::SwitchOnAndOpen(testing::Exports4848(), 0, kLinkTimeout, kTimeout));
    opened_ = Clock::now();
    // Open waits for the other threads' readiness, not for the supervisor's
    // start: on a loaded machine it may come a moment later.
    ASSERT_TRUE(AwaitUntil(opened_ + std::chrono::seconds(10), [&] {
      return Load(table().slots[0].Supervisor.Running) == 1;
    })) << "the supervisor never started";
  }

  // A configuration of the test's own and the input ring's length.
  void Configure() {
    DeviceData record = Record();
    record.adcChannelMask = kChannelMask;
    ASSERT_EQ(VornPutInfo_4848(0, kTimeout, &record), ResultOk);
    record = Record();
    record.ioSelect = 0;
    record.adcBufferSize = kRingLength;
    ASSERT_EQ(VornBufferSize_4848(0, kTimeout, &record), ResultOk);
  }

  void StartInput() {
    DeviceData record = Record();
    record.ioSelect = 0;
    ASSERT_EQ(VornStart_4848(0, kTimeout, &record), ResultOk);
  }

  // The input ring mapped into this process.
  const std::uint16_t* InputRing() {
    DeviceData record = Record();
    record.ioSelect = 0;
    if (VornBuffer_4848(0, kTimeout, &record) != ResultOk) return nullptr;
    return reinterpret_cast<const std::uint16_t*>(static_cast<std::uintptr_t>(record.adcBufferView));
  }

  // Whether the ring takes packets: its count moves on between two looks.
  bool RingAdvances() {
    const std::uint64_t before = Record().adcPacketCount;
    return AwaitUntil(Clock::now() + std::chrono::seconds(5), [&] { return Record().adcPacketCount > before; });
  }

  Clock::time_point opened_;
};

// The device drops the link half-way through the supervisor's second period,
// while acquisition runs: the first check found the stream alive and kept
// the record as its backup. The next check finds the link dead (the control
// thread may have started over on its own as well), reconnects, writes the
// configuration again and starts acquisition again from that backup: the
// ring fills again from a new stream run of the device.
TEST_F(Supervisor, ALinkDroppedMidPeriodIsRebuiltAndTheRunningAcquisitionGoesOn) {
  DevsimProcess sim(kOneDevice, kRate);
  ASSERT_TRUE(sim.running());
  ASSERT_NO_FATAL_FAILURE(Open());
  ASSERT_NO_FATAL_FAILURE(Configure());
  const std::uint16_t* ring = InputRing();
  ASSERT_NE(ring, nullptr);
  ASSERT_NO_FATAL_FAILURE(StartInput());
  ASSERT_TRUE(RingAdvances());

  std::this_thread::sleep_until(opened_ + kPeriod + kPeriod / 2);
  ASSERT_TRUE(RingAdvances()) << "the first check left the stream alone";
  ASSERT_EQ(sim.Control("fault drop"), "ok");
  const Clock::time_point dropped = Clock::now();
  ASSERT_TRUE(AwaitUntil(dropped + std::chrono::seconds(5),
                         [&] { return DeviceReport(sim)["connections"]["dropped_by_fault"].u() == 1; }));
  JsonValue device = DeviceReport(sim);
  ASSERT_EQ(device["connections"]["accepted"].u(), 1u);
  ASSERT_EQ(device["stream"]["runs"].u(), 1u);
  const std::uint64_t writesBefore = device["received"]["param_write"].u();
  // The gap: nothing more reaches the ring.
  const DeviceData atGap = Record();

  // Checked and reconnected within about half a period of the drop.
  const Clock::time_point checkDue = dropped + kPeriod / 2 + kCheckSlack;
  ASSERT_TRUE(AwaitUntil(checkDue, [&] { return DeviceReport(sim)["connections"]["accepted"].u() >= 2; }))
      << "no reconnect within about half a period of the drop";
  // The configuration goes to the device again over the new link.
  ASSERT_TRUE(AwaitUntil(checkDue + kCheckSlack, [&] {
    return DeviceReport(sim)["received"]["param_write"].u() > writesBefore;
  })) << "no parameter write after the reconnect";
  EXPECT_EQ(DeviceReport(sim)["configuration"]["channel_mask"].u(), kChannelMask);
  ASSERT_TRUE(AwaitUntil(checkDue + kCheckSlack, [&] { return VornGetReady_4848(0) == StateReady; }))
      << "GetReady " << VornGetReady_4848(0) << ", SendFailed " << Load(table().slots[0].SendFailed);

  // Acquisition runs again: a new stream run of the device fills the ring
  // from its start with the waveform of packets 1, 2, ... The control thread
  // has rebuilt the link within seconds of the drop; the supervisor starts
  // the acquisition of its backup again at its check, about half a period
  // after the fall.
  ASSERT_TRUE(AwaitUntil(checkDue + kCheckSlack, [&] {
    const JsonValue d = DeviceReport(sim);
    return d["stream"]["runs"].u() >= 2 && d["input_running"].b();
  })) << "acquisition was not started again after the reconnect";
  ASSERT_TRUE(AwaitUntil(Clock::now() + std::chrono::seconds(10), [&] {
    const DeviceData record = Record();
    // A new run starts the ring again from position 0.
    return record.adcPacketCount != atGap.adcPacketCount && record.adcWritePos >= 20 * kSamples &&
           record.adcWritePos < atGap.adcWritePos;
  })) << "the ring does not fill after the gap";
  EXPECT_TRUE(RingAdvances());
  const DeviceData record = Record();
  EXPECT_EQ(record.adcRunning, 1);
  EXPECT_EQ(record.adcWritePos % kSamples, 0u);
  EXPECT_EQ(FirstMismatchFromStart(ring, record.adcWritePos / kSamples), -1);
}

// The application starts acquisition 5 s before the device drops the link,
// long before the supervisor's first check: no check has seen it running.
// The control thread rebuilds the link (one new connection; its handshake
// ends the acquisition) and the supervisor starts the acquisition that ran
// at the fall again at its next check: the ring fills again from a new
// stream run of the device.
TEST_F(Supervisor, ARunStartedShortlyBeforeAFallStreamsAgainAfterTheLinkReturns) {
  constexpr std::chrono::seconds kRunAgeAtFall{5};
  DevsimProcess sim(kOneDevice, kRate);
  ASSERT_TRUE(sim.running());
  ASSERT_NO_FATAL_FAILURE(Open());
  ASSERT_NO_FATAL_FAILURE(Configure());
  const std::uint16_t* ring = InputRing();
  ASSERT_NE(ring, nullptr);
  ASSERT_NO_FATAL_FAILURE(StartInput());
  const Clock::time_point started = Clock::now();
  ASSERT_TRUE(RingAdvances());
  std::this_thread::sleep_until(started + kRunAgeAtFall);
  ASSERT_LT(Clock::now(), opened_ + kPeriod) << "the run is no longer younger than a period";
  ASSERT_EQ(sim.Control("fault drop"), "ok");
  const Clock::time_point dropped = Clock::now();
  ASSERT_TRUE(AwaitUntil(dropped + std::chrono::seconds(5),
                         [&] { return DeviceReport(sim)["connections"]["dropped_by_fault"].u() == 1; }));
  const DeviceData atGap = Record();

  const Clock::time_point checkDue = dropped + kPeriod / 2 + kCheckSlack;
  ASSERT_TRUE(AwaitUntil(checkDue,
                         [&] {
                           const JsonValue d = DeviceReport(sim);
                           return d["stream"]["runs"].u() >= 2 && d["input_running"].b();
                         }))
      << "the acquisition was not started again; adcRunning " << Record().adcRunning << ", GetReady "
      << VornGetReady_4848(0);
  ASSERT_TRUE(AwaitUntil(Clock::now() + std::chrono::seconds(10), [&] {
    const DeviceData record = Record();
    return record.adcWritePos >= 20 * kSamples && record.adcWritePos < atGap.adcWritePos;
  })) << "the ring does not fill after the gap";
  EXPECT_TRUE(RingAdvances());
  const DeviceData record = Record();
  EXPECT_EQ(record.adcRunning, 1);
  EXPECT_EQ(FirstMismatchFromStart(ring, record.adcWritePos / kSamples), -1);
  EXPECT_EQ(DeviceReport(sim)["connections"]["accepted"].u(), 2u) << "one new connection for the drop";
}

// What a reader polling the record sees while the supervisor starts again
// the acquisition that a fall interrupted, after the supervisor's check had
// backed up the streaming record and the application had given the input
// ring a new length while the link was down. The packet count moves forward
// with the stream, or starts over with a new run; the write position too,
// and it always lies within the ring's length as published with it. The
// record never shows the backup's place in the ring (of an earlier moment, or
// of the ring as it was), from which a reader would take packets a second
// time. The check must fall before the drop, so to keep the test short a
// supervisor of the test's own replaces Open's, with a period of 12 s (the
// link time-out lowered below what Open allows), and the restart is held for
// 100 ms after the restore so that the reader cannot miss the record as the
// restore left it.
TEST_F(Supervisor, ARestartKeepsThePlaceInTheRingThatTheRecordPublishes) {
  constexpr std::int32_t kShortLinkTimeout = 3000;
  constexpr std::chrono::milliseconds kShortPeriod{kShortLinkTimeout / 100 * 400};
  constexpr std::uint32_t kNewRingLength = kRingLength / 2;
  // Between two looks of the reader (1 ms apart, or more on a loaded
  // machine) the stream moves on by a few packets at most; a new run starts
  // from 0.
  constexpr std::uint64_t kStepMax = 200;
  constexpr std::uint64_t kNewRunStartMax = 100;
  DevsimProcess sim(kOneDevice, kRate);
  ASSERT_TRUE(sim.running());
  ASSERT_NO_FATAL_FAILURE(Open());
  ASSERT_NO_FATAL_FAILURE(Configure());
  ASSERT_NE(InputRing(), nullptr);
  ASSERT_NO_FATAL_FAILURE(TakeOverTheSupervisor(kShortLinkTimeout));
  engine::hooks::beforeRestart = [] { std::this_thread::sleep_for(std::chrono::milliseconds(100)); };

  const Clock::time_point supervised = Clock::now();
  std::future<std::uint32_t> supervisor = RunSupervisor();
  ASSERT_NO_FATAL_FAILURE(StartInput());
  ASSERT_TRUE(RingAdvances());
  // Past the first check, which backs up the streaming record, and a while
  // beyond it, so that the run has moved on from the backup.
  std::this_thread::sleep_until(supervised + kShortPeriod + std::chrono::seconds(4));

  struct Seen {
    std::uint32_t position;
    std::uint32_t length;
    std::uint64_t count;
  };
  std::vector<Seen> seen;
  std::atomic<bool> reading{true};
  std::thread reader([&] {
    while (reading.load()) {
      const DeviceData r = Record();
      const Seen now{r.adcWritePos, r.adcBufferSize, r.adcPacketCount};
      if (seen.empty() || seen.back().position != now.position || seen.back().length != now.length ||
          seen.back().count != now.count) {
        seen.push_back(now);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  ASSERT_EQ(sim.Control("fault drop"), "ok");
  const bool down = testing::AwaitLinkDown(VornGetReady_4848, 0, std::chrono::seconds(5)).has_value();
  DeviceData resized = Record();
  resized.ioSelect = 0;
  resized.adcBufferSize = kNewRingLength;
  const std::uint32_t resizedAnswer = VornBufferSize_4848(0, kTimeout, &resized);
  const bool restarted = AwaitUntil(Clock::now() + kShortPeriod + kCheckSlack, [&] {
    const JsonValue d = DeviceReport(sim);
    return d["stream"]["runs"].u() >= 2 && d["input_running"].b() && Record().adcPacketCount >= 20;
  });
  reading = false;
  reader.join();
  Store(table().slots[0].Supervisor.Stop, 1);
  EXPECT_EQ(supervisor.wait_for(std::chrono::seconds(15)), std::future_status::ready);
  engine::hooks::beforeRestart = nullptr;
  ASSERT_TRUE(down) << "the drop was not noticed";
  ASSERT_EQ(resizedAnswer, ResultOk);
  ASSERT_TRUE(restarted) << "the acquisition was not started again";
  EXPECT_EQ(Record().adcBufferSize, kNewRingLength) << "the restart brought back the ring's old length";

  std::size_t newRuns = 0;
  for (std::size_t i = 1; i < seen.size(); ++i) {
    const Seen& was = seen[i - 1];
    const Seen& is = seen[i];
    SCOPED_TRACE("from packet " + std::to_string(was.count) + " at " + std::to_string(was.position) + " of " +
                 std::to_string(was.length) + " to packet " + std::to_string(is.count) + " at " +
                 std::to_string(is.position) + " of " + std::to_string(is.length));
    EXPECT_LT(is.position, is.length) << "a position beyond the ring";
    if (is.count < was.count) {
      ++newRuns;
      EXPECT_LT(is.count, kNewRunStartMax) << "the count went back to an earlier moment";
    } else {
      EXPECT_LE(is.count - was.count, kStepMax) << "the count jumped";
    }
    if (is.position < was.position) {
      EXPECT_LT(is.position, kNewRunStartMax * kSamples) << "the position went back to an earlier moment";
    } else {
      EXPECT_LE(is.position - was.position, kStepMax * kSamples) << "the position jumped";
    }
  }
  EXPECT_EQ(newRuns, 1u) << "the restart's run starts from 0";
}

// What the application does between a fall during an acquisition and the
// supervisor's next check, about half a period later, stands: a Stop once
// the link is back keeps the device stopped (the check starts nothing), and
// a run the application started again itself goes on as it is (the check
// starts no second one). A supervisor of the test's own replaces Open's,
// with a period of 20 s (the link time-out lowered below what Open allows),
// so that the check comes about 10 s after the fall: the link is back after
// about 3.5 s.
enum class AfterReturn { Stop, StartAgain };
class SupervisorAfterReturn : public Supervisor, public ::testing::WithParamInterface<AfterReturn> {};

TEST_P(SupervisorAfterReturn, WhatTheApplicationDidAfterTheLinkReturnedStandsAtTheCheck) {
  constexpr std::int32_t kShortLinkTimeout = 5000;
  constexpr std::chrono::milliseconds kHalfPeriod{kShortLinkTimeout / 200 * 400};
  const AfterReturn action = GetParam();
  DevsimProcess sim(kOneDevice, kRate);
  ASSERT_TRUE(sim.running());
  ASSERT_NO_FATAL_FAILURE(Open());
  ASSERT_NO_FATAL_FAILURE(Configure());
  ASSERT_NE(InputRing(), nullptr);
  ASSERT_NO_FATAL_FAILURE(TakeOverTheSupervisor(kShortLinkTimeout));
  std::future<std::uint32_t> supervisor = RunSupervisor();
  ASSERT_NO_FATAL_FAILURE(StartInput());
  ASSERT_TRUE(RingAdvances());

  ASSERT_EQ(sim.Control("fault drop"), "ok");
  const Clock::time_point dropped = Clock::now();
  ASSERT_TRUE(testing::AwaitLinkDown(VornGetReady_4848, 0, std::chrono::seconds(5)).has_value());
  ASSERT_TRUE(AwaitUntil(dropped + kHalfPeriod, [&] { return VornGetReady_4848(0) == StateReady; }))
      << "the link was not back before the check";
  const std::uint64_t readsAtReturn = DeviceReport(sim)["received"]["param_read"].u();
  DeviceData record = Record();
  record.ioSelect = 0;
  if (action == AfterReturn::Stop) {
    EXPECT_EQ(VornStop_4848(0, kTimeout, &record), ResultOk);
  } else {
    EXPECT_EQ(VornStart_4848(0, kTimeout, &record), ResultOk);
  }
  ASSERT_LT(Clock::now(), dropped + kHalfPeriod) << "the application's call came after the check";
  const std::uint64_t writesBefore = DeviceReport(sim)["received"]["param_write"].u();
  // The check: the supervisor's parameter read of an idle device (one that
  // streams is not asked: its samples show it alive), and a while for what
  // it may start after it.
  bool checked = true;
  if (action == AfterReturn::Stop) {
    checked = AwaitUntil(dropped + kHalfPeriod + kCheckSlack,
                         [&] { return DeviceReport(sim)["received"]["param_read"].u() > readsAtReturn; });
  } else {
    std::this_thread::sleep_until(dropped + kHalfPeriod + std::chrono::seconds(1));
  }
  std::this_thread::sleep_for(std::chrono::seconds(2));
  const JsonValue device = DeviceReport(sim);
  const DeviceData after = Record();
  Store(table().slots[0].Supervisor.Stop, 1);
  EXPECT_EQ(supervisor.wait_for(std::chrono::seconds(15)), std::future_status::ready);
  ASSERT_TRUE(checked) << "no check after the fall";
  EXPECT_EQ(device["received"]["param_write"].u(), writesBefore) << "the check started the acquisition again";
  EXPECT_EQ(device["connections"]["accepted"].u(), 2u) << "one new connection for the drop";
  if (action == AfterReturn::Stop) {
    EXPECT_FALSE(device["input_running"].b()) << "the device streams after the application's Stop";
    EXPECT_EQ(device["stream"]["runs"].u(), 1u);
    EXPECT_EQ(after.adcRunning, 0);
  } else {
    EXPECT_TRUE(device["input_running"].b());
    EXPECT_EQ(device["stream"]["runs"].u(), 2u) << "the application's run, and no other";
    EXPECT_EQ(after.adcRunning, 1);
    EXPECT_TRUE(RingAdvances());
  }
}

INSTANTIATE_TEST_SUITE_P(Actions, SupervisorAfterReturn, ::testing::Values(AfterReturn::Stop, AfterReturn::StartAgain),
                         [](const ::testing::TestParamInfo<AfterReturn>& info) {
                           return std::string(info.param == AfterReturn::Stop ? "Stop" : "StartAgain");
                         });

// The supervisor's reconnect under a running stream, played by the test as
// the supervisor makes it (close, connect, flow control cleared) with Open's
// supervisor stopped: the new link may be connected before the control
// thread has seen the old one go (it looks at an idle link every 400 ms), so
// LinkUp still reads 1 from the old one. The receive thread starts no stream
// on a link before its handshake, which ends the acquisition: once the link
// serves again the thread is idle, its stop acknowledged, so a Stop then
// halts and idles the device in order without waiting out its polling, and a
// ReceiveCommand is not held off. Three reconnects, as the moment of the
// control thread's look falls.
TEST_F(Supervisor, NoStreamWaitsOnALinkTheSupervisorRebuiltBeforeItsHandshake) {
  constexpr int kReconnects = 3;
  DevsimProcess sim(kOneDevice, kRate);
  ASSERT_TRUE(sim.running());
  ASSERT_NO_FATAL_FAILURE(Open());
  ASSERT_NO_FATAL_FAILURE(Configure());
  ASSERT_NE(InputRing(), nullptr);
  SlotState& slot = table().slots[0];
  Store(slot.Supervisor.Stop, 1);
  ASSERT_TRUE(AwaitUntil(Clock::now() + std::chrono::seconds(5), [&] { return Load(slot.Supervisor.Running) == 0; }));
  CBthSocket& link = LinkSocket(DriverFor(FamilyId::Adc4848), 0);
  for (int reconnect = 1; reconnect <= kReconnects && !HasFailure(); ++reconnect) {
    SCOPED_TRACE("reconnect " + std::to_string(reconnect));
    ASSERT_NO_FATAL_FAILURE(StartInput());
    ASSERT_TRUE(RingAdvances());
    link.BeginReconnect();
    Store(slot.SendFailed, 1);
    link.CloseLink();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_EQ(link.ConnectLink(slot.Address.bytes), 0);
    link.ResetFlowControl();
    Store(slot.LinkStatus, 0);
    // The receive thread looks at the new link at once, as when its doze
    // ends then: before the handshake, the moment this test is about.
    WakeWorkers(DriverFor(FamilyId::Adc4848).local(0), kWakeReceive);
    const bool served = AwaitUntil(Clock::now() + std::chrono::seconds(15),
                                   [&] { return Load(slot.LinkUp) == 1 && link.ExchangedOnCurrentLink(); });
    link.EndReconnect();
    Store(slot.SendFailed, 0);
    ASSERT_TRUE(served) << "the control thread did not take the new link";
    EXPECT_EQ(Record().adcRunning, 0) << "the handshake ends the acquisition";
    ASSERT_TRUE(AwaitUntil(Clock::now() + std::chrono::seconds(5), [&] {
      return Load(slot.Receive.StopAck) == 1 && Load(slot.ReceiveBusy) == 0;
    })) << "the receive thread waits on the new link for a stream";
    const std::uint64_t writesBefore = DeviceReport(sim)["received"]["param_write"].u();
    DeviceData record = Record();
    record.ioSelect = 0;
    EXPECT_EQ(VornStop_4848(0, kTimeout, &record), ResultOk);
    const JsonValue device = DeviceReport(sim);
    const JsonValue& runValues = device["run_values"];
    ASSERT_EQ(device["received"]["param_write"].u(), writesBefore + 2) << "the halt and the idle image";
    EXPECT_EQ(runValues[runValues.size() - 2][0].i(), -1);
    EXPECT_EQ(runValues[runValues.size() - 1][0].i(), 0);
    std::vector<std::uint8_t> answer(512, 0);
    record = Record();
    record.commandBytes = 512;
    // Answered, with the link's last fault as the code of a call that worked.
    EXPECT_EQ(VornReceiveCommandEx_4848(0, kTimeout, &record, answer.data()),
              static_cast<std::uint32_t>(Load(slot.LinkStatus)));
    EXPECT_EQ(record.callStatus, 0u);
    EXPECT_EQ(record.commandBytes, 512u);
  }
}

// A device that streams without a fault keeps its link and its acquisition
// across the supervisor's check: a stream that goes on is no dead link.
TEST_F(Supervisor, AStreamingDeviceKeepsItsLinkAndAcquisitionAcrossACheck) {
  DevsimProcess sim(kOneDevice, kRate);
  ASSERT_TRUE(sim.running());
  ASSERT_NO_FATAL_FAILURE(Open());
  ASSERT_NO_FATAL_FAILURE(Configure());
  ASSERT_NO_FATAL_FAILURE(StartInput());
  ASSERT_TRUE(RingAdvances());

  // Past the first check and what a check may take.
  const Clock::time_point pastCheck = opened_ + kPeriod + kCheckSlack;
  EXPECT_FALSE(AwaitUntil(pastCheck, [&] { return DeviceReport(sim)["connections"]["accepted"].u() >= 2; }))
      << "the supervisor reconnected a healthy streaming device";
  const JsonValue device = DeviceReport(sim);
  EXPECT_EQ(device["connections"]["closed_by_host"].u(), 0u);
  EXPECT_EQ(device["stream"]["runs"].u(), 1u);
  EXPECT_TRUE(device["input_running"].b()) << "the device's stream was ended";
  EXPECT_TRUE(RingAdvances()) << "the ring no longer fills";
  EXPECT_EQ(VornGetReady_4848(0), StateReady);
  EXPECT_EQ(Load(table().slots[0].Supervisor.Running), 1);
}

// With the first exclusive access held, the supervisor neither checks nor
// reconnects, although a failed send is pending.
TEST_F(Supervisor, AnExclusiveAccessSuspendsCheckAndReconnectEvenWithAFailedSend) {
  DevsimProcess sim(kOneDevice, kRate);
  ASSERT_TRUE(sim.running());
  ASSERT_NO_FATAL_FAILURE(Open());
  ASSERT_EQ(VornExclusive1Open_4848(0, kTimeout), ResultOk);
  ASSERT_NE(Record().accessWord >> 8, 0) << "the exclusive flag is in the shared record";
  Store(table().slots[0].SendFailed, 1);
  ASSERT_EQ(VornGetReady_4848(0), StateSendFailed);
  JsonValue device = DeviceReport(sim);
  const std::uint64_t reads = device["received"]["param_read"].u();
  const std::uint64_t writes = device["received"]["param_write"].u();
  ASSERT_EQ(device["connections"]["accepted"].u(), 1u);

  // More than a period: the supervisor's first check falls into it.
  const Clock::time_point pastCheck = opened_ + kPeriod + kCheckSlack;
  EXPECT_FALSE(AwaitUntil(pastCheck, [&] {
    const JsonValue d = DeviceReport(sim);
    return d["received"]["param_read"].u() != reads || d["connections"]["accepted"].u() != 1;
  })) << "the supervisor acted while an exclusive access was held";
  device = DeviceReport(sim);
  EXPECT_EQ(device["received"]["param_read"].u(), reads) << "a check was made";
  EXPECT_EQ(device["received"]["param_write"].u(), writes) << "a configuration was written";
  EXPECT_EQ(device["connections"]["accepted"].u(), 1u) << "the link was rebuilt";
  EXPECT_EQ(device["connections"]["closed_by_host"].u(), 0u) << "the link was closed";
  EXPECT_EQ(Load(table().slots[0].SendFailed), 1) << "nothing took the failed send";
  EXPECT_EQ(Load(table().slots[0].Supervisor.Running), 1) << "the supervisor is still pacing";
  EXPECT_EQ(VornGetReady_4848(0), StateSendFailed);

  Store(table().slots[0].SendFailed, 0);
  EXPECT_EQ(VornExclusive1Close_4848(0, kTimeout), ResultOk);
}

// The device stops answering parameter reads, so the supervisor's first
// check fails before any check has succeeded: it reconnects and writes the
// configuration again, and starts no acquisition. The device answers again
// once the check's read has come: the new connection starts with the
// handshake, which needs its answer.
TEST_F(Supervisor, AFailedFirstCheckReconnectsAndRewritesTheConfigurationWithoutStarting) {
  DevsimProcess sim(kOneDevice, kRate);
  ASSERT_TRUE(sim.running());
  ASSERT_NO_FATAL_FAILURE(Open());
  ASSERT_NO_FATAL_FAILURE(Configure());
  ASSERT_EQ(sim.Control("fault stall-handshake"), "ok");
  JsonValue device = DeviceReport(sim);
  const std::uint64_t reads = device["received"]["param_read"].u();
  const std::uint64_t writes = device["received"]["param_write"].u();
  ASSERT_EQ(device["connections"]["accepted"].u(), 1u);

  // The check: a parameter read that the device leaves unanswered.
  const Clock::time_point checkDue = opened_ + kPeriod + kCheckSlack;
  ASSERT_TRUE(AwaitUntil(checkDue, [&] { return DeviceReport(sim)["received"]["param_read"].u() > reads; }))
      << "no check within a period";
  ASSERT_EQ(sim.Control("clear stall-handshake"), "ok");
  // The supervisor closes the link, connects again and writes the
  // configuration over the new link.
  ASSERT_TRUE(AwaitUntil(checkDue + kCheckSlack, [&] {
    const JsonValue d = DeviceReport(sim);
    return d["connections"]["accepted"].u() >= 2 && d["received"]["param_write"].u() > writes;
  })) << "no reconnect and parameter write after the failed check";
  ASSERT_TRUE(AwaitUntil(checkDue + kCheckSlack, [&] { return VornGetReady_4848(0) == StateReady; }))
      << "GetReady " << VornGetReady_4848(0) << ", SendFailed " << Load(table().slots[0].SendFailed);
  device = DeviceReport(sim);
  EXPECT_GE(device["connections"]["closed_by_host"].u(), 1u) << "the old link was closed by the host";
  EXPECT_EQ(device["configuration"]["channel_mask"].u(), kChannelMask) << "the configuration as the test made it";
  // Every parameter write since the check carried the input run value 0.
  const JsonValue& runValues = device["run_values"];
  ASSERT_GT(runValues.size(), writes);
  for (std::size_t i = writes; i < runValues.size(); ++i) EXPECT_EQ(runValues[i][0].i(), 0) << i;
  EXPECT_EQ(device["stream"]["runs"].u(), 0u) << "acquisition was started";
  EXPECT_FALSE(device["input_running"].b());
  EXPECT_EQ(Record().adcRunning, 0);
}

// The device leaves the check's parameter read unanswered, once. The check
// times out (twice 2000 ms), and the supervisor's first reconnect carries the
// configuration: one new connection, and the device works again within
// kCheckRecoveryBound of the check (the two time-outs, then the reconnect's
// three pauses of 50 ms and its parameter write).
TEST_F(Supervisor, ATimedOutCheckIsFollowedByOneReconnectThatCarriesTheConfiguration) {
  // The check's two 2000 ms waits and one reconnect come to about 4.4 s; the
  // bound held to is the one reconnect the simulator counts, the wait's limit
  // is only there so that a device that never comes back fails.
  constexpr std::chrono::milliseconds kCheckRecoveryBound{10000};
  DevsimProcess sim(kOneDevice, kRate);
  ASSERT_TRUE(sim.running());
  ASSERT_NO_FATAL_FAILURE(Open());
  ASSERT_NO_FATAL_FAILURE(Configure());
  // The next acknowledged packet is the check's parameter read.
  ASSERT_EQ(sim.Control("fault skip-ack=1"), "ok");
  const std::uint64_t reads = DeviceReport(sim)["received"]["param_read"].u();
  ASSERT_EQ(DeviceReport(sim)["connections"]["accepted"].u(), 1u);

  ASSERT_TRUE(AwaitUntil(opened_ + kPeriod + kCheckSlack, [&] {
    return DeviceReport(sim)["received"]["param_read"].u() > reads;
  })) << "no check within a period";
  const Clock::time_point checked = Clock::now();
  ASSERT_TRUE(AwaitUntil(checked + kCheckRecoveryBound + kCheckSlack,
                         [&] {
                           return DeviceReport(sim)["connections"]["accepted"].u() >= 2 &&
                                  VornGetReady_4848(0) == StateReady && table().slots[0].SendFailed == 0;
                         }))
      << "GetReady " << VornGetReady_4848(0) << ", SendFailed " << table().slots[0].SendFailed;
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - checked);
  std::printf("[ measured ] timed-out check to working device: %lld ms\n", static_cast<long long>(took.count()));
  DeviceData record = Record();
  EXPECT_EQ(VornGetInfo_4848(0, kTimeout, &record), ResultOk);
  const JsonValue device = DeviceReport(sim);
  EXPECT_EQ(device["connections"]["accepted"].u(), 2u) << "one reconnect";
  EXPECT_EQ(device["configuration"]["channel_mask"].u(), kChannelMask);
  const std::uint16_t* ring = InputRing();
  ASSERT_NE(ring, nullptr);
  ASSERT_NO_FATAL_FAILURE(StartInput());
  ASSERT_TRUE(RingAdvances());
  record = Record();
  record.ioSelect = 0;
  ASSERT_EQ(VornStop_4848(0, kTimeout, &record), ResultOk);
  record = Record();
  EXPECT_EQ(FirstMismatchFromStart(ring, record.adcWritePos / kSamples), -1);
}

// The device goes offline and the supervisor's check fails, so it reconnects,
// and every connect is refused. Another party clears SendFailed meanwhile:
// the loop ends with its last attempt failed, and the supervisor gives the
// device up. To keep the test short, the supervisor that Open started is
// stopped and one of the test's own runs in its place, with the shortest
// period: the link time-out is lowered below what Open allows.
TEST_F(Supervisor, AReconnectLoopEndedByAnotherPartyAfterAFailedAttemptGivesTheDeviceUp) {
  DevsimProcess sim(kOneDevice, kRate);
  ASSERT_TRUE(sim.running());
  ASSERT_NO_FATAL_FAILURE(Open());
  ASSERT_NO_FATAL_FAILURE(TakeOverTheSupervisor(1000));  // a check every 10 x 400 ms

  std::future<std::uint32_t> supervisor = RunSupervisor();
  ASSERT_EQ(sim.Control("fault offline"), "ok");
  ASSERT_TRUE(AwaitUntil(Clock::now() + std::chrono::seconds(15), [&] {
    return Load(table().slots[0].SendFailed) == 1;
  })) << "the check did not fail";
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // reconnect attempts, each refused
  Store(table().slots[0].SendFailed, 0);
  if (supervisor.wait_for(std::chrono::seconds(15)) != std::future_status::ready) {
    Store(table().slots[0].Supervisor.Stop, 1);  // ends the supervisor that did not give up
    FAIL() << "the supervisor goes on";
  }
  EXPECT_EQ(supervisor.get(), engine::kSupervisorGaveUp);
  EXPECT_EQ(Load(table().slots[0].Control.Stop), 1);
  EXPECT_EQ(Load(table().slots[0].Output.Stop), 1);
  EXPECT_EQ(Load(table().slots[0].Receive.Stop), 1);
  EXPECT_EQ(Load(table().slots[0].LinkUp), 0);
  EXPECT_EQ(Load(table().slots[0].Supervisor.Running), 0);
  ASSERT_EQ(sim.Control("clear offline"), "ok");
}

}  // namespace
}  // namespace vorn
