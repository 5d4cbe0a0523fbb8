/*
 * Gives a device record its starting configuration by laying fixed family values and the
 * description part of the parameter reply over what ParseParameterReply has already read.
 * DefaultsOf picks one of two constant tables, and FillDefaults passes the record through a chain
 * of setters that work together through that record alone. The order of the chain matters, because
 * some setters read fields that an earlier one wrote. Fields that no setter touches, such as
 * adcChannelMask2, deviceSetting1116 and deviceText, keep the device's own answer.
 */
#include "protocol/first_connection_defaults.h"

#include <bit>
#include <optional>

#include "protocol/parameter_image.h"
#include "record/device_data.h"

namespace vorn {

namespace {

// The first-connection values in which the families differ. A value left
// empty keeps what the record holds.
struct FamilyDefaults {
  std::uint32_t adcChannelMask;
  std::size_t adcFactorAOnes;     // leading entries of adcFactorA set to 1.0
  std::size_t adcFactorBOnes;     // leading entries of adcFactorB set to 1.0
  std::size_t dacDefaultEntries;  // leading entries of dacCode/dacFactor given their default
  std::uint32_t deviceSetting1068;
  double frequencyMax;  // adcFrequencyMax and dacFrequencyMax
  double clock;         // adcClock, dacClock and baseClock
  std::uint32_t adcRateCode;
  std::uint32_t dacRateCode;
  std::optional<std::uint16_t> fixed798;
  std::optional<std::uint16_t> fixed802;
  std::optional<std::uint16_t> fixed804;
  double adcResolution;                 // when the reply's nominal value is 0
  std::optional<double> dacResolution;  // likewise
  bool ringAddressesInViews;
};

constexpr FamilyDefaults kDefaults4848{
    .adcChannelMask = 1,
    .adcFactorAOnes = 16,
    .adcFactorBOnes = 16,
    .dacDefaultEntries = 2,
    .deviceSetting1068 = 1,
    .frequencyMax = 500000.0,
    .clock = 96000000.0,
    .adcRateCode = 19200,
    .dacRateCode = 9600,
    .fixed798 = 16,
    .fixed802 = 1,
    .fixed804 = std::nullopt,
    .adcResolution = 0.0002325439453125,
    .dacResolution = 0.0000762939453125,
    .ringAddressesInViews = true,
};

// With dacDefaultEntries at 0, the four DAC codes and factors end up 0.
constexpr FamilyDefaults kDefaultsOsc{
    .adcChannelMask = 3,
    .adcFactorAOnes = 2,
    .adcFactorBOnes = 32,
    .dacDefaultEntries = 0,
    .deviceSetting1068 = 0,
    .frequencyMax = 40000.0,
    .clock = 8000000.0,
    .adcRateCode = 100,
    .dacRateCode = 100,
    .fixed798 = std::nullopt,
    .fixed802 = std::nullopt,
    .fixed804 = 8,
    .adcResolution = 0.000335693359375,
    .dacResolution = std::nullopt,
    .ringAddressesInViews = false,
};

// Osc is the one id tested for. Any other id gets the 4848 table, so a further family takes those
// values until it has a case here.
const FamilyDefaults& DefaultsOf(const Family& family) {
  return family.id == FamilyId::Osc ? kDefaultsOsc : kDefaults4848;
}

// Reply words and floats of the device description.
constexpr std::size_t kDeviceInfoWord = 4;
constexpr std::size_t kDacPresentWord = 5;
constexpr std::size_t kDeviceFlagsWord = 6;
constexpr std::size_t kAdcChannelTotalWord = 7;
constexpr std::size_t kDacChannelTotalWord = 8;
constexpr std::size_t kAdcNominalD = 80;  // byte 320
constexpr std::size_t kDacNominalD = 82;  // byte 328
constexpr std::size_t kAdcTableD = 84;    // byte 336: 32 floats, one per device slot
// The two tables lie back to back: 84 + 32 = 116 is where the DAC floats start, and 116 + 4 = 120
// is where the reply's time stamp follows.
constexpr std::size_t kDacTableD = 116;   // byte 464: 4 floats

constexpr std::uint16_t kAlternativeDacFlag = 0x0004;  // deviceFlags bit 2
constexpr std::uint16_t kAlternativeDacCode = 0xFFFF;
constexpr double kAlternativeDacFactor = 0.999985;

constexpr double kFrequency = 25000.0;
constexpr std::uint16_t kPacketsPerBlockMax = 16;
constexpr std::uint16_t kPacketsPerBlock = 4;
// Block sizes are packets per block times 252 samples per packet: 16 * 252 = 4032 here and 4 * 252
// = 1008 below. They are written out, so they have to follow by hand when a packet count changes.
constexpr std::uint32_t kBlockSizeMax = 4032;
constexpr std::uint32_t kBlockSize = 1008;

// Replaces the ADC masks 1 and 3 parsed from the reply with the family's start values. The enabled
// count is derived from the same mask, so the two agree: mask 3 counts as 2 channels.
void SetIdentity(DeviceData& record, const LinkPacket& reply, const Family& family) {
  const FamilyDefaults& defaults = DefaultsOf(family);
  record.deviceInfoWord = reply.w(kDeviceInfoWord);
  record.dacPresent = reply.w(kDacPresentWord);
  record.deviceFlags = reply.w(kDeviceFlagsWord);
  record.fixed92 = 4;
  record.adcChannelMask = defaults.adcChannelMask;
  record.adcChannelMask3 = 0;
  record.adcEnabledCount = EnabledCount(defaults.adcChannelMask, family.adcChannelsMax);
  // Without a DAC, the mask and count stay as the parse of the reply left them. With one, bit 0
  // alone is set and the count is 1 to match.
  if (record.dacPresent != 0) {
    record.dacChannelMask = 1;
    record.dacEnabledCount = 1;
  }
}

// Overwrites the codes taken from the reply. It reads deviceFlags from the record, so SetIdentity
// has to run before it.
void SetCodesAndFactors(DeviceData& record, const Family& family) {
  const FamilyDefaults& defaults = DefaultsOf(family);
  for (std::size_t k = 0; k < 32; ++k) {
    record.adcCodeA[k] = 0;
    record.adcCodeB[k] = 0;
    record.adcFactorA[k] = k < defaults.adcFactorAOnes ? 1.0 : 0.0;
    record.adcFactorB[k] = k < defaults.adcFactorBOnes ? 1.0 : 0.0;
  }
  const bool alternative = (record.deviceFlags & kAlternativeDacFlag) != 0;
  for (std::size_t k = 0; k < 4; ++k) {
    const bool given = k < defaults.dacDefaultEntries;
    // For the 4848 family with flag bit 2 set, entries 0 and 1 become 0xFFFF here and 0.999985
    // below; with the bit clear they become 1 and 1.0. Entries 2 and 3 are 0 either way. Both
    // lines use the same two tests, so a code and its factor stay a pair.
    record.dacCode[k] = given ? (alternative ? kAlternativeDacCode : 1) : 0;
    record.dacFactor[k] = given ? (alternative ? kAlternativeDacFactor : 1.0) : 0.0;
  }
}

void SetRings(DeviceData& record, const FamilyDefaults& defaults, std::uint32_t adcRing, std::uint32_t dacRing) {
  // The views are set before the origins because the Osc family copies the old origin. In the
  // other order its views would get the new ring addresses at once.
  record.adcBufferView = defaults.ringAddressesInViews ? adcRing : record.adcBufferOrigin;
  record.dacBufferView = defaults.ringAddressesInViews ? dacRing : record.dacBufferOrigin;
  record.adcBufferOrigin = adcRing;
  record.dacBufferOrigin = dacRing;
  record.adcBufferSize = kRingSamples;
  record.dacBufferSize = kRingSamples;
  record.adcWritePos = 0;
  record.dacReadPos = 0;
  record.reserved792 = 0;
}

// Overwrites the settings and rate codes that the reply's parse stored, so a first connection
// starts from the family's values and not from those the device reported.
void SetSettingsAndRates(DeviceData& record, const FamilyDefaults& defaults) {
  record.deviceSetting712 = 0;
  record.deviceSetting714 = 0;
  record.deviceSetting716 = 1;
  record.accessWord = 0;
  record.deviceSetting1064 = 1;
  record.deviceSetting1068 = defaults.deviceSetting1068;
  record.adcFrequency = kFrequency;
  record.dacFrequency = kFrequency;
  record.adcFrequencyMax = defaults.frequencyMax;
  record.dacFrequencyMax = defaults.frequencyMax;
  record.adcClock = defaults.clock;
  record.dacClock = defaults.clock;
  record.baseClock = defaults.clock;
  record.adcRateCode = defaults.adcRateCode;
  record.dacRateCode = defaults.dacRateCode;
}

void SetDriverConstants(DeviceData& record, const FamilyDefaults& defaults) {
  record.fixed796 = 16;
  record.fixed800 = 1;
  // An empty optional means no write at all, which differs from writing 0: the field keeps what
  // the record held.
  if (defaults.fixed798) record.fixed798 = *defaults.fixed798;
  if (defaults.fixed802) record.fixed802 = *defaults.fixed802;
  if (defaults.fixed804) record.fixed804 = *defaults.fixed804;
}

// The reply's count if it lies in 1..most, else the family's most.
std::uint16_t ChannelTotal(std::uint16_t reported, std::uint16_t most) {
  return reported >= 1 && reported <= most ? reported : most;
}

// Fixes the totals that SetChannelResolutions later uses for the layout and as loop limits. A
// reported 0 or a count above the family's limit becomes that limit, so the tables are not read
// for more channels than the family has.
void SetChannelTotals(DeviceData& record, const LinkPacket& reply, const Family& family) {
  record.adcChannelTotal = ChannelTotal(reply.w(kAdcChannelTotalWord), family.adcChannelsMax);
  record.dacChannelTotal = ChannelTotal(reply.w(kDacChannelTotalWord), family.dacChannelsMax);
}

// A nominal resolution: the reply's float widened, unless its bits are all 0.
std::optional<double> NominalOf(std::uint32_t bits) {
  // The test is on the bits, not the value: a negative zero (0x80000000) counts as given.
  if (bits == 0) return std::nullopt;
  return static_cast<double>(std::bit_cast<float>(bits));
}

void SetResolutions(DeviceData& record, const LinkPacket& reply, const FamilyDefaults& defaults) {
  record.adcResolution = NominalOf(reply.d(kAdcNominalD)).value_or(defaults.adcResolution);
  // The DAC has a third outcome that the ADC lacks: with no nominal value and no family default,
  // the record's resolution stays as it is.
  if (auto dac = NominalOf(reply.d(kDacNominalD))) {
    record.dacResolution = *dac;
  } else if (defaults.dacResolution) {
    record.dacResolution = *defaults.dacResolution;
  }
}

// A channel table entry, or the nominal value where the entry's top four bits
// (sign and the high exponent bits) differ from it: such an entry is of
// another sign or magnitude altogether and is taken for an unset slot.
float ChannelResolution(std::uint32_t entry, std::uint32_t nominal) {
  // Example: a nominal of 0.0000762939453125 has the bits 0x38A00000, top digit 3. An entry of 0
  // has top digit 0 and is replaced; 1.0 is 0x3F800000, top digit 3, and is kept. Top digit 3
  // covers values from 2^-31 to just below 2, so this is a coarse filter and not a range check.
  constexpr std::uint32_t kTopFourBits = 0xF0000000;
  return std::bit_cast<float>(((entry ^ nominal) & kTopFourBits) != 0 ? nominal : entry);
}

void SetChannelResolutions(DeviceData& record, const LinkPacket& reply, const Family& family) {
  const bool paired = ChannelLayoutOf(family, record.adcChannelTotal) == ChannelLayout::Paired;
  // The comparison uses the reply's raw nominal bits, not the default that SetResolutions may have
  // stored in adcResolution.
  const std::uint32_t adcNominal = reply.d(kAdcNominalD);
  for (std::size_t k = 0; k < 32; ++k) {
    // In the paired layout a channel's value is in the odd slot of its pair: channel 0 reads slot
    // 1, channel 15 slot 31. From k = 16 the slot lies past the 32-float table, so a paired total
    // must not exceed 16; the test against the total comes before the read.
    const std::size_t slot = paired ? 2 * k + 1 : k;
    record.adcChannelResolution[k] =
        k < record.adcChannelTotal ? ChannelResolution(reply.d(kAdcTableD + slot), adcNominal) : 0.0f;
  }
  const std::uint32_t dacNominal = reply.d(kDacNominalD);
  for (std::size_t k = 0; k < 4; ++k) {
    record.dacChannelResolution[k] =
        k < record.dacChannelTotal ? ChannelResolution(reply.d(kDacTableD + k), dacNominal) : 0.0f;
  }
}

// Starts both directions with full packets of 252 samples, four to a block. The samples per
// packet, buffer length and digital values parsed from the reply are overwritten.
void SetBlocks(DeviceData& record) {
  record.adcPacketsPerBlockMax = kPacketsPerBlockMax;
  record.dacPacketsPerBlockMax = kPacketsPerBlockMax;
  record.adcPacketsPerBlock = kPacketsPerBlock;
  record.dacPacketsPerBlock = kPacketsPerBlock;
  record.adcSamplesPerPacketMax = kSamplesPerPacketMax;
  record.dacSamplesPerPacketMax = kSamplesPerPacketMax;
  record.adcSamplesPerPacket = kSamplesPerPacketMax;
  record.dacSamplesPerPacket = kSamplesPerPacketMax;
  record.adcBlockSizeMax = kBlockSizeMax;
  record.dacBlockSizeMax = kBlockSizeMax;
  record.adcBlockSize = kBlockSize;
  record.dacBlockSize = kBlockSize;
  record.deviceBufferLength = kDeviceBufferLengthMax;
  record.deviceBufferLengthMax = kDeviceBufferLengthMax;
  record.digitalInputs = 0;
  record.digitalOutputEnable = 0;
  record.digitalOutputs = 0;
  record.adcPacketCount = 0;
}

}  // namespace

void FillDefaults(DeviceData& record, const LinkPacket& reply, const Family& family, std::uint32_t adcRingAddress,
                  std::uint32_t dacRingAddress) {
  const FamilyDefaults& defaults = DefaultsOf(family);
  // SetIdentity comes first because it stores the deviceFlags that the next setter reads.
  SetIdentity(record, reply, family);
  SetCodesAndFactors(record, family);
  SetRings(record, defaults, adcRingAddress, dacRingAddress);
  SetSettingsAndRates(record, defaults);
  SetDriverConstants(record, defaults);
  // The totals must be final before SetChannelResolutions, which takes its layout and limits from
  // them.
  SetChannelTotals(record, reply, family);
  SetResolutions(record, reply, defaults);
  SetChannelResolutions(record, reply, family);
  SetBlocks(record);
}

}  // namespace vorn
