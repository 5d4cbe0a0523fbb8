// The record's fixed layout, checked wherever the library is built: every
// field at its offset with its width, 2048 bytes in all. The public header
// leaves the checks out so that its clients see only the record; the layout
// test compares the C and C++ views at run time as well.
#include <cstddef>

#include "vorn/vorn.h"

namespace vorn {
namespace {

// Checks offset and width separately, because a field that changes its width can leave its own
// offset intact and, where padding follows, the next one too. The null pointer is never followed,
// since sizeof does not evaluate its operand. The last assertion has no semicolon; each use
// supplies it.
#define VORN_ASSERT_FIELD(field, offset, size)                                  \
  static_assert(offsetof(VornDeviceData, field) == (offset), #field " offset"); \
  static_assert(sizeof(((VornDeviceData*)0)->field) == (size), #field " size")

VORN_ASSERT_FIELD(leadWord, 0, 2);
VORN_ASSERT_FIELD(ioSelect, 2, 2);
VORN_ASSERT_FIELD(deviceInfoWord, 4, 2);
VORN_ASSERT_FIELD(dacPresent, 6, 2);
VORN_ASSERT_FIELD(deviceFlags, 8, 2);
VORN_ASSERT_FIELD(adcRunning, 10, 2);
VORN_ASSERT_FIELD(adcChannelMask, 12, 4);
VORN_ASSERT_FIELD(adcChannelMask2, 16, 4);
VORN_ASSERT_FIELD(adcChannelMask3, 20, 4);
// The two counts share the 32-bit word at 24, so StoreFields writes each range with its own 16-bit
// store.
VORN_ASSERT_FIELD(adcEnabledCount, 24, 2);
VORN_ASSERT_FIELD(dacEnabledCount, 26, 2);
VORN_ASSERT_FIELD(adcCodeA, 28, 64);
VORN_ASSERT_FIELD(fixed92, 92, 2);
// Bytes 94 and 95 belong to no checked field: fixed92 ends at 94, while this array starts at 96
// and runs to 352, where adcCodeB begins.
VORN_ASSERT_FIELD(adcFactorA, 96, 256);
VORN_ASSERT_FIELD(adcCodeB, 352, 64);
VORN_ASSERT_FIELD(adcFactorB, 416, 256);
VORN_ASSERT_FIELD(dacCode, 672, 8);
VORN_ASSERT_FIELD(dacFactor, 680, 32);
VORN_ASSERT_FIELD(deviceSetting712, 712, 2);
VORN_ASSERT_FIELD(deviceSetting714, 714, 2);
VORN_ASSERT_FIELD(deviceSetting716, 716, 2);
VORN_ASSERT_FIELD(accessWord, 720, 2);
VORN_ASSERT_FIELD(adcFrequency, 728, 8);
VORN_ASSERT_FIELD(adcClock, 736, 8);
VORN_ASSERT_FIELD(baseClock, 744, 8);
VORN_ASSERT_FIELD(adcRateCode, 752, 4);
// Four bytes wide because ComposePutData stores the product of two 16-bit values here, which can
// reach 65535 × 65535 = 4294836225.
VORN_ASSERT_FIELD(adcBlockSize, 756, 4);
VORN_ASSERT_FIELD(adcBufferOrigin, 760, 4);
VORN_ASSERT_FIELD(dacBufferOrigin, 764, 4);
// Stays four bytes on 64-bit builds too, where RecordAddress narrows the pointer to fit. A real
// pointer type would take eight bytes there and shift the fields behind it.
VORN_ASSERT_FIELD(adcBufferView, 768, 4);
VORN_ASSERT_FIELD(dacBufferView, 772, 4);
VORN_ASSERT_FIELD(adcBufferSize, 776, 4);
VORN_ASSERT_FIELD(dacBufferSize, 780, 4);
VORN_ASSERT_FIELD(adcWritePos, 784, 4);
VORN_ASSERT_FIELD(dacReadPos, 788, 4);
VORN_ASSERT_FIELD(reserved792, 792, 4);
VORN_ASSERT_FIELD(fixed796, 796, 2);
VORN_ASSERT_FIELD(fixed798, 798, 2);
VORN_ASSERT_FIELD(fixed800, 800, 2);
VORN_ASSERT_FIELD(fixed802, 802, 2);
VORN_ASSERT_FIELD(fixed804, 804, 2);
VORN_ASSERT_FIELD(adcResolution, 808, 8);
VORN_ASSERT_FIELD(dacResolution, 816, 8);
VORN_ASSERT_FIELD(adcFrequencyMax, 824, 8);
VORN_ASSERT_FIELD(adcChannelTotal, 832, 2);
VORN_ASSERT_FIELD(dacChannelTotal, 834, 2);
VORN_ASSERT_FIELD(adcPacketCount, 840, 8);
// GetData stores this field with one 64-bit atomic access, which needs natural alignment: 848 = 8
// × 106. The next checked field starts at 872, so bytes 856 to 871 are a gap that must be kept.
VORN_ASSERT_FIELD(timeStamp, 848, 8);
VORN_ASSERT_FIELD(timeStampRate, 872, 8);
VORN_ASSERT_FIELD(callStatus, 880, 4);
VORN_ASSERT_FIELD(updateCount, 884, 2);
VORN_ASSERT_FIELD(diagValueB, 888, 4);
VORN_ASSERT_FIELD(commandData, 892, 4);
VORN_ASSERT_FIELD(commandBytes, 896, 4);
VORN_ASSERT_FIELD(diagValueA, 900, 4);
VORN_ASSERT_FIELD(deviceInfo904, 904, 2);
VORN_ASSERT_FIELD(deviceInfo906, 906, 2);
VORN_ASSERT_FIELD(deviceInfo908, 908, 2);
VORN_ASSERT_FIELD(deviceInfo910, 910, 2);
VORN_ASSERT_FIELD(deviceRevision, 912, 2);
VORN_ASSERT_FIELD(deviceText, 916, 64);
VORN_ASSERT_FIELD(driverVersionText, 980, 64);
VORN_ASSERT_FIELD(dacBlockSize, 1044, 4);
VORN_ASSERT_FIELD(dacRunning, 1048, 4);
VORN_ASSERT_FIELD(adcBlockSizeMax, 1052, 4);
VORN_ASSERT_FIELD(dacBlockSizeMax, 1056, 4);
VORN_ASSERT_FIELD(dacChannelMask, 1060, 4);
VORN_ASSERT_FIELD(deviceSetting1064, 1064, 4);
VORN_ASSERT_FIELD(deviceSetting1068, 1068, 4);
VORN_ASSERT_FIELD(dacFrequency, 1072, 8);
VORN_ASSERT_FIELD(dacClock, 1080, 8);
VORN_ASSERT_FIELD(dacFrequencyMax, 1088, 8);
VORN_ASSERT_FIELD(dacRateCode, 1096, 4);
VORN_ASSERT_FIELD(digitalInputs, 1100, 4);
VORN_ASSERT_FIELD(digitalOutputs, 1104, 4);
// Follows a gap of four bytes, as digitalOutputs ends at 1108.
VORN_ASSERT_FIELD(driverVersion, 1112, 4);
VORN_ASSERT_FIELD(deviceSetting1116, 1116, 4);
VORN_ASSERT_FIELD(digitalOutputEnable, 1120, 4);
VORN_ASSERT_FIELD(adcSamplesPerPacket, 1124, 2);
VORN_ASSERT_FIELD(dacSamplesPerPacket, 1126, 2);
VORN_ASSERT_FIELD(adcSamplesPerPacketMax, 1128, 2);
VORN_ASSERT_FIELD(dacSamplesPerPacketMax, 1130, 2);
VORN_ASSERT_FIELD(adcPacketsPerBlock, 1132, 2);
VORN_ASSERT_FIELD(dacPacketsPerBlock, 1134, 2);
VORN_ASSERT_FIELD(adcPacketsPerBlockMax, 1136, 2);
VORN_ASSERT_FIELD(dacPacketsPerBlockMax, 1138, 2);
// The packet limits end at 1140, which leaves 32 bytes unnamed before this array. It then runs to
// 1300, where the output array follows directly.
VORN_ASSERT_FIELD(adcChannelResolution, 1172, 128);
VORN_ASSERT_FIELD(dacChannelResolution, 1300, 16);
VORN_ASSERT_FIELD(deviceBufferLength, 1316, 4);
VORN_ASSERT_FIELD(deviceBufferLengthMax, 1320, 4);
// Fills the record to its end: 1324 + 724 = 2048. A field carved out of this stretch must shrink
// it by the same number of bytes, or the total below fails.
VORN_ASSERT_FIELD(reserved1324, 1324, 724);
static_assert(sizeof(VornDeviceData) == 2048, "VornDeviceData is 2048 bytes");

#undef VORN_ASSERT_FIELD

}  // namespace
}  // namespace vorn
