/*
 * Translates between the device record and the 512-byte parameter image, in both directions, and
 * merges an application's configuration into the shared record. BuildParameterImage writes record
 * fields to fixed positions, ParseParameterReply reads a reply from the same layout, and
 * MergeConfiguration checks the caller's masks before it changes anything. ADC masks and codes
 * pass through layout helpers, because a paired image uses two slots for one record channel.
 * Enabled counts and block sizes are derived values, so they are recomputed after their sources
 * change. ParameterReplyFields names the fields a parse may have changed, for storing them back.
 */
#include "protocol/parameter_image.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace vorn {

namespace {

// Word positions of the parameter image.
constexpr std::size_t kRunWords = 2;  // w2 input, w3 output
constexpr std::size_t kDeviceFlagsWord = 6;
// Names ending in D count 32-bit units and names ending in Word count 16-bit words, so d5 covers
// w10 and w11. Mixing the two puts a field at half or double its offset.
constexpr std::size_t kAdcMaskD = 5;
constexpr std::size_t kDacMaskD = 6;
constexpr std::size_t kAdcMask2D = 7;
constexpr std::size_t kAdcMask3D = 8;
constexpr std::size_t kAdcEnabledWord = 18;
constexpr std::size_t kDacEnabledWord = 19;
// Each ADC code array takes 32 words: A fills w20..w51 and B fills w52..w83, right up to the DAC
// codes at w84.
constexpr std::size_t kAdcCodeAWord = 20;
constexpr std::size_t kAdcCodeBWord = 52;
constexpr std::size_t kDacCodeWord = 84;
constexpr std::size_t kSetting712Word = 88;
constexpr std::size_t kSetting714Word = 89;
constexpr std::size_t kSetting716Word = 90;
constexpr std::size_t kSetting1064Word = 91;
constexpr std::size_t kSetting1068Word = 92;
constexpr std::size_t kAccessByteWord = 93;
constexpr std::size_t kAdcRateWord = 94;
constexpr std::size_t kDacRateWord = 95;
constexpr std::size_t kAdcSamplesWord = 96;
constexpr std::size_t kDacSamplesWord = 97;
// d49 is w98 and w99, directly after the two samples-per-packet words.
constexpr std::size_t kDeviceBufferLengthD = 49;
constexpr std::size_t kDiagReportBD = 52;
constexpr std::size_t kDigitalInputsD = 54;
constexpr std::size_t kDigitalOutputsD = 55;
constexpr std::size_t kDeviceInfoWord = 112;  // w112..w114
constexpr std::size_t kDeviceTextByte = 236;  // w118..w149
constexpr std::size_t kDiagReportAD = 77;
constexpr std::size_t kSetting1116D = 78;
constexpr std::size_t kDigitalOutputEnableD = 79;
constexpr std::size_t kTimeStampD = 120;  // d120 low, d121 high

constexpr std::size_t kDacCodes = sizeof(DeviceData::dacCode) / sizeof(std::uint16_t);
constexpr std::size_t kChannelSlots = 32;
constexpr std::size_t kPairedChannels = 16;  // record channels a paired image can carry
// A paired reply is read for fewer channels than a paired image carries: the odd slots 1 to 15,
// which are record channels 0 to 7.
constexpr std::size_t kPairedReplyChannels = 8;

std::uint16_t Low16(std::uint32_t value) { return static_cast<std::uint16_t>(value); }

// Moves record bit k to image bit 2k + 1, the odd slot of the pair. Example: 0b101 (channels 0 and
// 2) becomes bits 1 and 5, 0x22. Channel 15 lands on bit 31, the last that fits; record bits from
// 16 up are dropped.
std::uint32_t PairedMaskOf(std::uint32_t recordMask) {
  std::uint32_t image = 0;
  for (std::size_t k = 0; k < kPairedChannels; ++k) {
    if (recordMask & (1u << k)) image |= 1u << (2 * k + 1);
  }
  return image;
}

// The way back: 0x22 gives 0b101 again. Even bits and bits from 16 up are ignored, so the
// resulting mask has no bit above 7.
std::uint32_t RecordMaskOfPaired(std::uint32_t imageMask) {
  std::uint32_t record = 0;
  for (std::size_t k = 0; k < kPairedReplyChannels; ++k) {
    if (imageMask & (1u << (2 * k + 1))) record |= 1u << k;
  }
  return record;
}

// For ADC masks alone; the DAC mask has the same form in record and image and is copied directly.
std::uint32_t ImageMask(std::uint32_t recordMask, ChannelLayout layout) {
  return layout == ChannelLayout::Paired ? PairedMaskOf(recordMask) : recordMask;
}

std::uint32_t RecordMask(std::uint32_t imageMask, ChannelLayout layout) {
  return layout == ChannelLayout::Paired ? RecordMaskOfPaired(imageMask) : imageMask;
}

// The record's fields are packed, so its per-channel arrays are reached
// through its bytes, never through a pointer or reference to a member.
constexpr std::size_t kCodeA = offsetof(DeviceData, adcCodeA);
constexpr std::size_t kCodeB = offsetof(DeviceData, adcCodeB);

// `array` is the byte offset of a 16-bit array within the record. Neither it nor `k` is checked,
// so callers keep k inside the array. The copy through memcpy works at any alignment.
std::uint16_t CodeAt(const DeviceData& record, std::size_t array, std::size_t k) {
  std::uint16_t value;
  std::memcpy(&value, reinterpret_cast<const unsigned char*>(&record) + array + k * sizeof value, sizeof value);
  return value;
}

void SetCodeAt(DeviceData& record, std::size_t array, std::size_t k, std::uint16_t value) {
  std::memcpy(reinterpret_cast<unsigned char*>(&record) + array + k * sizeof value, &value, sizeof value);
}

// Copies entries 0..count-1 of the array at `array` whose entries are
// `entrySize` bytes.
void CopyEntries(DeviceData& to, const DeviceData& from, std::size_t array, std::size_t entrySize, std::size_t count) {
  std::memcpy(reinterpret_cast<unsigned char*>(&to) + array, reinterpret_cast<const unsigned char*>(&from) + array,
              entrySize * count);
}

// A paired image repeats each code in both slots of its pair, although the mask marks just the odd
// one. Example: channel 3 of adcCodeA goes to w26 and w27, from 20 + 2 * 3.
void PutCodes(LinkPacket& image, std::size_t firstWord, const DeviceData& record, std::size_t array,
              ChannelLayout layout) {
  if (layout == ChannelLayout::Paired) {
    for (std::size_t k = 0; k < kPairedChannels; ++k) {
      image.setW(firstWord + 2 * k, CodeAt(record, array, k));
      image.setW(firstWord + 2 * k + 1, CodeAt(record, array, k));
    }
  } else {
    for (std::size_t k = 0; k < kChannelSlots; ++k) image.setW(firstWord + k, CodeAt(record, array, k));
  }
}

// Reads the odd slot of each pair, so channel 3 of adcCodeA comes from w27. In the paired layout,
// record entries from 8 up keep their earlier values.
void TakeCodes(const LinkPacket& reply, std::size_t firstWord, DeviceData& record, std::size_t array,
               ChannelLayout layout) {
  if (layout == ChannelLayout::Paired) {
    for (std::size_t k = 0; k < kPairedReplyChannels; ++k) SetCodeAt(record, array, k, reply.w(firstWord + 2 * k + 1));
  } else {
    for (std::size_t k = 0; k < kChannelSlots; ++k) SetCodeAt(record, array, k, reply.w(firstWord + k));
  }
}

// The entries of adcCodeB the family clears instead of reading: those the
// layout would have carried.
void ClearCodesB(DeviceData& record, ChannelLayout layout) {
  const std::size_t count = layout == ChannelLayout::Paired ? kPairedReplyChannels : kChannelSlots;
  for (std::size_t k = 0; k < count; ++k) SetCodeAt(record, kCodeB, k, 0);
}

// Turns 0 into 1 and 300 into 252, so a block size cannot become 0 through this factor. The
// explicit template argument converts both limits to 16 bits; clamp may return a reference to such
// a temporary, so the value is copied out in this same statement.
std::uint16_t ForcedSamplesPerPacket(std::uint16_t value) {
  return std::clamp<std::uint16_t>(value, 1, kSamplesPerPacketMax);
}

// Has to follow each change to either factor, or the stored product goes stale: 4 packets of 252
// samples give 1008. One factor is widened to 32 bits unsigned first, because two 16-bit values
// would be multiplied as signed int and could overflow.
void RecomputeBlockSizes(DeviceData& record) {
  record.adcBlockSize = std::uint32_t{record.adcPacketsPerBlock} * record.adcSamplesPerPacket;
  record.dacBlockSize = std::uint32_t{record.dacPacketsPerBlock} * record.dacSamplesPerPacket;
}

// Mask bits above the family's channel limit stay in the mask but are not counted.
void RecountEnabled(DeviceData& record, const Family& family) {
  record.adcEnabledCount = EnabledCount(record.adcChannelMask, family.adcChannelsMax);
  record.dacEnabledCount = EnabledCount(record.dacChannelMask, family.dacChannelsMax);
}

void PutChannelFields(LinkPacket& image, const DeviceData& record, ChannelLayout layout) {
  image.setD(kAdcMaskD, ImageMask(record.adcChannelMask, layout));
  image.setD(kDacMaskD, record.dacChannelMask);
  image.setD(kAdcMask2D, ImageMask(record.adcChannelMask2, layout));
  image.setD(kAdcMask3D, ImageMask(record.adcChannelMask3, layout));
  // The counts are copied from the record, not taken from the image masks. Pairing sets one image
  // bit for each channel it carries, so it does not double the count.
  image.setW(kAdcEnabledWord, record.adcEnabledCount);
  image.setW(kDacEnabledWord, record.dacEnabledCount);
  PutCodes(image, kAdcCodeAWord, record, kCodeA, layout);
  PutCodes(image, kAdcCodeBWord, record, kCodeB, layout);
}

void PutDeviceSettings(LinkPacket& image, const DeviceData& record, const Family& family) {
  image.setW(kDeviceFlagsWord, record.deviceFlags);
  for (std::size_t i = 0; i < kDacCodes; ++i) image.setW(kDacCodeWord + i, record.dacCode[i]);
  image.setW(kSetting712Word, record.deviceSetting712);
  image.setW(kSetting714Word, record.deviceSetting714);
  image.setW(kSetting716Word, record.deviceSetting716);
  // The image has 16 bits for this value, so the upper half of the record's field is cut off. The
  // same holds for the other values passed through Low16: a rate code of 19200 fits, one above
  // 65535 would not survive.
  image.setW(kSetting1064Word, Low16(record.deviceSetting1064));
  image.setW(kSetting1068Word, Low16(record.deviceSetting1068));
  // Just the bits covered by the device mask are sent; the rest of accessWord stays on the host.
  image.setW(kAccessByteWord, record.accessWord & VornAccessDeviceByte);
  image.setW(kAdcRateWord, Low16(record.adcRateCode));
  image.setW(kDacRateWord, Low16(record.dacRateCode));
  image.setW(kAdcSamplesWord, record.adcSamplesPerPacket);
  image.setW(kDacSamplesWord, record.dacSamplesPerPacket);
  image.setD(kDeviceBufferLengthD, record.deviceBufferLength);
  // A family that does not carry this field sends 0 here, whatever the record holds.
  image.setD(kDigitalInputsD, family.requestCarriesDigitalInputs ? record.digitalInputs : 0);
  image.setD(kDigitalOutputsD, record.digitalOutputs);
  image.setD(kSetting1116D, record.deviceSetting1116);
  image.setD(kDigitalOutputEnableD, record.digitalOutputEnable);
  image.setD(kTimeStampD, record.timeStamp.lowDateTime);
  image.setD(kTimeStampD + 1, record.timeStamp.highDateTime);
}

void TakeChannelFields(LinkPacket& reply, const Family& family, DeviceData& record) {
  // The layout comes from the channel total already in the record, not from the reply, so the
  // caller must pass a record whose total suits the reply's layout.
  const ChannelLayout layout = ChannelLayoutOf(family, record.adcChannelTotal);
  record.adcChannelMask = RecordMask(reply.d(kAdcMaskD), layout);
  record.adcChannelMask2 = RecordMask(reply.d(kAdcMask2D), layout);
  record.adcChannelMask3 = RecordMask(reply.d(kAdcMask3D), layout);
  TakeCodes(reply, kAdcCodeAWord, record, kCodeA, layout);
  if (family.replyCarriesAdcCodeB) {
    TakeCodes(reply, kAdcCodeBWord, record, kCodeB, layout);
  } else {
    // Clearing keeps codes of an earlier configuration from looking like part of this reply.
    ClearCodesB(record, layout);
  }
  record.dacChannelMask = reply.d(kDacMaskD);
  record.deviceSetting1116 = reply.d(kSetting1116D);
  // Must come after both masks are stored, since it counts their bits.
  RecountEnabled(record, family);
}

// Neither deviceFlags nor accessWord is taken from the reply here; both keep the record's values.
void TakeDeviceSettings(const LinkPacket& reply, DeviceData& record) {
  for (std::size_t i = 0; i < kDacCodes; ++i) record.dacCode[i] = reply.w(kDacCodeWord + i);
  record.deviceSetting712 = reply.w(kSetting712Word);
  record.deviceSetting714 = reply.w(kSetting714Word);
  record.deviceSetting716 = reply.w(kSetting716Word);
  record.adcRateCode = reply.w(kAdcRateWord);
  record.dacRateCode = reply.w(kDacRateWord);
  record.deviceBufferLength = reply.d(kDeviceBufferLengthD);
  record.diagValueB = 0;
  record.commandData = 0;
  record.deviceInfo904 = reply.w(kDeviceInfoWord);
  record.deviceInfo906 = reply.w(kDeviceInfoWord + 1);
  record.deviceInfo908 = reply.w(kDeviceInfoWord + 2);
  std::memcpy(record.deviceText, reply.bytes + kDeviceTextByte, sizeof record.deviceText);
  // The copied text may fill the array without a terminator. Its last byte is given up so that
  // string functions stop inside the field.
  record.deviceText[sizeof record.deviceText - 1] = 0;
  record.deviceSetting1064 = reply.w(kSetting1064Word);
  record.deviceSetting1068 = reply.w(kSetting1068Word);
  record.digitalInputs = reply.d(kDigitalInputsD);
  record.digitalOutputs = reply.d(kDigitalOutputsD);
  record.digitalOutputEnable = reply.d(kDigitalOutputEnableD);
}

// Writes the limited values back into the reply before reading them into the record, so a caller
// that stores the reply afterwards has the same numbers in both places. The block sizes then use
// the packets per block the record already had.
void TakeSamplesPerPacket(LinkPacket& reply, DeviceData& record) {
  reply.setW(kAdcSamplesWord, ForcedSamplesPerPacket(reply.w(kAdcSamplesWord)));
  reply.setW(kDacSamplesWord, ForcedSamplesPerPacket(reply.w(kDacSamplesWord)));
  record.adcSamplesPerPacket = reply.w(kAdcSamplesWord);
  record.dacSamplesPerPacket = reply.w(kDacSamplesWord);
  RecomputeBlockSizes(record);
}

// Whether `mask` has a bit at or above `total`: a 32-bit mask fits any total
// of 32 or more.
bool ExceedsChannels(std::uint32_t mask, std::uint16_t total) { return total < 32 && (mask >> total) != 0; }

// Tests the caller's masks against the shared record's totals, not against totals the caller
// supplies. With a total of 8, mask 0xFF passes and 0x100 is refused. The ADC is tested first, so
// its code is returned when the DAC mask is bad too.
std::uint32_t CheckMasks(const DeviceData& shared, const DeviceData& caller) {
  if (ExceedsChannels(caller.adcChannelMask, shared.adcChannelTotal) ||
      ExceedsChannels(caller.adcChannelMask2, shared.adcChannelTotal)) {
    return kMergeBadAdcMask;
  }
  if (ExceedsChannels(caller.dacChannelMask, shared.dacChannelTotal)) return kMergeBadDacMask;
  return kMergeDone;
}

void MergeMasksAndSettings(DeviceData& shared, const DeviceData& caller, const Family& family) {
  shared.adcChannelMask = caller.adcChannelMask;
  shared.dacChannelMask = caller.dacChannelMask;
  shared.deviceSetting1116 = caller.deviceSetting1116;
  shared.adcChannelMask2 = caller.adcChannelMask2;
  shared.adcChannelMask3 = caller.adcChannelMask3;
  // The counts are derived from the masks just copied; the caller's own count fields are ignored.
  RecountEnabled(shared, family);
  shared.deviceSetting712 = caller.deviceSetting712;
  shared.deviceSetting714 = caller.deviceSetting714;
  shared.deviceSetting716 = caller.deviceSetting716;
  shared.deviceSetting1064 = caller.deviceSetting1064;
  shared.deviceSetting1068 = caller.deviceSetting1068;
  // The caller's word replaces the stored one only while both are set, so an
  // application that never saw the flags cannot clear them.
  if (shared.accessWord != 0 && caller.accessWord != 0) shared.accessWord = caller.accessWord;
  shared.adcRateCode = caller.adcRateCode;
  shared.dacRateCode = caller.dacRateCode;
}

// The record is packed and may lie at any address: its fields are read by
// value before std::clamp (which takes references) sees them.
void MergeBlocks(DeviceData& shared, const DeviceData& caller, const Family& family) {
  // The limit must be at least 1, since clamp requires its lower bound not to exceed the upper. A
  // caller's 0 becomes 1.
  const std::uint16_t limit = family.packetsPerBlockLimit;
  shared.adcPacketsPerBlock = std::clamp(std::uint16_t{caller.adcPacketsPerBlock}, std::uint16_t{1}, limit);
  shared.dacPacketsPerBlock = std::clamp(std::uint16_t{caller.dacPacketsPerBlock}, std::uint16_t{1}, limit);
  // Uses the shared samples per packet; the caller's value for it and the caller's block sizes are
  // not merged.
  RecomputeBlockSizes(shared);
  constexpr std::uint16_t kBufferLengthRevision = 3;
  // Below revision 3 the stored buffer length stays and the caller's value is ignored without an
  // error.
  if (shared.deviceRevision >= kBufferLengthRevision) {
    shared.deviceBufferLength = std::clamp(decltype(caller.deviceBufferLength){caller.deviceBufferLength},
                                           kDeviceBufferLengthMin, kDeviceBufferLengthMax);
  }
}

// Copies the frequencies and clocks as given, with no range check. The rate codes are not
// recomputed from them; MergeMasksAndSettings has already taken those from the caller.
void MergeOutputsAndRates(DeviceData& shared, const DeviceData& caller) {
  shared.digitalOutputs = caller.digitalOutputs;
  shared.digitalOutputEnable = caller.digitalOutputEnable;
  shared.adcFrequency = caller.adcFrequency;
  shared.dacFrequency = caller.dacFrequency;
  shared.adcFrequencyMax = caller.adcFrequencyMax;
  shared.dacFrequencyMax = caller.dacFrequencyMax;
  shared.baseClock = caller.baseClock;
  shared.adcClock = caller.adcClock;
  shared.dacClock = caller.dacClock;
}

void MergeChannelEntries(DeviceData& shared, const DeviceData& caller, const Family& family) {
  // Entries past this count keep their shared values. CopyEntries does not check lengths, so the
  // family's count must fit the code arrays as well as the factor arrays.
  const std::size_t channels = family.configuredChannelEntries;
  CopyEntries(shared, caller, kCodeA, sizeof(std::uint16_t), channels);
  CopyEntries(shared, caller, offsetof(DeviceData, adcFactorA), sizeof(double), channels);
  CopyEntries(shared, caller, kCodeB, sizeof(std::uint16_t), channels);
  CopyEntries(shared, caller, offsetof(DeviceData, adcFactorB), sizeof(double), channels);
  const std::size_t outputs = family.dacChannelsMax;
  CopyEntries(shared, caller, offsetof(DeviceData, dacCode), sizeof(std::uint16_t), outputs);
  CopyEntries(shared, caller, offsetof(DeviceData, dacFactor), sizeof(double), outputs);
}

// Has to name each field that ParseParameterReply writes. ParseReplyIntoSlot parses into a copy
// and stores these ranges back, so a field missing here would be parsed and then lost.
constexpr FieldRange kReplyFields[] = {
    VORN_FIELD_RANGE(adcChannelMask),
    VORN_FIELD_RANGE(adcChannelMask2),
    VORN_FIELD_RANGE(adcChannelMask3),
    VORN_FIELD_RANGE(adcCodeA),
    VORN_FIELD_RANGE(adcCodeB),
    VORN_FIELD_RANGE(dacChannelMask),
    VORN_FIELD_RANGE(deviceSetting1116),
    VORN_FIELD_RANGE(adcEnabledCount),
    VORN_FIELD_RANGE(dacEnabledCount),
    VORN_FIELD_RANGE(dacCode),
    VORN_FIELD_RANGE(deviceSetting712),
    VORN_FIELD_RANGE(deviceSetting714),
    VORN_FIELD_RANGE(deviceSetting716),
    VORN_FIELD_RANGE(adcRateCode),
    VORN_FIELD_RANGE(dacRateCode),
    VORN_FIELD_RANGE(deviceBufferLength),
    VORN_FIELD_RANGE(diagValueB),
    VORN_FIELD_RANGE(commandData),
    VORN_FIELD_RANGE(deviceInfo904),
    VORN_FIELD_RANGE(deviceInfo906),
    VORN_FIELD_RANGE(deviceInfo908),
    VORN_FIELD_RANGE(deviceText),
    VORN_FIELD_RANGE(deviceSetting1064),
    VORN_FIELD_RANGE(deviceSetting1068),
    VORN_FIELD_RANGE(digitalInputs),
    VORN_FIELD_RANGE(digitalOutputs),
    VORN_FIELD_RANGE(digitalOutputEnable),
    // Written only where the reply sets the samples per packet.
    VORN_FIELD_RANGE(adcSamplesPerPacket),
    VORN_FIELD_RANGE(dacSamplesPerPacket),
    VORN_FIELD_RANGE(adcBlockSize),
    VORN_FIELD_RANGE(dacBlockSize),
};
// Counts the entries at the end of the list that belong to TakeSamplesPerPacket. They must stay
// last, and this number must change with them, because ParameterReplyFields cuts them off by
// position.
constexpr std::size_t kSamplesPerPacketFields = 4;

}  // namespace

std::uint16_t EnabledCount(std::uint32_t mask, std::uint16_t bits) {
  // A shift by 32 on a 32-bit value is undefined, so 32 bits or more take the full mask. Example:
  // mask 0x13 with 4 bits is cut to 0x3 and counts 2.
  const std::uint32_t counted = bits >= 32 ? ~0u : (1u << bits) - 1;
  return static_cast<std::uint16_t>(std::popcount(mask & counted));
}

LinkPacket BuildParameterImage(const DeviceData& record, const Family& family, std::uint16_t inputRun,
                               std::uint16_t outputRun) {
  // Starts from zeros, so positions that no Put function writes are sent as 0.
  LinkPacket image{};
  image.setD(0, kParamWriteWord);
  image.setW(kRunWords, inputRun);
  image.setW(kRunWords + 1, outputRun);
  PutChannelFields(image, record, ChannelLayoutOf(family, record.adcChannelTotal));
  PutDeviceSettings(image, record, family);
  return image;
}

LinkPacket AsParamReadRequest(LinkPacket image) {
  // The packet kind 18 fits in w0 and w1 is already 0, so clearing w0 makes d0 zero. The rest of
  // the configuration stays in the request, and the caller's image is unchanged because the
  // parameter is a copy.
  image.setW(0, 0);
  return image;
}

ParameterReplyDiagnostics ParseParameterReply(LinkPacket& reply, const Family& family, DeviceData& record) {
  TakeChannelFields(reply, family, record);
  TakeDeviceSettings(reply, record);
  // Changes `reply` as well as the record. The diagnostics below come from other positions, so
  // they are still as the device sent them; they are returned and not put into the record.
  if (family.replySetsSamplesPerPacket) TakeSamplesPerPacket(reply, record);
  return ParameterReplyDiagnostics{
      .reportA = reply.d(kDiagReportAD),
      .reportB = reply.d(kDiagReportBD),
      .reportTime = std::uint64_t{reply.d(kTimeStampD)} | (std::uint64_t{reply.d(kTimeStampD + 1)} << 32),
  };
}

std::span<const FieldRange> ParameterReplyFields(const Family& family) {
  const std::span<const FieldRange> all(kReplyFields);
  // Leaving the last four out for other families avoids writing unchanged copies over shared
  // values. The span points into a constant array, so it stays valid after the return.
  return family.replySetsSamplesPerPacket ? all : all.first(all.size() - kSamplesPerPacketFields);
}

std::uint32_t MergeConfiguration(DeviceData& shared, const DeviceData& caller, const Family& family) {
  // Runs before the first write, so a refused configuration leaves the shared record exactly as it
  // was.
  if (std::uint32_t refused = CheckMasks(shared, caller); refused != kMergeDone) return refused;
  MergeMasksAndSettings(shared, caller, family);
  MergeBlocks(shared, caller, family);
  MergeOutputsAndRates(shared, caller);
  MergeChannelEntries(shared, caller, family);
  return kMergeDone;
}

}  // namespace vorn
