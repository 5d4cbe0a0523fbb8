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
#include "input_ring.h"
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
// Far above what noticing (tens of ms) and rebuilding (a few seconds) take,
// only so that a device that never comes back fails instead of hanging.
constexpr milliseconds kNoticeBound{10000};
constexpr milliseconds kRebuildBound{60000};
constexpr char kNewConnection[] = "NewConnection-taken 00:00:00:00:00:01";

using testing::FamilyExports;

struct DropCase {
  const char* fault;
  bool streaming;
};

void PrintTo(const DropCase& c, std::ostream* out) { *out << c.fault << (c.streaming ? " while streaming" : " idle"); }

class BluezLinkDrop : public ::testing::TestWithParam<const FamilyExports*> {
 protected:
  const FamilyExports& f() const { return *GetParam(); }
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
    EXPECT_EQ(f().Close(0, kTimeout), ResultOk);
    testing::AwaitWorkersEnded(f().id);
    EXPECT_EQ(testing::LocalOf(f().id, 0).LiveWorkers.load(), 0) << "a worker thread outlived Close";
    testing::SeamReset(f().id);
    bluetoothd_.reset();
    sim_.reset();
  }

  void Open() {
    ASSERT_TRUE(testing::SwitchOnAndOpen(f(), 0, kLinkTimeout, kTimeout));
    ASSERT_EQ(f().GetReady(0), StateReady);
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
  const std::uint16_t* PrepareRing() { return testing::PrepareRing(f(), testing::kRingLength, kTimeout); }
  void StartInput() { testing::StartInput(f(), testing::kPacketsToFill, kTimeout, milliseconds(20000)); }
  std::uint32_t StopInput() { return testing::StopInput(f(), kTimeout); }

  // A new acquisition fills the ring with the waveform, and Stop answers 0.
  void ExpectNewAcquisition() { testing::ExpectNewAcquisition(f(), kTimeout, milliseconds(20000)); }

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
    const auto noticed = testing::AwaitLinkDown(f().GetReady, 0, kNoticeBound);
    ASSERT_TRUE(noticed.has_value()) << "GetReady still answers " << f().GetReady(0);
    testing::ReportMeasured("dropped link noticed", *noticed);
    EXPECT_EQ(table().slots[0].LinkUp, 0);

    DeviceData record{};
    EXPECT_TRUE(testing::AwaitLinkWorking(f().GetReady, f().GetInfo, 0, kTimeout, kRebuildBound, record).has_value())
        << "not working again; GetReady " << f().GetReady(0) << ", LinkStatus " << table().slots[0].LinkStatus;
    testing::ReportMeasured("dropped link to working device",
                            std::chrono::duration_cast<milliseconds>(Clock::now() - fault));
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

INSTANTIATE_TEST_SUITE_P(Families, BluezLinkDrop, testing::BothFamilies(), testing::FamilyParamName);

}  // namespace
}  // namespace vorn
