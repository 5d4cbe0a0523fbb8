// A dropped link recovered through the BlueZ backend, through the exports of
// both families: the device (a vorn-devsim device behind the mock of
// bluetoothd) ends or resets the stream it was handed over on, idle or in the
// middle of an acquisition. GetReady reports the link down, the link is
// rebuilt by one new connection that bluetoothd hands over through
// Profile1.NewConnection, with the configuration written back; a request
// answers 0 and a new acquisition fills the ring with the simulator's
// waveform.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "json_value.h"
#include "link_waits.h"
#include "mock_bluez.h"
#include "sim_radio.h"
#include "test_seam.h"
#include "waveform.h"

namespace vorn {
namespace {

using devsim_test::JsonValue;
using testing::AwaitWithin;
using testing::DevsimProcess;
using testing::MockBluez;
using testing::PrivateBus;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr std::int32_t kTimeout = 1000;
constexpr std::int32_t kLinkTimeout = 10000;
constexpr std::uint32_t kRingLength = 8388608;
constexpr std::uint64_t kPacketsToFill = 20;
// Far above what noticing (tens of ms) and rebuilding (a few seconds) take,
// only so that a device that never comes back fails instead of hanging.
constexpr milliseconds kNoticeBound{10000};
constexpr milliseconds kRebuildBound{60000};
constexpr char kNewConnection[] = "NewConnection-taken 00:00:00:00:00:01";

struct FamilyApi {
  const char* name;
  FamilyId id;
  const char* devsimFamily;
  decltype(&VornOpen_4848) open;
  decltype(&VornClose_4848) close;
  decltype(&VornGetReady_4848) getReady;
  decltype(&VornGetData_4848) getData;
  decltype(&VornGetInfo_4848) getInfo;
  decltype(&VornPutInfo_4848) putInfo;
  decltype(&VornBufferSize_4848) bufferSize;
  decltype(&VornBuffer_4848) buffer;
  decltype(&VornStart_4848) start;
  decltype(&VornStop_4848) stop;
};

#define VORN_DROP_API(suffix, name, id, devsim)                                                               \
  FamilyApi {                                                                                                 \
    name, id, devsim, Vorn##Open##suffix, Vorn##Close##suffix, Vorn##GetReady##suffix, Vorn##GetData##suffix, \
        Vorn##GetInfo##suffix, Vorn##PutInfo##suffix, Vorn##BufferSize##suffix, Vorn##Buffer##suffix,         \
        Vorn##Start##suffix, Vorn##Stop##suffix                                                               \
  }

const FamilyApi k4848 = VORN_DROP_API(_4848, "Adc4848", FamilyId::Adc4848, "4848");
const FamilyApi kOsc = VORN_DROP_API(_Osc, "Osc", FamilyId::Osc, "osc");

std::string FamilyName(const ::testing::TestParamInfo<const FamilyApi*>& info) { return info.param->name; }
void PrintTo(const FamilyApi* f, std::ostream* out) { *out << f->name; }

DeviceData Record(const FamilyApi& f) {
  DeviceData record{};
  f.getData(0, kTimeout, &record);
  return record;
}

void Report(const char* what, milliseconds took) {
  std::printf("[ measured ] %s: %lld ms\n", what, static_cast<long long>(took.count()));
  ::testing::Test::RecordProperty(what, std::to_string(took.count()));
}

// The first ring position that does not hold the waveform of packets 1, 2, ...
// (n samples each) up to `positions`; -1 when all do.
std::int64_t FirstMismatchFromStart(const std::uint16_t* ring, std::uint32_t n, std::uint32_t positions) {
  for (std::uint32_t at = 0; at < positions; ++at) {
    if (ring[at] != devsim::WaveformSample(at / n + 1, at % n)) return at;
  }
  return -1;
}

struct DropCase {
  const char* fault;
  bool streaming;
};

void PrintTo(const DropCase& c, std::ostream* out) { *out << c.fault << (c.streaming ? " while streaming" : " idle"); }

class BluezLinkDrop : public ::testing::TestWithParam<const FamilyApi*> {
 protected:
  const FamilyApi& f() const { return *GetParam(); }
  DeviceTable& table() { return testing::TableOf(f().id); }

  void SetUp() override {
    if (const std::string why = testing::BusUnavailable(); !why.empty()) GTEST_SKIP() << why;
    testing::SeamReset(f().id);
  }

  // The simulator and bluetoothd of the case's own, on the test's bus (the
  // library keeps its connection to the bus for the life of the process).
  void StartDevice() {
    sim_.emplace(std::vector<std::string>{std::string("family=") + f().devsimFamily + ",address=000000000001"},
                 std::vector<std::string>{"--rate", "1000"});
    ASSERT_TRUE(sim_->running() && bus_.running());
    bluetoothd_.emplace(bus_);
    ASSERT_TRUE(bluetoothd_->running());
  }

  void StopDevice() {
    EXPECT_EQ(f().close(0, kTimeout), ResultOk);
    testing::AwaitWorkersEnded(f().id);
    EXPECT_EQ(testing::LocalOf(f().id, 0).LiveWorkers.load(), 0) << "a worker thread outlived Close";
    testing::SeamReset(f().id);
    bluetoothd_.reset();
    sim_.reset();
  }

  void Open() {
    ASSERT_EQ(f().open(0, 0, 0, 0xFF), ResultRefused);
    ASSERT_EQ(f().open(0, 0, 0, 1), ResultOk);
    ASSERT_EQ(f().open(0, kLinkTimeout, kTimeout, 0), ResultOk);
    ASSERT_EQ(f().getReady(0), StateReady);
  }

  // The streams bluetoothd has handed over so far.
  long HandedOver() const {
    const std::vector<std::string> calls = bluetoothd_->Calls();
    return std::count(calls.begin(), calls.end(), kNewConnection);
  }

  JsonValue DeviceReport() const {
    const auto report = JsonValue::Parse(sim_->Control("report"));
    return report ? (*report)["devices"][0] : JsonValue{};
  }

  // The ring mapped, one channel on, no acquisition running.
  const std::uint16_t* PrepareRing() {
    DeviceData record = Record(f());
    record.adcChannelMask = 1;
    EXPECT_EQ(f().putInfo(0, kTimeout, &record), ResultOk);
    record = Record(f());
    record.ioSelect = 0;
    record.adcBufferSize = kRingLength;
    EXPECT_EQ(f().bufferSize(0, kTimeout, &record), ResultOk);
    record = Record(f());
    record.ioSelect = 0;
    if (f().buffer(0, kTimeout, &record) != ResultOk) return nullptr;
    return reinterpret_cast<const std::uint16_t*>(static_cast<std::uintptr_t>(record.adcBufferView));
  }

  void StartInput() {
    DeviceData record = Record(f());
    record.ioSelect = 0;
    ASSERT_EQ(f().start(0, kTimeout, &record), ResultOk);
    ASSERT_TRUE(
        AwaitWithin(milliseconds(20000), [&] { return Record(f()).adcPacketCount >= kPacketsToFill; }).has_value())
        << "the ring does not fill";
  }

  std::uint32_t StopInput() {
    DeviceData record = Record(f());
    record.ioSelect = 0;
    return f().stop(0, kTimeout, &record);
  }

  // A new acquisition fills the ring with the waveform of packets 1, 2, ...
  // up to its write position, and Stop answers 0.
  void ExpectNewAcquisition() {
    const std::uint16_t* ring = PrepareRing();
    ASSERT_NE(ring, nullptr);
    ASSERT_NO_FATAL_FAILURE(StartInput());
    ASSERT_EQ(StopInput(), ResultOk);
    const DeviceData record = Record(f());
    ASSERT_GE(record.adcWritePos, kPacketsToFill * record.adcSamplesPerPacket);
    EXPECT_EQ(record.adcWritePos % record.adcSamplesPerPacket, 0u);
    EXPECT_EQ(FirstMismatchFromStart(ring, record.adcSamplesPerPacket, record.adcWritePos), -1);
  }

  std::optional<DevsimProcess> sim_;
  PrivateBus bus_;
  std::optional<MockBluez> bluetoothd_;
};

TEST_P(BluezLinkDrop, ADroppedLinkIsRebuiltOverOneNewHandedOverStream) {
  for (const DropCase& c :
       {DropCase{"drop", false}, DropCase{"reset", false}, DropCase{"drop", true}, DropCase{"reset", true}}) {
    if (HasFailure()) break;
    SCOPED_TRACE(::testing::PrintToString(c));
    ASSERT_NO_FATAL_FAILURE(StartDevice());
    ASSERT_NO_FATAL_FAILURE(Open());
    ASSERT_NE(PrepareRing(), nullptr);
    if (c.streaming) {
      ASSERT_NO_FATAL_FAILURE(StartInput());
    }
    const long before = HandedOver();
    ASSERT_EQ(before, 1) << "the open's connection";
    const std::uint64_t writesBefore = DeviceReport()["received"]["param_write"].u();
    ASSERT_EQ(sim_->Control(std::string("fault ") + c.fault), "ok");

    const Clock::time_point fault = Clock::now();
    const auto noticed = testing::AwaitLinkDown(f().getReady, 0, kNoticeBound);
    ASSERT_TRUE(noticed.has_value()) << "GetReady still answers " << f().getReady(0);
    Report("dropped link noticed", *noticed);
    EXPECT_EQ(table().slots[0].LinkUp, 0);

    DeviceData record{};
    EXPECT_TRUE(testing::AwaitLinkWorking(f().getReady, f().getInfo, 0, kTimeout, kRebuildBound, record).has_value())
        << "not working again; GetReady " << f().getReady(0) << ", LinkStatus " << table().slots[0].LinkStatus;
    Report("dropped link to working device", std::chrono::duration_cast<milliseconds>(Clock::now() - fault));
    EXPECT_EQ(HandedOver(), before + 1) << "one new connection rebuilds the link";
    EXPECT_NE(record.deviceText[0], 0) << "the record holds the device's answer";
    const JsonValue device = DeviceReport();
    EXPECT_TRUE(device["link_up"].b());
    EXPECT_GT(device["received"]["param_write"].u(), writesBefore) << "the configuration was written back";
    EXPECT_EQ(device["configuration"]["channel_mask"].u(), 1u);

    if (c.streaming) {
      // The stream of the old link is over; Stop still answers 0.
      EXPECT_EQ(StopInput(), ResultOk);
    }
    ASSERT_NO_FATAL_FAILURE(ExpectNewAcquisition());
    EXPECT_EQ(HandedOver(), before + 1) << "the acquisition ran over the rebuilt link";
    StopDevice();
  }
}

INSTANTIATE_TEST_SUITE_P(Families, BluezLinkDrop, ::testing::Values(&k4848, &kOsc), FamilyName);

}  // namespace
}  // namespace vorn
