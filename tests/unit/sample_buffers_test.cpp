// BufferSize, Buffer, RemBuffer and StopDSP on a slot put into the open
// state by the seam.
#include <gtest/gtest.h>

#include <cstring>

#include "record/device_data.h"
#include "test_seam.h"

namespace vorn {
namespace {

// Drives the four calls through function pointers, so that each test runs once for either device
// family. Setup resets the family, opens slot 2 and gives the shared record known ring sizes and
// positions. The tests then compare up to three places: the record the caller passed, the shared
// record in the family's table, and this process's own slot with its view pointers and mapping
// handles. The slot after it stays closed and serves for the refusals.
constexpr int kSlot = 2;

// The three calls that take a record have the same signature, which lets the refusal test loop
// over them.
struct FamilyCalls {
  FamilyId id;
  std::uint32_t(VORN_CALL* bufferSize)(std::int32_t, std::int32_t, DeviceData*);
  std::uint32_t(VORN_CALL* buffer)(std::int32_t, std::int32_t, DeviceData*);
  std::uint32_t(VORN_CALL* remBuffer)(std::int32_t, std::int32_t, DeviceData*);
  std::uint32_t(VORN_CALL* stopDsp)(std::int32_t, std::int32_t);
};

// GoogleTest finds this by argument-dependent lookup when it prints the parameter; otherwise it
// would show the struct's raw bytes.
void PrintTo(const FamilyCalls& calls, std::ostream* out) { *out << (calls.id == FamilyId::Osc ? "Osc" : "4848"); }

class SampleBuffers : public ::testing::TestWithParam<FamilyCalls> {
 protected:
  void SetUp() override {
    testing::SeamReset(family());
    // A failed assertion in SetUp keeps the test body from running, so no test works on a slot
    // that did not open.
    ASSERT_TRUE(testing::SeamFirstOpen(family(), kSlot));
    shared().adcBufferSize = shared().dacBufferSize = kRingSamples;
    // The positions below are nonzero and differ, so a test can tell a ring that was reset from
    // one left alone.
    shared().adcWritePos = 500;
    shared().dacReadPos = 600;
  }
  FamilyId family() const { return GetParam().id; }
  DeviceData& shared() { return testing::TableOf(family()).slots[kSlot].Record.data; }
  ProcessSlot& local() { return testing::LocalOf(family(), kSlot); }
  std::uint32_t BufferSize(DeviceData& r) { return GetParam().bufferSize(kSlot, 100, &r); }
  std::uint32_t Buffer(DeviceData& r) { return GetParam().buffer(kSlot, 100, &r); }
  std::uint32_t RemBuffer(DeviceData& r) { return GetParam().remBuffer(kSlot, 100, &r); }

  // The rest of the record is zero, including accessWord, so such a caller carries no exclusive
  // flag unless a test adds it.
  static DeviceData Selecting(std::uint16_t ioSelect) {
    DeviceData r{};
    r.ioSelect = ioSelect;
    return r;
  }
};

TEST_P(SampleBuffers, BufferSizeTakesLengthsFrom8064To8388608) {
  struct Case {
    std::uint32_t length, result;
  };
  const Case cases[] = {{8063, 3}, {8064, 0}, {kRingSamples, 0}, {kRingSamples + 1, 3}, {0xFFFFFFFF, 3}, {0, 3}};
  for (const Case& c : cases) {
    DeviceData r = Selecting(0);
    r.adcBufferSize = c.length;
    // Restored for every case, so that a refused length is compared with 9000 and not with what an
    // earlier accepted case stored.
    shared().adcBufferSize = 9000;
    EXPECT_EQ(BufferSize(r), c.result) << c.length;
    EXPECT_EQ(r.callStatus, c.result) << c.length;
    EXPECT_EQ(shared().adcBufferSize, c.result == 0 ? c.length : 9000u) << c.length;
  }
}

TEST_P(SampleBuffers, BufferSizeResetsOnlyTheSelectedRing) {
  // Opening the slot may already have counted updates, so the test checks the difference.
  const std::uint16_t updates = shared().updateCount;
  // Both lengths are filled in, yet just the ADC one may be taken over, because ioSelect is 0.
  DeviceData input = Selecting(0);
  input.adcBufferSize = 10000;
  input.dacBufferSize = 20000;
  ASSERT_EQ(BufferSize(input), ResultOk);
  EXPECT_EQ(shared().adcWritePos, 0u);
  EXPECT_EQ(shared().adcBufferSize, 10000u);
  EXPECT_EQ(shared().dacReadPos, 600u);
  EXPECT_EQ(shared().dacBufferSize, kRingSamples);
  EXPECT_EQ(shared().updateCount, updates + 1);

  // Selects the DAC ring, as the value 1 does in the Buffer test below.
  DeviceData output = Selecting(7);
  output.dacBufferSize = 30000;
  ASSERT_EQ(BufferSize(output), ResultOk);
  EXPECT_EQ(shared().dacReadPos, 0u);
  EXPECT_EQ(shared().dacBufferSize, 30000u);
  EXPECT_EQ(shared().adcBufferSize, 10000u);
}

TEST_P(SampleBuffers, BufferMapsTheSelectedRingOnceAndPublishesIt) {
  DeviceData r = Selecting(0);
  r.dacBufferView = r.dacBufferSize = 99;
  shared().adcBufferSize = 10000;
  ASSERT_EQ(Buffer(r), ResultOk);
  ASSERT_NE(r.adcBufferView, 0u);
  EXPECT_EQ(r.adcBufferSize, 10000u);
  EXPECT_EQ(r.dacBufferView, 0u) << "the other ring's fields are cleared";
  EXPECT_EQ(r.dacBufferSize, 0u);
  EXPECT_EQ(shared().adcBufferView, r.adcBufferView);
  EXPECT_EQ(RecordAddress(local().AdcView.load()), r.adcBufferView);
  EXPECT_EQ(local().DacView.load(), nullptr);

  // The ring is real memory of this process, shared with the device's mapping.
  auto* ring = static_cast<std::int16_t*>(local().AdcView.load());
  // Writes the last of the 10000 samples; the process would crash if the view were not writable
  // memory.
  ring[9999] = 1234;
  const std::uint32_t first = r.adcBufferView;
  platform::Mapping* handle = local().AdcMappingHandle;
  ASSERT_EQ(Buffer(r), ResultOk);
  EXPECT_EQ(r.adcBufferView, first) << "mapped once";
  // The handle is compared as well, because a fresh mapping could happen to land at the same
  // address.
  EXPECT_EQ(local().AdcMappingHandle, handle);

  ASSERT_EQ(RemBuffer(r), ResultOk);
  EXPECT_EQ(local().AdcView.load(), nullptr);
  EXPECT_EQ(local().AdcMappingHandle, nullptr);
  // A nonzero address in the shared record therefore does not prove that the ring is still mapped
  // here; the local view pointer does.
  EXPECT_EQ(shared().adcBufferView, first) << "RemBuffer leaves the published address";

  DeviceData output = Selecting(1);
  ASSERT_EQ(Buffer(output), ResultOk);
  EXPECT_NE(output.dacBufferView, 0u);
  EXPECT_EQ(output.adcBufferView, 0u);
  EXPECT_EQ(output.dacBufferSize, kRingSamples);
}

TEST_P(SampleBuffers, ExclusiveFlagsGateBufferSizeAndBufferByTheFamilysRule) {
  shared().accessWord = 0x0100;
  DeviceData stranger = Selecting(0);
  stranger.adcBufferSize = 10000;
  // Copied from the other record, so the two callers differ in nothing but the exclusive flag.
  DeviceData holder = stranger;
  holder.accessWord = 0x0100;
  EXPECT_EQ(BufferSize(stranger), ResultNotOpen);
  EXPECT_EQ(Buffer(stranger), ResultNotOpen);
  // Osc admits a caller whose record carries the flag set in the shared record, while the 4848
  // family refuses both callers.
  const std::uint32_t holderResult = family() == FamilyId::Osc ? ResultOk : ResultNotOpen;
  EXPECT_EQ(BufferSize(holder), holderResult);
  EXPECT_EQ(Buffer(holder), holderResult);
  EXPECT_EQ(RemBuffer(stranger), ResultOk) << "RemBuffer ignores the flags";
}

TEST_P(SampleBuffers, RefusalsAndNullRecords) {
  DeviceData r = Selecting(0);
  r.adcBufferView = r.adcBufferSize = 5;
  r.callStatus = 77;
  // The view is cleared although the number is refused, and callStatus keeps its 77: the result
  // reaches the caller through the return value alone.
  EXPECT_EQ(GetParam().buffer(11, 100, &r), ResultBadNumber);
  EXPECT_EQ(r.adcBufferView, 0u) << "Buffer clears the ring fields before any check";
  EXPECT_EQ(r.callStatus, 77u);
  EXPECT_EQ(GetParam().bufferSize(kSlot + 1, 100, &r), ResultNotOpen);
  EXPECT_EQ(r.callStatus, 77u);
  for (auto call : {GetParam().bufferSize, GetParam().buffer, GetParam().remBuffer}) {
    EXPECT_EQ(call(kSlot, 100, nullptr), ResultBadRecord);
  }
}

TEST_P(SampleBuffers, StopDspClearsRunAndExclusiveFlagsOnly) {
  shared().adcRunning = 1;
  shared().dacRunning = 1;
  // 0x0317 is 0x0300 plus 0x0017. Both bits of the upper part have to go and the lower byte has to
  // stay.
  shared().accessWord = 0x0317;
  std::memcpy(shared().deviceText, "ABCDEFG", 8);
  EXPECT_EQ(GetParam().stopDsp(kSlot, 100), ResultOk) << "the link is down: nothing is sent";
  EXPECT_EQ(shared().adcRunning, 0);
  EXPECT_EQ(shared().dacRunning, 0u);
  EXPECT_EQ(shared().accessWord, 0x0017);
  // The first four bytes of the text are zeroed and the rest is kept. A string comparison would
  // stop at the first zero, hence the memcmp.
  const char expected[8] = {0, 0, 0, 0, 'E', 'F', 'G', 0};
  EXPECT_EQ(std::memcmp(shared().deviceText, expected, 8), 0);
  EXPECT_EQ(GetParam().stopDsp(kSlot + 1, 100), ResultNotOpen);
}

// The lambda supplies the suffix of each test's name, which may hold only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(BothFamilies, SampleBuffers,
                         ::testing::Values(FamilyCalls{FamilyId::Adc4848, VornBufferSize_4848, VornBuffer_4848,
                                                       VornRemBuffer_4848, VornStopDSP_4848},
                                           FamilyCalls{FamilyId::Osc, VornBufferSize_Osc, VornBuffer_Osc,
                                                       VornRemBuffer_Osc, VornStopDSP_Osc}),
                         [](const auto& info) { return info.param.id == FamilyId::Osc ? "Osc" : "Adc4848"; });

}  // namespace
}  // namespace vorn
