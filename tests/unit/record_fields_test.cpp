// StoreFields: exactly the bytes of the named fields reach the shared record.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "record/record_fields.h"

namespace vorn {
namespace {

// Fills a shared record with one constant byte and a local record with a pattern that depends on
// the byte's position, then has StoreFields copy a list of ranges from one to the other. The
// byte-by-byte comparison expects the local value inside a range and the constant everywhere else,
// so it finds a byte left out as well as one written too many.
constexpr unsigned char kSharedPattern = 0xEE;

// The value wraps at 256: byte 36 holds 253 and byte 37 holds 4 (260 - 256). As 7 is odd, 256
// consecutive bytes all differ, so data copied from a slightly wrong offset does not match.
DeviceData LocalRecord() {
  DeviceData local;
  auto* bytes = reinterpret_cast<unsigned char*>(&local);
  for (std::size_t i = 0; i < sizeof local; ++i) bytes[i] = static_cast<unsigned char>(i * 7 + 1);
  return local;
}

// A range is half-open: {1, 3} covers bytes 1, 2 and 3, but not 4.
bool Covers(const std::vector<FieldRange>& ranges, std::size_t byte) {
  for (const FieldRange& r : ranges) {
    if (byte >= r.offset && byte < r.offset + r.size) return true;
  }
  return false;
}

struct StoreCase {
  const char* what;
  std::vector<FieldRange> ranges;
};

TEST(StoreFields, WritesTheNamedBytesAndNoOther) {
  const StoreCase cases[] = {
      {"16-bit field off a 32-bit boundary and a double",
       {VORN_FIELD_RANGE(dacPresent), VORN_FIELD_RANGE(adcFrequency)}},
      {"stretches at odd offsets", {FieldRange{1, 3}, FieldRange{913, 6}, FieldRange{1039, 1}}},
      {"whole arrays side by side", {VORN_FIELD_RANGE(adcCodeA), VORN_FIELD_RANGE(fixed92)}},
      {"a stretch running past the end", {FieldRange{2045, 10}}},
  };
  const DeviceData local = LocalRecord();
  const auto* expected = reinterpret_cast<const unsigned char*>(&local);
  for (const StoreCase& c : cases) {
    SharedRecord shared;
    std::memset(&shared.data, kSharedPattern, sizeof shared.data);
    StoreFields(shared, local, c.ranges);
    const auto* stored = reinterpret_cast<const unsigned char*>(&shared.data);
    // The comparison ends with the record, so for {2045, 10} it expects new values in bytes 2045
    // to 2047 alone.
    for (std::size_t byte = 0; byte < sizeof(DeviceData); ++byte) {
      ASSERT_EQ(stored[byte], Covers(c.ranges, byte) ? expected[byte] : kSharedPattern) << c.what << ", byte " << byte;
    }
  }
}

TEST(StoreFields, TakesAListWrittenInPlace) {
  SharedRecord shared;
  std::memset(&shared.data, kSharedPattern, sizeof shared.data);
  DeviceData local{};
  local.deviceFlags = 0x1234;
  local.dacResolution = 0.5;
  StoreFields(shared, local, {VORN_FIELD_RANGE(deviceFlags), VORN_FIELD_RANGE(dacResolution)});
  EXPECT_EQ(shared.data.deviceFlags, 0x1234);
  EXPECT_EQ(shared.data.dacResolution, 0.5);
  // These two fields, at offsets 6 and 10, lie on either side of deviceFlags at 8, so a store
  // wider than its two bytes would show here.
  EXPECT_EQ(shared.data.dacPresent, 0xEEEE);
  EXPECT_EQ(shared.data.adcRunning, 0xEEEE);
}

}  // namespace
}  // namespace vorn
