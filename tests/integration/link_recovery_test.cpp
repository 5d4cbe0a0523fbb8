// Recovery from the faults of a real Bluetooth link, against vorn-devsim,
// through the exports of both families. Each fault ends with the device
// working again: a request after the fault reaches the device over a new
// connection and answers 0, and a new acquisition fills the ring with the
// simulator's waveform. Close answers 0 and leaves no thread running.
//
// - one acknowledgement the device never sends;
// - the link closed or reset while the device is idle, and while it streams;
// - the link dropped while output and input run, and input started again at
//   once, three drops in a row;
// - a request whose send fails on a reset link;
// - a ReceiveCommand after a dropped link, idle or streaming when it fell;
// - a command while input streams (its answer held for the end of the stream,
//   sent between the samples, or never sent: Stop answers 0 all the same,
//   and the link is rebuilt at once for the next Start),
//   and a second process's PutInfo and GetInfo during the first one's
//   acquisition;
// - the image the handshake writes is the one the next digital packet reuses.
//
// How long recovery takes, from the fault to a working device (the device is
// opened with the smallest LinkTimeout Open allows, 10000 ms):
// - a dropped or reset link is noticed within about 400 ms while the device
//   is idle (the control thread's look at the link) and about 20 ms while it
//   streams (the receive thread's count between its batches);
// - the link is rebuilt by one new connection: the 1 s pause after a failed
//   connection, the 2 s pause of the connect steps, the 300 ms of the
//   handshake and its two acknowledgements, about 3.5 s in all;
// - a lost acknowledgement is given up after LinkTimeout, then the link is
//   rebuilt the same way: about 13.5 s.
// The bound each test holds to is the count of connections the simulator
// accepted: exactly one new one per fault. The times are printed as measured;
// the waits for them are bounded far above them (kNoticeBound, kRebuildBound,
// kLostAckBound) only so that a device that never comes back fails instead of
// hanging, on a machine as loaded as it may be.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "family_exports.h"
#include "json_value.h"
#include "input_ring.h"
#include "link_waits.h"
#include "sim_radio.h"
#include "test_seam.h"
#include "waveform.h"

namespace vorn {
namespace {

using devsim_test::JsonValue;
using testing::AwaitWithin;
using testing::DevsimProcess;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr std::int32_t kTimeout = 1000;
constexpr std::int32_t kLinkTimeout = 10000;
constexpr milliseconds kNoticeBound{5000};
constexpr milliseconds kRebuildBound{30000};
constexpr milliseconds kLostAckBound{kLinkTimeout + kRebuildBound.count()};

using testing::FamilyExports;

DeviceData Record(const FamilyExports& f) { return testing::RecordOf(f, kTimeout); }

// A command block the simulator answers with an acknowledgement.
std::vector<std::uint8_t> CommandBlock(std::uint16_t tag) {
  std::vector<std::uint8_t> block(512, 0);
  block[0] = 0x77;
  block[4] = static_cast<std::uint8_t>(tag);
  return block;
}

class LinkRecovery : public ::testing::TestWithParam<const FamilyExports*> {
 protected:
  const FamilyExports& f() const { return *GetParam(); }
  DeviceTable& table() { return testing::TableOf(f().id); }

  void SetUp() override { testing::SeamReset(f().id); }

  // Close answers 0 and leaves no worker thread running.
  void TearDown() override {
    EXPECT_EQ(f().Close(0, kTimeout), ResultOk);
    testing::AwaitWorkersEnded(f().id);
    EXPECT_EQ(testing::LocalOf(f().id, 0).LiveWorkers.load(), 0) << "a worker thread outlived Close";
  }

  std::vector<std::string> Device() const {
    return {std::string("family=") + f().devsimFamily + ",address=000000000001"};
  }

  void StartSim(const std::vector<std::string>& faults = {}) {
    std::vector<std::string> options = {"--rate", "1000"};
    for (const std::string& fault : faults) options.insert(options.end(), {"--fault", fault});
    sim_ = std::make_unique<DevsimProcess>(Device(), options);
    ASSERT_TRUE(sim_->running());
  }

  void Open() {
    ASSERT_TRUE(testing::SwitchOnAndOpen(f(), 0, kLinkTimeout, kTimeout));
    ASSERT_EQ(f().GetReady(0), StateReady);
  }

  JsonValue DeviceReport() const {
    const auto report = JsonValue::Parse(sim_->Control("report"));
    return report ? (*report)["devices"][0] : JsonValue{};
  }
  std::uint64_t Accepted() const { return DeviceReport()["connections"]["accepted"].u(); }
  void Fault(const std::string& fault) { ASSERT_EQ(sim_->Control("fault " + fault), "ok"); }

  // The ring mapped, one channel on, no acquisition running.
  const std::uint16_t* PrepareRing() { return testing::PrepareRing(f(), testing::kRingLength, kTimeout); }
  void StartInput() { testing::StartInput(f(), testing::kPacketsToFill, kTimeout, milliseconds(10000)); }

  // An output run of the output ring's first samples, held while input is
  // stopped and streaming once it runs.
  void StartOutputRun() {
    DeviceData record = Record(f());
    record.ioSelect = 1;
    record.dacBufferSize = testing::kRingLength;
    ASSERT_EQ(f().BufferSize(0, kTimeout, &record), ResultOk);
    record = Record(f());
    record.ioSelect = 1;
    ASSERT_EQ(f().Buffer(0, kTimeout, &record), ResultOk);
    record = Record(f());
    record.ioSelect = 1;
    ASSERT_EQ(f().Start(0, kTimeout, &record), ResultOk);
  }

  std::uint32_t StopInput() { return testing::StopInput(f(), kTimeout); }

  // The ring holds the waveform of packets 1, 2, ... up to its write position.
  void ExpectWaveformInRing(const std::uint16_t* ring) {
    testing::ExpectWaveformFromStart(f(), ring, testing::kPacketsToFill, kTimeout);
  }

  // A new acquisition fills the ring with the waveform, and Stop answers 0.
  void ExpectNewAcquisition() { testing::ExpectNewAcquisition(f(), kTimeout, milliseconds(10000)); }

  // The simulator (with `faults`), the device open and streaming into a
  // fresh ring, which `ring` names.
  void StartStreaming(const std::uint16_t*& ring, const std::vector<std::string>& faults = {}) {
    ASSERT_NO_FATAL_FAILURE(StartSim(faults));
    ASSERT_NO_FATAL_FAILURE(Open());
    ring = PrepareRing();
    ASSERT_NE(ring, nullptr);
    ASSERT_NO_FATAL_FAILURE(StartInput());
  }

  // Sends command block `tag` in `record` through the data-address twin;
  // answers SendCommandEx's code.
  std::uint32_t SendCommandBlock(DeviceData& record, std::uint16_t tag) {
    std::vector<std::uint8_t> block = CommandBlock(tag);
    record.commandBytes = 512;
    return f().SendCommandEx(0, kTimeout, &record, block.data());
  }

  // The device works again within `bound`: ready, and a parameter read
  // reaches it over a new connection and answers 0.
  void AwaitWorking(milliseconds bound, std::uint64_t connectionsBefore) {
    DeviceData record{};
    const auto took = testing::AwaitLinkWorking(f().GetReady, f().GetInfo, 0, kTimeout, bound, record);
    EXPECT_TRUE(took.has_value()) << "not working again within " << bound.count() << " ms; GetReady " << f().GetReady(0)
                                  << ", LinkStatus " << Load(table().slots[0].LinkStatus);
    EXPECT_EQ(Accepted(), connectionsBefore + 1) << "one new connection rebuilds the link";
    EXPECT_NE(record.deviceText[0], 0) << "the record holds the device's answer";
  }

  std::unique_ptr<DevsimProcess> sim_;
};

// ---- a lost acknowledgement -----------------------------------------------------

// The device never answers one request. That request fails; the link is
// given up after LinkTimeout and rebuilt once, and from then on every
// request reaches the device again.
TEST_P(LinkRecovery, OneLostAcknowledgementCostsOneReconnect) {
  enum class Request { GetInfo, SendCommand };
  for (const Request lost : {Request::GetInfo, Request::SendCommand}) {
    if (HasFailure()) break;
    SCOPED_TRACE(lost == Request::GetInfo ? "GetInfo" : "SendCommand");
    ASSERT_NO_FATAL_FAILURE(StartSim());
    ASSERT_NO_FATAL_FAILURE(Open());
    const std::uint64_t before = Accepted();
    ASSERT_NO_FATAL_FAILURE(Fault("skip-ack=1"));
    DeviceData record = Record(f());
    const Clock::time_point fault = Clock::now();
    if (lost == Request::GetInfo) {
      EXPECT_NE(f().GetInfo(0, kTimeout, &record), ResultOk);
    } else {
      std::vector<std::uint8_t> block = CommandBlock(1);
      record.commandBytes = 512;
      EXPECT_NE(f().SendCommandEx(0, kTimeout, &record, block.data()), ResultOk);
    }
    AwaitWorking(kLostAckBound, before);
    testing::ReportMeasured("lost acknowledgement to working device",
                            std::chrono::duration_cast<milliseconds>(Clock::now() - fault));
    // Commands reach the device again over the new link.
    std::vector<std::uint8_t> block = CommandBlock(2);
    record = Record(f());
    record.commandBytes = 512;
    EXPECT_EQ(f().SendCommandEx(0, kTimeout, &record, block.data()), ResultOk);
    ASSERT_NO_FATAL_FAILURE(ExpectNewAcquisition());
    EXPECT_EQ(f().Close(0, kTimeout), ResultOk);
    testing::AwaitWorkersEnded(f().id);
    testing::SeamReset(f().id);
    sim_.reset();
  }
}

// ---- a dropped link -------------------------------------------------------------

struct DropCase {
  const char* fault;
  bool streaming;
};

void PrintTo(const DropCase& c, std::ostream* out) { *out << c.fault << (c.streaming ? " while streaming" : " idle"); }

// The device closes or resets the link, idle or in the middle of its stream.
// GetReady reports the link down within a moment, the link is rebuilt by one
// new connection with the configuration written back, a request reaches the
// device and a new acquisition fills the ring.
TEST_P(LinkRecovery, ADroppedLinkIsNoticedAndRebuiltIdleOrStreaming) {
  for (const DropCase& c :
       {DropCase{"drop", false}, DropCase{"reset", false}, DropCase{"drop", true}, DropCase{"reset", true}}) {
    if (HasFailure()) break;
    SCOPED_TRACE(::testing::PrintToString(c));
    ASSERT_NO_FATAL_FAILURE(StartSim());
    ASSERT_NO_FATAL_FAILURE(Open());
    const std::uint16_t* ring = PrepareRing();
    ASSERT_NE(ring, nullptr);
    if (c.streaming) {
      ASSERT_NO_FATAL_FAILURE(StartInput());
    }
    const std::uint64_t before = Accepted();
    const std::uint64_t writesBefore = DeviceReport()["received"]["param_write"].u();
    ASSERT_NO_FATAL_FAILURE(Fault(c.fault));
    const Clock::time_point fault = Clock::now();
    const auto noticed = testing::AwaitLinkDown(f().GetReady, 0, kNoticeBound);
    ASSERT_TRUE(noticed.has_value()) << "GetReady still answers " << f().GetReady(0);
    testing::ReportMeasured("dropped link noticed", *noticed);
    EXPECT_EQ(Load(table().slots[0].LinkUp), 0);

    AwaitWorking(kRebuildBound, before);
    testing::ReportMeasured("dropped link to working device",
                            std::chrono::duration_cast<milliseconds>(Clock::now() - fault));
    const JsonValue device = DeviceReport();
    EXPECT_GT(device["received"]["param_write"].u(), writesBefore) << "the configuration was written back";
    EXPECT_EQ(device["configuration"]["channel_mask"].u(), 1u);
    if (c.streaming) {
      // The stream of the old link is over; Stop still answers 0.
      EXPECT_EQ(StopInput(), ResultOk);
    }
    ASSERT_NO_FATAL_FAILURE(ExpectNewAcquisition());
    EXPECT_EQ(f().Close(0, kTimeout), ResultOk);
    testing::AwaitWorkersEnded(f().id);
    testing::SeamReset(f().id);
    sim_.reset();
  }
}

// Output and input run when the device drops the link; the application
// starts input again as soon as Start answers 0 (as it must: the new
// connection's handshake ended the acquisition). The link comes back over
// exactly one new connection, whose first packets are the parameter exchange,
// and the restarted acquisition still fills the ring 10 s later, three drops
// in a row.
TEST_P(LinkRecovery, AnAcquisitionStartedAgainAfterADropKeepsStreaming) {
  constexpr int kDrops = 3;
  constexpr milliseconds kStillStreamingAfter{10000};
  ASSERT_NO_FATAL_FAILURE(StartSim());
  ASSERT_NO_FATAL_FAILURE(Open());
  ASSERT_NE(PrepareRing(), nullptr);
  ASSERT_NO_FATAL_FAILURE(StartOutputRun());
  ASSERT_NO_FATAL_FAILURE(StartInput());
  for (int drop = 1; drop <= kDrops && !HasFailure(); ++drop) {
    SCOPED_TRACE("drop " + std::to_string(drop));
    const std::uint64_t before = Accepted();
    const std::uint64_t readsBefore = DeviceReport()["received"]["param_read"].u();
    ASSERT_NO_FATAL_FAILURE(Fault("drop"));
    ASSERT_TRUE(testing::AwaitLinkDown(f().GetReady, 0, kNoticeBound).has_value());
    // Start again as soon as Start answers 0.
    const Clock::time_point fault = Clock::now();
    DeviceData record{};
    std::uint32_t started = ResultNotOpen;
    ASSERT_TRUE(AwaitWithin(
        kRebuildBound,
        [&] {
          record = Record(f());
          record.ioSelect = 0;
          started = f().Start(0, kTimeout, &record);
          return started == ResultOk;
        },
        milliseconds(5)))
        << "Start answers " << started;
    testing::ReportMeasured("dropped link to acquisition started again",
                            std::chrono::duration_cast<milliseconds>(Clock::now() - fault));
    std::this_thread::sleep_for(kStillStreamingAfter);
    const std::uint64_t at = Record(f()).adcPacketCount;
    EXPECT_TRUE(AwaitWithin(milliseconds(3000), [&] { return Record(f()).adcPacketCount > at + 10; }))
        << "samples stopped arriving: adcPacketCount " << at << ", adcRunning " << Record(f()).adcRunning
        << ", GetReady " << f().GetReady(0);
    const JsonValue device = DeviceReport();
    EXPECT_EQ(device["connections"]["accepted"].u(), before + 1) << "one new connection per drop";
    EXPECT_EQ(device["received"]["param_read"].u(), readsBefore + 1) << "the new connection's parameter exchange";
    EXPECT_TRUE(device["input_running"].b());
  }
  EXPECT_EQ(StopInput(), ResultOk);
}

// A request whose send fails on a reset link answers a failure code and
// leaves the shared record as it was; the link is rebuilt and the next
// request answers 0.
TEST_P(LinkRecovery, ARequestWhoseSendFailsAnswersACodeAndKeepsTheRecord) {
  ASSERT_NO_FATAL_FAILURE(StartSim());
  ASSERT_NO_FATAL_FAILURE(Open());
  const DeviceData kept = Record(f());
  ASSERT_NE(kept.deviceText[0], 0);
  const std::uint64_t before = Accepted();
  ASSERT_NO_FATAL_FAILURE(Fault("reset"));
  ASSERT_TRUE(AwaitWithin(milliseconds(5000), [&] { return !DeviceReport()["link_up"].b(); }));
  DeviceData record{};
  EXPECT_NE(f().GetInfo(0, kTimeout, &record), ResultOk);
  const DeviceData after = Record(f());
  EXPECT_EQ(std::memcmp(after.deviceText, kept.deviceText, sizeof kept.deviceText), 0) << "the record was wiped";
  EXPECT_EQ(after.digitalInputs, kept.digitalInputs);
  EXPECT_EQ(after.adcChannelMask, kept.adcChannelMask);
  AwaitWorking(kRebuildBound, before);
  ASSERT_NO_FATAL_FAILURE(ExpectNewAcquisition());
}

// A ReceiveCommand after the link was dropped and rebuilt, the device idle
// (the new connection ended any acquisition), hands back the last answer at
// once: nothing of the old link's stream is left for it to wait for.
TEST_P(LinkRecovery, AReceiveCommandAfterADroppedLinkAnswersAtOnce) {
  for (const bool streaming : {false, true}) {
    if (HasFailure()) break;
    SCOPED_TRACE(streaming ? "dropped while streaming" : "dropped idle");
    ASSERT_NO_FATAL_FAILURE(StartSim());
    ASSERT_NO_FATAL_FAILURE(Open());
    if (streaming) {
      ASSERT_NE(PrepareRing(), nullptr);
      ASSERT_NO_FATAL_FAILURE(StartInput());
    }
    const std::uint64_t before = Accepted();
    ASSERT_NO_FATAL_FAILURE(Fault("drop"));
    ASSERT_TRUE(testing::AwaitLinkDown(f().GetReady, 0, kNoticeBound).has_value());
    AwaitWorking(kRebuildBound, before);
    EXPECT_EQ(Record(f()).adcRunning, 0);
    for (int round = 0; round < 2; ++round) {
      SCOPED_TRACE(round);
      std::vector<std::uint8_t> answer(512, 0xEE);
      DeviceData record = Record(f());
      record.commandBytes = 512;
      record.callStatus = 0xC0FFEE;
      EXPECT_EQ(f().ReceiveCommandEx(0, kTimeout, &record, answer.data()), ResultOk);
      EXPECT_EQ(record.commandBytes, 512u);
      EXPECT_EQ(record.callStatus, 0u);
      EXPECT_EQ(f().GetReady(0), StateReady);
    }
    EXPECT_EQ(f().Close(0, kTimeout), ResultOk);
    testing::AwaitWorkersEnded(f().id);
    testing::SeamReset(f().id);
    sim_.reset();
  }
}

// ---- commands while input streams ----------------------------------------------

// A command sent while input streams: the device holds its answer for the
// end of the stream, so the command answers a time-out code within its
// time-out; Stop still reaches the device and answers 0, the ring holds the
// waveform up to Stop, and the device goes on working.
TEST_P(LinkRecovery, ACommandWhileInputStreamsNeverWedgesStop) {
  const std::uint16_t* ring = nullptr;
  ASSERT_NO_FATAL_FAILURE(StartStreaming(ring));
  DeviceData record = Record(f());
  const Clock::time_point sent = Clock::now();
  EXPECT_NE(SendCommandBlock(record, 3), ResultOk);
  // It comes back, while the device goes on streaming, instead of waiting
  // for an end of stream that only Stop brings.
  EXPECT_LT(Clock::now() - sent, milliseconds(15 * kTimeout)) << "held until the stream ends";
  EXPECT_EQ(StopInput(), ResultOk);
  ExpectWaveformInRing(ring);
  EXPECT_FALSE(DeviceReport()["input_running"].b());
  DeviceData info{};
  EXPECT_EQ(f().GetInfo(0, kTimeout, &info), ResultOk);
  ASSERT_NO_FATAL_FAILURE(ExpectNewAcquisition());
}

// A command sent while input streams whose answer the device never sends: the
// Stop after it still reaches the device, which stops streaming, and answers
// 0; the lost answer then costs the one reconnect it costs an idle device,
// after which the device works again.
TEST_P(LinkRecovery, AStopAfterAnAnswerLostInsideTheStreamAnswersZero) {
  const std::uint16_t* ring = nullptr;
  ASSERT_NO_FATAL_FAILURE(StartStreaming(ring));
  const std::uint64_t before = Accepted();
  ASSERT_NO_FATAL_FAILURE(Fault("skip-ack=1"));
  DeviceData record = Record(f());
  EXPECT_NE(SendCommandBlock(record, 7), ResultOk);
  EXPECT_EQ(DeviceReport()["sent"]["acks_suppressed"].u(), 1u) << "the command's answer was withheld";
  EXPECT_EQ(StopInput(), ResultOk);
  EXPECT_FALSE(DeviceReport()["input_running"].b()) << "the device still streams";
  ExpectWaveformInRing(ring);
  AwaitWorking(kLostAckBound, before);
  ASSERT_NO_FATAL_FAILURE(ExpectNewAcquisition());
}

// As above, and the application starts a new acquisition as soon as Start
// answers 0. Once Stop has seen the stream end without the answer, the
// device is idle and nothing that comes later can be told apart from the
// missing answer: the link is rebuilt at once (one new connection), so every
// Start before the one that answers 0 answers 2048 (the link down), none is
// held back behind the lost answer, and the new acquisition streams the
// waveform.
TEST_P(LinkRecovery, AStartAfterAStopThatLostAnAnswerWaitsOnlyForOneRebuild) {
  const std::uint16_t* ring = nullptr;
  ASSERT_NO_FATAL_FAILURE(StartStreaming(ring));
  const std::uint64_t before = Accepted();
  ASSERT_NO_FATAL_FAILURE(Fault("skip-ack=1"));
  DeviceData record = Record(f());
  EXPECT_NE(SendCommandBlock(record, 8), ResultOk);
  const Clock::time_point stopping = Clock::now();
  ASSERT_EQ(StopInput(), ResultOk);
  const Clock::time_point stopped = Clock::now();
  testing::ReportMeasured("Stop after a lost answer", std::chrono::duration_cast<milliseconds>(stopped - stopping));
  std::vector<std::uint32_t> codes;  // each change of Start's answer, in order
  const bool started = AwaitWithin(kRebuildBound, [&] {
                         record = Record(f());
                         record.ioSelect = 0;
                         const std::uint32_t code = f().Start(0, kTimeout, &record);
                         if (codes.empty() || codes.back() != code) codes.push_back(code);
                         return code == ResultOk;
                       }).has_value();
  ASSERT_TRUE(started) << "Start never answered 0";
  testing::ReportMeasured("Stop after a lost answer to a new acquisition",
                          std::chrono::duration_cast<milliseconds>(Clock::now() - stopped));
  for (std::size_t i = 0; i + 1 < codes.size(); ++i) EXPECT_EQ(codes[i], ResultNotOpen) << "answer " << i;
  EXPECT_EQ(Accepted(), before + 1) << "one new connection rebuilds the link";
  ASSERT_TRUE(AwaitWithin(milliseconds(10000), [&] { return Record(f()).adcPacketCount >= testing::kPacketsToFill; }))
      << "the new acquisition does not fill the ring";
  EXPECT_EQ(StopInput(), ResultOk);
  ExpectWaveformInRing(ring);
}

// The device answers a command at once, between its SamplePackets: the answer
// goes to the command channel (the command answers 0 and a receive hands the
// answer back), never into the ring.
TEST_P(LinkRecovery, AnAnswerInsideTheStreamGoesToTheCommandChannel) {
  const std::uint16_t* ring = nullptr;
  ASSERT_NO_FATAL_FAILURE(StartStreaming(ring, {"ack-in-stream"}));
  DeviceData record = Record(f());
  ASSERT_EQ(SendCommandBlock(record, 4), ResultOk);
  const std::uint64_t at = Record(f()).adcPacketCount;
  ASSERT_TRUE(AwaitWithin(milliseconds(5000), [&] { return Record(f()).adcPacketCount >= at + 10; }))
      << "the stream goes on";
  EXPECT_EQ(StopInput(), ResultOk);
  ExpectWaveformInRing(ring);
  std::vector<std::uint8_t> answer(512, 0);
  record = Record(f());
  record.commandBytes = 512;
  ASSERT_EQ(f().ReceiveCommandEx(0, kTimeout, &record, answer.data()), ResultOk);
  ASSERT_NO_FATAL_FAILURE(ExpectNewAcquisition());
}

VORN_CHILD_ROUTINE(recovery_put_and_get_info) {
  const FamilyExports& f = testing::ExportsNamed(args.at(0));
  if (f.Open(0, kLinkTimeout, kTimeout, 0) != ResultOk) return 10;
  DeviceData record = Record(f);
  record.adcChannelMask = 1;
  f.PutInfo(0, kTimeout, &record);  // answered with a code: the device streams
  f.GetInfo(0, kTimeout, &record);
  return f.Close(0, kTimeout) == ResultOk ? 0 : 13;
}

// A second process attaches while the first acquires and calls PutInfo and
// GetInfo: the first one's ring holds the waveform up to its Stop, which
// answers 0.
TEST_P(LinkRecovery, ASecondProcessDuringAnAcquisitionLeavesItAndItsStopWhole) {
  const std::uint16_t* ring = nullptr;
  ASSERT_NO_FATAL_FAILURE(StartStreaming(ring));
  EXPECT_EQ(testing::WaitChild(testing::SpawnChild("recovery_put_and_get_info", {f().name})), 0);
  EXPECT_EQ(StopInput(), ResultOk);
  ExpectWaveformInRing(ring);
  EXPECT_FALSE(DeviceReport()["input_running"].b());
  ASSERT_NO_FATAL_FAILURE(ExpectNewAcquisition());
}

// ---- Close during a fault -------------------------------------------------------

enum class CloseDuring { LostAcknowledgement, Rebuild, HeldCommand };

void PrintTo(CloseDuring c, std::ostream* out) {
  *out << (c == CloseDuring::LostAcknowledgement ? "a lost acknowledgement"
           : c == CloseDuring::Rebuild           ? "the rebuild of a dropped link"
                                                 : "a command held while input streams");
}

// Close in the middle of each recovery answers 0 at once, and no worker
// thread is left running or waiting on the device.
TEST_P(LinkRecovery, CloseDuringAFaultAnswersZeroAndLeavesNoThread) {
  for (const CloseDuring c : {CloseDuring::LostAcknowledgement, CloseDuring::Rebuild, CloseDuring::HeldCommand}) {
    if (HasFailure()) break;
    SCOPED_TRACE(::testing::PrintToString(c));
    ASSERT_NO_FATAL_FAILURE(StartSim());
    ASSERT_NO_FATAL_FAILURE(Open());
    DeviceData record = Record(f());
    std::vector<std::uint8_t> block = CommandBlock(6);
    record.commandBytes = 512;
    if (c == CloseDuring::LostAcknowledgement) {
      ASSERT_NO_FATAL_FAILURE(Fault("skip-ack=1"));
      EXPECT_NE(f().SendCommandEx(0, kTimeout, &record, block.data()), ResultOk);
    } else if (c == CloseDuring::Rebuild) {
      ASSERT_NO_FATAL_FAILURE(Fault("drop"));
      ASSERT_TRUE(AwaitWithin(
          kNoticeBound, [&] { return f().GetReady(0) == StateLinkDown; }, milliseconds(5)));
    } else {
      ASSERT_NE(PrepareRing(), nullptr);
      ASSERT_NO_FATAL_FAILURE(StartInput());
      EXPECT_NE(f().SendCommandEx(0, kTimeout, &record, block.data()), ResultOk);
    }
    const Clock::time_point closing = Clock::now();
    EXPECT_EQ(f().Close(0, kTimeout), ResultOk);
    testing::AwaitWorkersEnded(f().id);
    EXPECT_EQ(testing::LocalOf(f().id, 0).LiveWorkers.load(), 0) << "a worker thread outlived Close";
    EXPECT_LT(Clock::now() - closing, milliseconds(15000)) << "Close waited on the device";
    EXPECT_EQ(f().GetReady(0), StateClosed);
    testing::SeamReset(f().id);
    sim_.reset();
  }
}

// ---- the handshake's image ------------------------------------------------------

// A digital packet reuses the slot's last built image: after a connection
// that is the parameter write the handshake built, whose device words
// (w4, w5, w7) are 0, not the device's reply.
TEST_P(LinkRecovery, TheFirstDigitalPacketCarriesTheHandshakesImage) {
  ASSERT_NO_FATAL_FAILURE(StartSim());
  ASSERT_NO_FATAL_FAILURE(Open());
  DeviceData record = Record(f());
  ASSERT_EQ(f().GetDigInput(0, kTimeout, &record), ResultOk);
  const JsonValue recent = DeviceReport()["commands"]["recent"];
  ASSERT_GE(recent.size(), 1u);
  const JsonValue& words = recent[recent.size() - 1]["words"];
  EXPECT_EQ(words[0].u(), 1u) << "the digital input request";
  for (std::size_t w : {4u, 5u, 7u}) EXPECT_EQ(words[w].u(), 0u) << "w" << w << " of the device's reply";
}

INSTANTIATE_TEST_SUITE_P(Families, LinkRecovery, testing::BothFamilies(), testing::FamilyParamName);

}  // namespace
}  // namespace vorn
