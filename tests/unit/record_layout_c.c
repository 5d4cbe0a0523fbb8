/* The record's layout as a C11 compiler sees it, for the layout test to
 * compare with the C++ view and with the fixed offsets. */
#include <vorn/vorn.h>

/* Has the C compiler work out the offset and width of each listed DeviceData field and exports
   them as a table, along with the size of the whole record. The layout test links against both
   objects and reads the table up to the entry with the null name. The null pointer in the macro is
   not dereferenced, because sizeof does not evaluate its operand. */
#define FIELD(name) {#name, offsetof(DeviceData, name), sizeof(((DeviceData*)0)->name)}

/* The layout test declares this struct again for itself, with no common header, so a change to the
   members or their order has to be made in both places. */
struct CFieldLayout {
  const char* name;
  size_t offset;
  size_t size;
};

/* The number of entries is not exported, so the closing entry with a null name is what stops the
   reader. A new field goes before it, and also into both lists of the layout test, which compares
   the counts. */
const struct CFieldLayout kCRecordLayout[] = {
    FIELD(leadWord), FIELD(ioSelect), FIELD(deviceInfoWord), FIELD(dacPresent), FIELD(deviceFlags),
    FIELD(adcRunning), FIELD(adcChannelMask), FIELD(adcChannelMask2), FIELD(adcChannelMask3),
    FIELD(adcEnabledCount), FIELD(dacEnabledCount), FIELD(adcCodeA), FIELD(fixed92), FIELD(adcFactorA),
    FIELD(adcCodeB), FIELD(adcFactorB), FIELD(dacCode), FIELD(dacFactor), FIELD(deviceSetting712),
    FIELD(deviceSetting714), FIELD(deviceSetting716), FIELD(accessWord), FIELD(adcFrequency), FIELD(adcClock),
    FIELD(baseClock), FIELD(adcRateCode), FIELD(adcBlockSize), FIELD(adcBufferOrigin), FIELD(dacBufferOrigin),
    FIELD(adcBufferView), FIELD(dacBufferView), FIELD(adcBufferSize), FIELD(dacBufferSize), FIELD(adcWritePos),
    FIELD(dacReadPos), FIELD(reserved792), FIELD(fixed796), FIELD(fixed798), FIELD(fixed800), FIELD(fixed802),
    FIELD(fixed804), FIELD(adcResolution), FIELD(dacResolution), FIELD(adcFrequencyMax), FIELD(adcChannelTotal),
    FIELD(dacChannelTotal), FIELD(adcPacketCount), FIELD(timeStamp), FIELD(timeStampRate), FIELD(callStatus),
    FIELD(updateCount), FIELD(diagValueB), FIELD(commandData), FIELD(commandBytes), FIELD(diagValueA),
    FIELD(deviceInfo904), FIELD(deviceInfo906), FIELD(deviceInfo908), FIELD(deviceInfo910), FIELD(deviceRevision),
    FIELD(deviceText), FIELD(driverVersionText), FIELD(dacBlockSize), FIELD(dacRunning), FIELD(adcBlockSizeMax),
    FIELD(dacBlockSizeMax), FIELD(dacChannelMask), FIELD(deviceSetting1064), FIELD(deviceSetting1068),
    FIELD(dacFrequency), FIELD(dacClock), FIELD(dacFrequencyMax), FIELD(dacRateCode), FIELD(digitalInputs),
    FIELD(digitalOutputs), FIELD(driverVersion), FIELD(deviceSetting1116), FIELD(digitalOutputEnable),
    FIELD(adcSamplesPerPacket), FIELD(dacSamplesPerPacket), FIELD(adcSamplesPerPacketMax),
    FIELD(dacSamplesPerPacketMax), FIELD(adcPacketsPerBlock), FIELD(dacPacketsPerBlock),
    FIELD(adcPacketsPerBlockMax), FIELD(dacPacketsPerBlockMax), FIELD(adcChannelResolution),
    FIELD(dacChannelResolution), FIELD(deviceBufferLength), FIELD(deviceBufferLengthMax), {0, 0, 0}};

/* This is an object and not a macro, so that the value is the one the C compiler computed; a macro
   would be evaluated again by the C++ compiler. */
const size_t kCRecordSize = sizeof(DeviceData);
