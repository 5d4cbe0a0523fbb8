// GetData and PutData: the merge rules of PutData and the two forms of GetData.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "driver/family.h"
#include "platform/kernel.h"
#include "record/device_data.h"
#include "test_seam.h"

namespace vorn {
namespace {

// Runs the same record tests against both families through a pair of function pointers. SetUp
// resets the family's table and opens one slot; a test then seeds the shared record directly,
// calls Put or Get with a record of its own, and compares the two sides. Put merges field by
// field: some fields keep the stored value, some are forced or computed, and the rest come from
// the caller.
constexpr int kSlot = 3;

// The id and both pointers must belong to the same family, because the fixture seeds the table
// chosen by id while the calls reach the table of their own export.
struct FamilyCalls {
  FamilyId id;
  std::uint32_t(VORN_CALL* getData)(std::int32_t, std::int32_t, DeviceData*);
  std::uint32_t(VORN_CALL* putData)(std::int32_t, std::int32_t, DeviceData*);
};

// GoogleTest finds this by argument-dependent lookup and uses it to print the parameter; without
// it a failure would show the raw bytes of the struct.
void PrintTo(const FamilyCalls& calls, std::ostream* out) { *out << (calls.id == FamilyId::Osc ? "Osc" : "4848"); }

class RecordAccess : public ::testing::TestWithParam<FamilyCalls> {
 protected:
  // The reset comes before the open, so no slot or record state carries over from an earlier test.
  // If the open fails, the fatal assertion in SetUp keeps the test body from running.
  void SetUp() override {
    testing::SeamReset(family());
    ASSERT_TRUE(testing::SeamFirstOpen(family(), kSlot));
  }
  FamilyId family() const { return GetParam().id; }
  // Returns a reference into the live table, not a copy, so a test can set the stored side before
  // a call and see the result after it.
  DeviceData& shared() { return testing::TableOf(family()).slots[kSlot].Record.data; }
  std::uint32_t Get(DeviceData& record) { return GetParam().getData(kSlot, 100, &record); }
  std::uint32_t Put(DeviceData& record) { return GetParam().putData(kSlot, 100, &record); }
};

TEST_P(RecordAccess, PutDataMergesTheAccessWord) {
  struct Case {
    std::uint16_t stored, caller, expected;
  };
  // In these rows the high byte is the caller's. The low byte is the caller's only where both
  // words are nonzero: stored 0x0007 with caller 0x0209 gives 0x0209, but stored 0x0107 with
  // caller 0x0000 keeps the 07 and gives 0x0007.
  const Case cases[] = {
      {0x0000, 0x0105, 0x0100}, {0x0100, 0x0105, 0x0105}, {0x0107, 0x0000, 0x0007},
      {0x0000, 0x0000, 0x0000}, {0x0000, 0x0007, 0x0000}, {0x0007, 0x0209, 0x0209},
  };
  for (const Case& c : cases) {
    shared().accessWord = c.stored;
    DeviceData record{};
    record.accessWord = c.caller;
    ASSERT_EQ(Put(record), ResultOk);
    EXPECT_EQ(shared().accessWord, c.expected) << std::hex << "stored " << c.stored << " caller " << c.caller;
  }
}

TEST_P(RecordAccess, PutDataComputesBlockSizesFromTheCallersCountsAndTheStoredSamplesPerPacket) {
  shared().adcSamplesPerPacket = 252;
  shared().dacSamplesPerPacket = 100;
  DeviceData record{};
  record.adcPacketsPerBlock = 40;  // stored as sent: PutData does not clamp
  record.dacPacketsPerBlock = 3;
  record.adcSamplesPerPacket = 7;  // the caller's own value is ignored
  record.adcBlockSize = 1;
  ASSERT_EQ(Put(record), ResultOk);
  EXPECT_EQ(shared().adcPacketsPerBlock, 40);
  // 40 packets times the stored 252 samples give 10080; the caller's 7 would have given 280. The
  // DAC side is 3 times 100.
  EXPECT_EQ(shared().adcBlockSize, 10080u);
  EXPECT_EQ(shared().dacBlockSize, 300u);
  EXPECT_EQ(shared().adcSamplesPerPacket, 252);
}

TEST_P(RecordAccess, PutDataForcesRingLengthsLeadWordStatusAndVersion) {
  DeviceData record{};
  record.adcBufferSize = 8064;
  record.dacBufferSize = 1;
  record.leadWord = 0xBEEF;
  record.callStatus = 99;
  record.driverVersion = 5;
  ASSERT_EQ(Put(record), ResultOk);
  EXPECT_EQ(shared().adcBufferSize, 8388608u);
  EXPECT_EQ(shared().dacBufferSize, 8388608u);
  EXPECT_EQ(shared().leadWord, 0);
  EXPECT_EQ(shared().callStatus, 0u);
  EXPECT_EQ(record.callStatus, 0u) << "the caller's status is set too";
  EXPECT_EQ(shared().driverVersion, 0x4000Bu);
}

TEST_P(RecordAccess, VersionTextIsTheFamilysFollowedByTheCallersOwnBytes) {
  DeviceData record{};
  // Filling the whole array leaves no terminator in the caller's text, so the one that ends the
  // string read back must come from PutData. The loop below starts one past it: at byte 43 for the
  // 42-character text, at 40 for the other.
  std::memset(record.driverVersionText, 'x', sizeof record.driverVersionText);
  ASSERT_EQ(Put(record), ResultOk);
  DeviceData back{};
  ASSERT_EQ(Get(back), ResultOk);
  const std::string text = FamilyOf(family()).versionText;
  EXPECT_EQ(std::string(back.driverVersionText), text);
  EXPECT_EQ(text.size(), family() == FamilyId::Osc ? 42u : 39u);
  for (std::size_t i = text.size() + 1; i < sizeof back.driverVersionText; ++i) {
    EXPECT_EQ(back.driverVersionText[i], 'x') << "byte " << i;
  }
}

// Driver-owned fields keep the stored value; every other byte but the forced
// fields takes the caller's.
struct Span {
  std::size_t offset, size;
};
// Turns a field name into its byte range, so the lists below follow the struct's layout if fields
// move.
#define SPAN(field) \
  Span { offsetof(DeviceData, field), sizeof(DeviceData::field) }
const std::vector<Span> kDriverOwned = {SPAN(deviceInfoWord),
                                        SPAN(dacPresent),
                                        SPAN(deviceFlags),
                                        SPAN(fixed92),
                                        SPAN(adcBufferOrigin),
                                        SPAN(dacBufferOrigin),
                                        SPAN(fixed796),
                                        SPAN(fixed798),
                                        SPAN(fixed800),
                                        SPAN(fixed802),
                                        SPAN(adcChannelTotal),
                                        SPAN(dacChannelTotal),
                                        SPAN(adcBlockSizeMax),
                                        SPAN(dacBlockSizeMax),
                                        SPAN(adcSamplesPerPacket),
                                        SPAN(dacSamplesPerPacket),
                                        SPAN(adcSamplesPerPacketMax),
                                        SPAN(dacSamplesPerPacketMax),
                                        SPAN(adcPacketsPerBlockMax),
                                        SPAN(dacPacketsPerBlockMax)};
// Fields whose result is neither plainly the stored nor plainly the caller's value. The byte sweep
// skips them, and the tests above check them one by one.
const std::vector<Span> kForced = {SPAN(leadWord),      SPAN(callStatus),        SPAN(adcBufferSize),
                                   SPAN(dacBufferSize), SPAN(adcBlockSize),      SPAN(dacBlockSize),
                                   SPAN(accessWord),    SPAN(driverVersionText), SPAN(driverVersion)};

// Ranges are half-open: a span at offset 8 of size 4 covers bytes 8 to 11.
bool Covers(const std::vector<Span>& spans, std::size_t byte) {
  for (const Span& s : spans) {
    if (byte >= s.offset && byte < s.offset + s.size) return true;
  }
  return false;
}

TEST_P(RecordAccess, DriverOwnedFieldsKeepTheStoredValueEveryOtherByteTheCallers) {
  // Two different fill patterns show for each stored byte which side it came from. A new field
  // missing from both lists is expected to take the caller's value.
  std::memset(&shared(), 0xA1, sizeof(DeviceData));
  DeviceData record;
  std::memset(&record, 0xB2, sizeof record);
  ASSERT_EQ(Put(record), ResultOk);
  const auto* stored = reinterpret_cast<const unsigned char*>(&shared());
  for (std::size_t byte = 0; byte < sizeof(DeviceData); ++byte) {
    if (Covers(kForced, byte)) continue;
    const unsigned char expected = Covers(kDriverOwned, byte) ? 0xA1 : 0xB2;
    ASSERT_EQ(stored[byte], expected) << "byte " << byte;
  }
  // Run state is stored as the caller sent it.
  EXPECT_EQ(shared().adcWritePos, 0xB2B2B2B2u);
  EXPECT_EQ(shared().updateCount, 0xB2B2);
}

TEST_P(RecordAccess, GetDataDiagnosticFormIsSelectedByTheMarkerBytes) {
  DeviceTable& table = testing::TableOf(family());
  table.slots[kSlot].DiagReportA = 111;
  table.slots[kSlot].DiagReportB = 222;
  table.slots[kSlot].DiagReportC = 333;
  // Read as a file time, this falls in the nineteenth century, so it cannot pass for the current
  // host time.
  table.slots[kSlot].DiagReportTime = 0x0123456789ABCDEFull;
  struct Case {
    unsigned char marker[4];
    bool diagnostic;
  };
  // All four bytes must match: the second row differs only in the last byte and the fourth only in
  // the first. The all-zero row is what a cleared record carries.
  const Case cases[] = {
      {{0, 10, 30, 31}, true}, {{0, 10, 30, 30}, false}, {{0, 0, 0, 0}, false}, {{1, 10, 30, 31}, false}};
  for (const Case& c : cases) {
    DeviceData record{};
    std::memcpy(reinterpret_cast<unsigned char*>(&record) + 1040, c.marker, 4);
    // The two clock readings bracket the call, so an ordinary stamp must lie between them without
    // the test knowing its exact value.
    const std::uint64_t before = platform::SystemTimeAsFileTime();
    ASSERT_EQ(Get(record), ResultOk);
    const std::uint64_t after = platform::SystemTimeAsFileTime();
    const std::uint64_t stamp = FileTimeValue(record.timeStamp);
    SCOPED_TRACE(c.diagnostic ? "diagnostic" : "ordinary");
    if (c.diagnostic) {
      EXPECT_EQ(record.diagValueA, 111u);
      EXPECT_EQ(record.diagValueB, 222u);
      EXPECT_EQ(record.commandBytes, 333u);
      EXPECT_EQ(stamp, 0x0123456789ABCDEFull);
    } else {
      EXPECT_EQ(record.diagValueA, 0u);
      EXPECT_EQ(record.diagValueB, 0u);
      EXPECT_EQ(record.commandBytes, 0u);
      EXPECT_GE(stamp, before);
      EXPECT_LE(stamp, after);
    }
    EXPECT_GE(FileTimeValue(shared().timeStamp), before) << "the shared record takes the host time";
  }
}

TEST_P(RecordAccess, GetDataCopiesTheSharedRecord) {
  std::memset(&shared(), 0x6C, sizeof(DeviceData));
  // The cleared record has no marker, so this takes the ordinary form.
  DeviceData record{};
  ASSERT_EQ(Get(record), ResultOk);
  EXPECT_EQ(record.adcWritePos, 0x6C6C6C6Cu);
  EXPECT_EQ(record.reserved1324[723], 0x6C);
  EXPECT_EQ(record.deviceText[0], 0x6C);
}

TEST_P(RecordAccess, RefusalsLeaveBothRecordsAsTheyWere) {
  std::memset(&shared(), 0x11, sizeof(DeviceData));
  const DeviceData sharedBefore = shared();
  DeviceData record;
  std::memset(&record, 0x22, sizeof record);
  const DeviceData callerBefore = record;
  // Slot 4 was never opened, 11 is not a valid number, and the null record goes to the open slot.
  // The byte comparisons below also show that a refused GetData does not refresh the shared time
  // stamp.
  EXPECT_EQ(GetParam().getData(kSlot + 1, 10, &record), ResultNotOpen);
  EXPECT_EQ(GetParam().putData(kSlot + 1, 10, &record), ResultNotOpen);
  EXPECT_EQ(GetParam().putData(11, 10, &record), ResultBadNumber);
  EXPECT_EQ(GetParam().getData(kSlot, 10, nullptr), ResultBadRecord);
  EXPECT_EQ(GetParam().putData(kSlot, 10, nullptr), ResultBadRecord);
  EXPECT_EQ(std::memcmp(&record, &callerBefore, sizeof record), 0);
  EXPECT_EQ(std::memcmp(&shared(), &sharedBefore, sizeof(DeviceData)), 0);
}

// The lambda supplies the suffix of each test name, which must be unique and may hold only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(BothFamilies, RecordAccess,
                         ::testing::Values(FamilyCalls{FamilyId::Adc4848, VornGetData_4848, VornPutData_4848},
                                           FamilyCalls{FamilyId::Osc, VornGetData_Osc, VornPutData_Osc}),
                         [](const auto& info) { return info.param.id == FamilyId::Osc ? "Osc" : "Adc4848"; });

}  // namespace
}  // namespace vorn
