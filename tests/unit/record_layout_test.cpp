// The record's layout is an interface with every application: each field at
// its fixed offset with its fixed width, the same from C and from C++.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <map>
#include <string>
#include <type_traits>

#include "vorn/vorn.h"

extern "C" {
// Checks three descriptions of one record against each other: the table built by the C compiler, a
// map built here by the C++ compiler, and a list of offsets and widths written by hand. One test
// compares them field by field, the next walks the handwritten list to show that fields and
// reserved gaps fill 2048 bytes without overlap, and the last pins some types and the order of the
// time stamp's halves. A field added to the record has to be entered in all three lists. This
// struct must repeat the C declaration member for member, since the compiler does not compare the
// two.
struct CFieldLayout {
  const char* name;
  std::size_t offset;
  std::size_t size;
};
// The bound is unknown here, so std::size cannot be applied and a reader has to stop at the null
// name.
extern const CFieldLayout kCRecordLayout[];
// Without extern this would be a definition lacking an initializer, since the braces of extern "C"
// set the linkage language but do not turn definitions into declarations.
extern const std::size_t kCRecordSize;
}

namespace {

// One row of the handwritten list. Its rows must stay in ascending order of offset, because the
// tiling test walks them as they stand. The size is that of the whole member, so an array of 32
// doubles counts as 256.
struct FieldLayout {
  const char* name;
  std::size_t offset;
  std::size_t size;
};

// The fixed layout, written out independently of the header.
constexpr FieldLayout kExpected[] = {
    {"leadWord", 0, 2},
    {"ioSelect", 2, 2},
    {"deviceInfoWord", 4, 2},
    {"dacPresent", 6, 2},
    {"deviceFlags", 8, 2},
    {"adcRunning", 10, 2},
    {"adcChannelMask", 12, 4},
    {"adcChannelMask2", 16, 4},
    {"adcChannelMask3", 20, 4},
    {"adcEnabledCount", 24, 2},
    {"dacEnabledCount", 26, 2},
    {"adcCodeA", 28, 64},
    {"fixed92", 92, 2},
    {"adcFactorA", 96, 256},
    {"adcCodeB", 352, 64},
    {"adcFactorB", 416, 256},
    {"dacCode", 672, 8},
    {"dacFactor", 680, 32},
    {"deviceSetting712", 712, 2},
    {"deviceSetting714", 714, 2},
    {"deviceSetting716", 716, 2},
    {"accessWord", 720, 2},
    {"adcFrequency", 728, 8},
    {"adcClock", 736, 8},
    {"baseClock", 744, 8},
    {"adcRateCode", 752, 4},
    {"adcBlockSize", 756, 4},
    {"adcBufferOrigin", 760, 4},
    {"dacBufferOrigin", 764, 4},
    {"adcBufferView", 768, 4},
    {"dacBufferView", 772, 4},
    {"adcBufferSize", 776, 4},
    {"dacBufferSize", 780, 4},
    {"adcWritePos", 784, 4},
    {"dacReadPos", 788, 4},
    {"reserved792", 792, 4},
    {"fixed796", 796, 2},
    {"fixed798", 798, 2},
    {"fixed800", 800, 2},
    {"fixed802", 802, 2},
    {"fixed804", 804, 2},
    {"adcResolution", 808, 8},
    {"dacResolution", 816, 8},
    {"adcFrequencyMax", 824, 8},
    {"adcChannelTotal", 832, 2},
    {"dacChannelTotal", 834, 2},
    {"adcPacketCount", 840, 8},
    {"timeStamp", 848, 8},
    {"timeStampRate", 872, 8},
    {"callStatus", 880, 4},
    {"updateCount", 884, 2},
    {"diagValueB", 888, 4},
    {"commandData", 892, 4},
    {"commandBytes", 896, 4},
    {"diagValueA", 900, 4},
    {"deviceInfo904", 904, 2},
    {"deviceInfo906", 906, 2},
    {"deviceInfo908", 908, 2},
    {"deviceInfo910", 910, 2},
    {"deviceRevision", 912, 2},
    {"deviceText", 916, 64},
    {"driverVersionText", 980, 64},
    {"dacBlockSize", 1044, 4},
    {"dacRunning", 1048, 4},
    {"adcBlockSizeMax", 1052, 4},
    {"dacBlockSizeMax", 1056, 4},
    {"dacChannelMask", 1060, 4},
    {"deviceSetting1064", 1064, 4},
    {"deviceSetting1068", 1068, 4},
    {"dacFrequency", 1072, 8},
    {"dacClock", 1080, 8},
    {"dacFrequencyMax", 1088, 8},
    {"dacRateCode", 1096, 4},
    {"digitalInputs", 1100, 4},
    {"digitalOutputs", 1104, 4},
    {"driverVersion", 1112, 4},
    {"deviceSetting1116", 1116, 4},
    {"digitalOutputEnable", 1120, 4},
    {"adcSamplesPerPacket", 1124, 2},
    {"dacSamplesPerPacket", 1126, 2},
    {"adcSamplesPerPacketMax", 1128, 2},
    {"dacSamplesPerPacketMax", 1130, 2},
    {"adcPacketsPerBlock", 1132, 2},
    {"dacPacketsPerBlock", 1134, 2},
    {"adcPacketsPerBlockMax", 1136, 2},
    {"dacPacketsPerBlockMax", 1138, 2},
    {"adcChannelResolution", 1172, 128},
    {"dacChannelResolution", 1300, 16},
    {"deviceBufferLength", 1316, 4},
    {"deviceBufferLengthMax", 1320, 4},
};

// Expands to one map entry, for adcCodeA {"adcCodeA", {28, 64}}. The key is the member's spelling,
// as in the C table, which lets the two be matched by name. C++ allows sizeof on a member without
// an object, so the null pointer of the C macro is not needed.
#define CXX_FIELD(name)                                             \
  {                                                                 \
    #name, { offsetof(DeviceData, name), sizeof(DeviceData::name) } \
  }

// The order of the entries has no effect, as the map sorts by name. A field listed twice is kept
// once, which leaves the map short if another was forgotten in its place; the count check in the
// first test then fails.
std::map<std::string, std::pair<std::size_t, std::size_t>> CxxLayout() {
  return {CXX_FIELD(leadWord),
          CXX_FIELD(ioSelect),
          CXX_FIELD(deviceInfoWord),
          CXX_FIELD(dacPresent),
          CXX_FIELD(deviceFlags),
          CXX_FIELD(adcRunning),
          CXX_FIELD(adcChannelMask),
          CXX_FIELD(adcChannelMask2),
          CXX_FIELD(adcChannelMask3),
          CXX_FIELD(adcEnabledCount),
          CXX_FIELD(dacEnabledCount),
          CXX_FIELD(adcCodeA),
          CXX_FIELD(fixed92),
          CXX_FIELD(adcFactorA),
          CXX_FIELD(adcCodeB),
          CXX_FIELD(adcFactorB),
          CXX_FIELD(dacCode),
          CXX_FIELD(dacFactor),
          CXX_FIELD(deviceSetting712),
          CXX_FIELD(deviceSetting714),
          CXX_FIELD(deviceSetting716),
          CXX_FIELD(accessWord),
          CXX_FIELD(adcFrequency),
          CXX_FIELD(adcClock),
          CXX_FIELD(baseClock),
          CXX_FIELD(adcRateCode),
          CXX_FIELD(adcBlockSize),
          CXX_FIELD(adcBufferOrigin),
          CXX_FIELD(dacBufferOrigin),
          CXX_FIELD(adcBufferView),
          CXX_FIELD(dacBufferView),
          CXX_FIELD(adcBufferSize),
          CXX_FIELD(dacBufferSize),
          CXX_FIELD(adcWritePos),
          CXX_FIELD(dacReadPos),
          CXX_FIELD(reserved792),
          CXX_FIELD(fixed796),
          CXX_FIELD(fixed798),
          CXX_FIELD(fixed800),
          CXX_FIELD(fixed802),
          CXX_FIELD(fixed804),
          CXX_FIELD(adcResolution),
          CXX_FIELD(dacResolution),
          CXX_FIELD(adcFrequencyMax),
          CXX_FIELD(adcChannelTotal),
          CXX_FIELD(dacChannelTotal),
          CXX_FIELD(adcPacketCount),
          CXX_FIELD(timeStamp),
          CXX_FIELD(timeStampRate),
          CXX_FIELD(callStatus),
          CXX_FIELD(updateCount),
          CXX_FIELD(diagValueB),
          CXX_FIELD(commandData),
          CXX_FIELD(commandBytes),
          CXX_FIELD(diagValueA),
          CXX_FIELD(deviceInfo904),
          CXX_FIELD(deviceInfo906),
          CXX_FIELD(deviceInfo908),
          CXX_FIELD(deviceInfo910),
          CXX_FIELD(deviceRevision),
          CXX_FIELD(deviceText),
          CXX_FIELD(driverVersionText),
          CXX_FIELD(dacBlockSize),
          CXX_FIELD(dacRunning),
          CXX_FIELD(adcBlockSizeMax),
          CXX_FIELD(dacBlockSizeMax),
          CXX_FIELD(dacChannelMask),
          CXX_FIELD(deviceSetting1064),
          CXX_FIELD(deviceSetting1068),
          CXX_FIELD(dacFrequency),
          CXX_FIELD(dacClock),
          CXX_FIELD(dacFrequencyMax),
          CXX_FIELD(dacRateCode),
          CXX_FIELD(digitalInputs),
          CXX_FIELD(digitalOutputs),
          CXX_FIELD(driverVersion),
          CXX_FIELD(deviceSetting1116),
          CXX_FIELD(digitalOutputEnable),
          CXX_FIELD(adcSamplesPerPacket),
          CXX_FIELD(dacSamplesPerPacket),
          CXX_FIELD(adcSamplesPerPacketMax),
          CXX_FIELD(dacSamplesPerPacketMax),
          CXX_FIELD(adcPacketsPerBlock),
          CXX_FIELD(dacPacketsPerBlock),
          CXX_FIELD(adcPacketsPerBlockMax),
          CXX_FIELD(dacPacketsPerBlockMax),
          CXX_FIELD(adcChannelResolution),
          CXX_FIELD(dacChannelResolution),
          CXX_FIELD(deviceBufferLength),
          CXX_FIELD(deviceBufferLengthMax)};
}

TEST(RecordLayout, EveryFieldAtItsOffsetWithItsWidthInCAndCxx) {
  const auto cxx = CxxLayout();
  std::map<std::string, std::pair<std::size_t, std::size_t>> c;
  for (const CFieldLayout* field = kCRecordLayout; field->name != nullptr; ++field) {
    // Copied into the same shape as the C++ map, so that a single expected pair serves both
    // comparisons.
    c[field->name] = {field->offset, field->size};
  }
  // The counts come first because the loop below looks up the expected names alone, and a field
  // present in just one of the maps would otherwise go unnoticed.
  ASSERT_EQ(cxx.size(), std::size(kExpected));
  ASSERT_EQ(c.size(), std::size(kExpected));
  for (const FieldLayout& field : kExpected) {
    // Adds the field's name to a failure inside the loop, where the compared pairs show nothing
    // but numbers.
    SCOPED_TRACE(field.name);
    const std::pair<std::size_t, std::size_t> expected{field.offset, field.size};
    // A missing name makes at() throw and so fails the test, where operator[] on the other map
    // would quietly insert a pair of zeros.
    EXPECT_EQ(cxx.at(field.name), expected);
    EXPECT_EQ(c.at(field.name), expected);
  }
}

TEST(RecordLayout, FieldsTileTheRecordWithOnlyTheReservedGaps) {
  // Walking the fields in order, every byte not covered by a field belongs to
  // one of the reserved stretches, and the record ends at 2048.
  constexpr std::pair<std::size_t, std::size_t> kReserved[] = {{94, 2},   {718, 2},   {722, 6},   {806, 2},
                                                               {836, 4},  {856, 16},  {886, 2},   {914, 2},
                                                               {1108, 4}, {1140, 32}, {1324, 724}};
  // The first byte not yet accounted for. For example, adcCodeA takes it from 28 to 92, fixed92 to
  // 94, and the reserved stretch {94, 2} to 96, where adcFactorA begins.
  std::size_t position = 0;
  std::size_t reserved = 0;
  for (const FieldLayout& field : kExpected) {
    // The index moves forward only, so the reserved stretches must be listed by ascending offset.
    // One that does not start exactly where a field ends is never consumed and also holds back
    // those after it.
    while (reserved < std::size(kReserved) && kReserved[reserved].first == position) {
      position += kReserved[reserved++].second;
    }
    // An offset above the position means an unlisted gap, one below it an overlap. The test ends
    // at the first mismatch, since the positions after it would no longer mean anything.
    ASSERT_EQ(field.offset, position) << field.name;
    position += field.size;
  }
  // The last stretch has no field after it to trigger the loop above: deviceBufferLengthMax ends
  // at 1324, and 724 more bytes reach 2048.
  while (reserved < std::size(kReserved) && kReserved[reserved].first == position) {
    position += kReserved[reserved++].second;
  }
  EXPECT_EQ(position, 2048u);
  // The walk uses the handwritten numbers alone; these two checks tie its result to the size each
  // compiler really gives the record.
  EXPECT_EQ(sizeof(DeviceData), 2048u);
  EXPECT_EQ(kCRecordSize, 2048u);
}

TEST(RecordLayout, FieldTypesAreTheFixedOnes) {
  // Width alone does not settle a type: 256 bytes could as well be 64 floats, and the eight bytes
  // of adcPacketCount could be a double. A mismatch here stops the build.
  static_assert(std::is_same_v<decltype(DeviceData::adcFactorA), double[32]>);
  static_assert(std::is_same_v<decltype(DeviceData::adcChannelResolution), float[32]>);
  static_assert(std::is_same_v<decltype(DeviceData::deviceText), char[64]>);
  static_assert(std::is_same_v<decltype(DeviceData::adcPacketCount), std::uint64_t>);
  static_assert(std::is_same_v<decltype(DeviceData::commandBytes), std::uint32_t>);
  DeviceData record{};
  record.timeStamp = VornFileTime{0x11223344u, 0x55667788u};
  std::uint64_t raw;
  // Reads the eight bytes at the time stamp's fixed offset as one integer, bypassing the member
  // names. On a little-endian machine the half stored first becomes the low one, so 0x11223344
  // ends up at the bottom. Copying the bytes avoids reading the struct through a pointer to
  // another type.
  std::memcpy(&raw, reinterpret_cast<const unsigned char*>(&record) + 848, sizeof raw);
  EXPECT_EQ(raw, 0x5566778811223344ull) << "FILETIME is stored low half first";
}

}  // namespace
