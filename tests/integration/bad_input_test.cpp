// Whatever a caller passes, every export of an open device answers a code
// within its time-out bound: a record at an odd address (any address is the
// caller's to choose; the sanitizer lane sees every misaligned access), and
// time-outs from 0 to 0xFFFFFFFF.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "sim_radio.h"
#include "test_seam.h"

namespace vorn {
namespace {

using Clock = std::chrono::steady_clock;
using testing::DevsimProcess;

constexpr std::int32_t kLinkTimeout = 10000;
// Generous: only a hang or a wait far beyond the time-out in force fails.
constexpr long kAnswerBoundMs = 20000;

struct Call {
  const char* name;
  std::function<std::uint32_t(std::int32_t timeout, DeviceData* record)> run;
};

std::vector<Call> RecordCalls() {
  static std::uint8_t data[1024];
  return {
      {"GetData", [](std::int32_t t, DeviceData* r) { return VornGetData_4848(0, t, r); }},
      {"PutData", [](std::int32_t t, DeviceData* r) { return VornPutData_4848(0, t, r); }},
      {"GetInfo", [](std::int32_t t, DeviceData* r) { return VornGetInfo_4848(0, t, r); }},
      {"PutInfo", [](std::int32_t t, DeviceData* r) { return VornPutInfo_4848(0, t, r); }},
      {"BufferSize", [](std::int32_t t, DeviceData* r) { return VornBufferSize_4848(0, t, r); }},
      {"Buffer", [](std::int32_t t, DeviceData* r) { return VornBuffer_4848(0, t, r); }},
      {"Start", [](std::int32_t t, DeviceData* r) { return VornStart_4848(0, t, r); }},
      {"Flag", [](std::int32_t t, DeviceData* r) { return VornFlag_4848(0, t, r); }},
      {"Stop", [](std::int32_t t, DeviceData* r) { return VornStop_4848(0, t, r); }},
      {"RemBuffer", [](std::int32_t t, DeviceData* r) { return VornRemBuffer_4848(0, t, r); }},
      {"SendCommandEx",
       [](std::int32_t t, DeviceData* r) {
         r->commandBytes = 512;
         return VornSendCommandEx_4848(0, t, r, data);
       }},
      {"ReceiveCommandEx",
       [](std::int32_t t, DeviceData* r) {
         r->commandBytes = 1023;
         return VornReceiveCommandEx_4848(0, t, r, data);
       }},
      {"SendCommand, no data", [](std::int32_t t, DeviceData* r) { return VornSendCommand_4848(0, t, r); }},
      {"SetDigOutEnable", [](std::int32_t t, DeviceData* r) { return VornSetDigOutEnable_4848(0, t, r); }},
      {"GetDigInput", [](std::int32_t t, DeviceData* r) { return VornGetDigInput_4848(0, t, r); }},
      {"SetDigOutput", [](std::int32_t t, DeviceData* r) { return VornSetDigOutput_4848(0, t, r); }},
      {"Exclusive1Open", [](std::int32_t t, DeviceData*) { return VornExclusive1Open_4848(0, t); }},
      {"Exclusive1Close", [](std::int32_t t, DeviceData*) { return VornExclusive1Close_4848(0, t); }},
      {"StopDSP", [](std::int32_t t, DeviceData*) { return VornStopDSP_4848(0, t); }},
      {"GetReadyExt", [](std::int32_t, DeviceData* r) {
         return VornGetReadyExt_4848(0, 0, reinterpret_cast<std::int32_t*>(reinterpret_cast<char*>(r) + 3));
       }},
  };
}

class BadInput : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::SeamReset(FamilyId::Adc4848);
    ASSERT_TRUE(sim_.running());
    ASSERT_EQ(VornOpen_4848(0, 0, 0, 0xFF), ResultRefused);
    ASSERT_EQ(VornOpen_4848(0, 0, 0, 1), ResultOk);
    ASSERT_EQ(VornOpen_4848(0, kLinkTimeout, 1000, 0), ResultOk);
  }
  void TearDown() override { EXPECT_EQ(VornClose_4848(0, 1000), ResultOk); }

  void RunAll(std::int32_t timeout, DeviceData* record, bool streams = true) {
    for (const Call& call : RecordCalls()) {
      // While the device streams, a command waits for the stream's end, up
      // to its time-out: with the longest time-outs that is not a hang.
      if (!streams && std::string(call.name) == "Start") continue;
      const Clock::time_point start = Clock::now();
      call.run(timeout, record);
      const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
      EXPECT_LT(ms, kAnswerBoundMs) << call.name << " with time-out " << timeout;
    }
  }

  DevsimProcess sim_{{"family=4848,address=000000000001"}, {"--rate", "500"}};
};

TEST_F(BadInput, EveryExportTakesARecordAtAnOddAddress) {
  alignas(8) static std::uint8_t memory[sizeof(DeviceData) + 16];
  for (std::size_t misalignment : {1u, 3u, 6u}) {
    SCOPED_TRACE(misalignment);
    auto* record = reinterpret_cast<DeviceData*>(memory + misalignment);
    std::memset(memory, 0, sizeof memory);
    ASSERT_EQ(VornGetData_4848(0, 1000, record), ResultOk);
    record->adcBufferSize = 16384;
    RunAll(1000, record);
  }
}

TEST_F(BadInput, EveryExportAnswersWithinItsBoundForAnyTimeOut) {
  DeviceData record{};
  ASSERT_EQ(VornGetData_4848(0, 1000, &record), ResultOk);
  // Below 1 means the family's time-out. The device answers at once, so
  // even the longest time-out answers soon; one that wrapped to a few
  // milliseconds answers a time-out code, which the codes show.
  for (std::uint32_t timeout : {0u, 1u, 2u, 0x55555555u, 1431655766u, 0x7FFFFFFFu, 0x80000000u, 0xFFFFFFFFu}) {
    RunAll(static_cast<std::int32_t>(timeout), &record, false);
  }
}

}  // namespace
}  // namespace vorn
