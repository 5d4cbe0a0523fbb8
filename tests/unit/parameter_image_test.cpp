// The parameter image: the request built from a record, the parse of a
// device's answer, and PutInfo's merge of a caller's configuration.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <set>
#include <vector>

#include "driver/family.h"
#include "protocol/parameter_image.h"

namespace vorn {
namespace {

const Family& F4848 = kFamily4848;
const Family& FOsc = kFamilyOsc;

const char* NameOf(const Family& family) { return family.id == FamilyId::Osc ? "Osc" : "4848"; }

// Everything but the two totals is zero. The input total matters even where a test doesn't check
// it, because it selects the paired or the direct layout in the 4848 family.
DeviceData RecordWithTotals(std::uint16_t adcTotal, std::uint16_t dacTotal = 2) {
  DeviceData record{};
  record.adcChannelTotal = adcTotal;
  record.dacChannelTotal = dacTotal;
  return record;
}

void Fill(void* target, std::size_t size, unsigned char value) { std::memset(target, value, size); }

// A reply whose every word holds its own number plus `base`.
LinkPacket NumberedReply(std::uint16_t base = 0x1000) {
  LinkPacket reply{};
  // A double word covers two neighbours with the lower word in its low half, so d6 reads w12 and
  // w13 as 0x100D100C. An expected value thus shows which word a field was read from.
  for (std::size_t n = 0; n < 256; ++n) reply.setW(n, static_cast<std::uint16_t>(base + n));
  return reply;
}

// Comparing the raw bytes covers the entire record, so a field added later is included without a
// change here.
bool SameBytes(const DeviceData& a, const DeviceData& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// ---- the request -----------------------------------------------------------

TEST(ParameterImage, MasksTravelInTheChannelLayout) {
  struct Case {
    const Family& family;
    std::uint16_t adcTotal;
    std::uint32_t recordMask, imageMask;
  };
  // In the paired layout channel k sits at bit 2k + 1: mask 0x5 names channels 0 and 2, which
  // become bits 1 and 5, or 0x22. Channel 15 lands on bit 31. The 4848 rows are paired up to a
  // total of 8 and direct from 9 on, where the mask passes unchanged.
  const Case cases[] = {
      {F4848, 4, 0x5, 0x22},
      {F4848, 8, 0xFF, 0xAAAA},
      {F4848, 0, 0x1, 0x2},            // a cleared record is read as paired
      {F4848, 4, 0x8000, 0x80000000},  // channel 15 is the last that fits
      {F4848, 4, 0x10001, 0x2},        // channels 16..31 have no slots
      {F4848, 9, 0x5, 0x5},
      {F4848, 16, 0xFFFF0005, 0xFFFF0005},
      {FOsc, 2, 0x3, 0x3},
      {FOsc, 0, 0x5, 0x5},  // always direct
  };
  for (const Case& c : cases) {
    DeviceData record = RecordWithTotals(c.adcTotal);
    // The three input masks get one value because the same layout must be applied to each, in d5,
    // d7 and d8. The output mask is given its own value so that a conversion of it would show.
    record.adcChannelMask = record.adcChannelMask2 = record.adcChannelMask3 = c.recordMask;
    record.dacChannelMask = 0x5;
    const LinkPacket image = BuildParameterImage(record, c.family, 0, 0);
    SCOPED_TRACE(::testing::Message() << NameOf(c.family) << " total " << c.adcTotal << std::hex << " mask 0x"
                                      << c.recordMask);
    EXPECT_EQ(image.d(5), c.imageMask);
    EXPECT_EQ(image.d(7), c.imageMask);
    EXPECT_EQ(image.d(8), c.imageMask);
    EXPECT_EQ(image.d(6), 0x5u) << "the output mask has no layout";
  }
}

DeviceData RecordWithNumberedCodes(std::uint16_t adcTotal) {
  DeviceData record = RecordWithTotals(adcTotal);
  for (std::uint16_t k = 0; k < 32; ++k) {
    // The A codes start at 0x100 and the B codes at 0x200, so a wrong word shows both the table
    // and the entry it came from.
    record.adcCodeA[k] = 0x100 + k;
    record.adcCodeB[k] = 0x200 + k;
  }
  return record;
}

TEST(ParameterImage, PairedLayoutSendsEachCodeInBothSlotsOfItsChannel) {
  DeviceData record = RecordWithNumberedCodes(4);
  // Channel 3 owns slots 6 and 7, which are words 20 + 6 and 20 + 7 of the A table. The odd value
  // 7 makes this pair stand out from the numbered codes around it.
  record.adcCodeA[3] = 7;
  const LinkPacket image = BuildParameterImage(record, F4848, 0, 0);
  EXPECT_EQ(image.w(26), 7);
  EXPECT_EQ(image.w(27), 7);
  struct Spot {
    std::size_t word;
    std::uint16_t value;
  };
  // Channel k goes to w20 + 2k and the word after it, and its B code to w52 + 2k and the word
  // after it. Sixteen channels fill the 32 words of a table, so the last A code, 0x10F, is in w50
  // and w51, directly before the B table at w52.
  const Spot spots[] = {{20, 0x100}, {21, 0x100}, {22, 0x101}, {50, 0x10F}, {51, 0x10F},
                        {52, 0x200}, {53, 0x200}, {58, 0x203}, {59, 0x203}, {83, 0x20F}};
  for (const Spot& s : spots) EXPECT_EQ(image.w(s.word), s.value) << "w" << s.word;
}

TEST(ParameterImage, DirectLayoutSendsCodeKInWordTwentyPlusK) {
  // A total of 9 is the smallest 4848 total here with the direct layout. Osc has it even with a
  // total of 2, so the choice can't rest on the total alone.
  for (const auto& [family, total] : {std::pair{&F4848, 16}, std::pair{&F4848, 9}, std::pair{&FOsc, 2}}) {
    const LinkPacket image = BuildParameterImage(RecordWithNumberedCodes(total), *family, 0, 0);
    for (std::size_t k = 0; k < 32; ++k) {
      EXPECT_EQ(image.w(20 + k), 0x100 + k) << NameOf(*family) << " total " << total << " A entry " << k;
      EXPECT_EQ(image.w(52 + k), 0x200 + k) << NameOf(*family) << " total " << total << " B entry " << k;
    }
  }
}

// Each value is distinct so that two swapped fields are noticed. Several are wider than the word
// they travel in, which lets the request test see the upper part being dropped.
DeviceData ConfiguredRecord() {
  DeviceData record = RecordWithTotals(16);
  record.deviceFlags = 0x0604;
  record.adcEnabledCount = 0x0018;
  record.dacEnabledCount = 0x0019;
  for (std::uint16_t i = 0; i < 4; ++i) record.dacCode[i] = 0x0840 + i;
  record.deviceSetting712 = 0x0712;
  record.deviceSetting714 = 0x0714;
  record.deviceSetting716 = 0x0716;
  record.deviceSetting1064 = 0xABCD1064;
  record.deviceSetting1068 = 0xABCD1068;
  record.accessWord = 0x0355;
  record.adcRateCode = 0x00094BB8;
  record.dacRateCode = 0x0001B95;
  record.adcSamplesPerPacket = 252;
  record.dacSamplesPerPacket = 17;
  record.deviceBufferLength = 0x00080000;
  record.digitalInputs = 0x01100110;
  record.digitalOutputs = 0x01040104;
  record.deviceSetting1116 = 0x11161116;
  record.digitalOutputEnable = 0x01200120;
  record.timeStamp = VornFileTime{0x89ABCDEF, 0x01234567};
  return record;
}

TEST(ParameterImage, RequestCarriesTheRecordsConfiguration) {
  for (const Family* family : {&F4848, &FOsc}) {
    SCOPED_TRACE(NameOf(*family));
    // The last two arguments aren't part of the record. They arrive in w2 and w3.
    const LinkPacket image = BuildParameterImage(ConfiguredRecord(), *family, 0x0102, 0x0304);
    struct Word {
      std::size_t index;
      std::uint16_t value;
    };
    // Wide fields keep just their low part: the rate code 0x00094BB8 is sent as 0x4BB8 and the
    // setting 0xABCD1064 as 0x1064. The access word loses its high byte, so 0x0355 arrives as
    // 0x0055.
    const Word words[] = {
        {0, 18},      {1, 0},       {2, 0x0102},  {3, 0x0304},  {6, 0x0604},  {18, 0x0018}, {19, 0x0019},
        {84, 0x0840}, {87, 0x0843}, {88, 0x0712}, {89, 0x0714}, {90, 0x0716}, {91, 0x1064}, {92, 0x1068},
        {93, 0x0055}, {94, 0x4BB8}, {95, 0x1B95}, {96, 252},    {97, 17},
    };
    for (const Word& w : words) EXPECT_EQ(image.w(w.index), w.value) << "w" << w.index;
    struct Double {
      std::size_t index;
      std::uint32_t value;
    };
    // Double word n covers w2n and the word after it, so d49 is w98 and w99. The time stamp is
    // split with its low half in d120 and its high half in d121.
    const Double doubles[] = {{49, 0x00080000}, {55, 0x01040104},  {78, 0x11161116},
                              {79, 0x01200120}, {120, 0x89ABCDEF}, {121, 0x01234567}};
    for (const Double& d : doubles) EXPECT_EQ(image.d(d.index), d.value) << "d" << d.index;
    // The families differ here: Osc sends its digital inputs in d54, while 4848 leaves that double
    // word at zero although the record holds a value.
    EXPECT_EQ(image.d(54), family->id == FamilyId::Osc ? 0x01100110u : 0u) << "digital inputs";
  }
}

TEST(ParameterImage, WordsOutsideTheRequestColumnAreZero) {
  struct Stretch {
    std::size_t first, last;
  };
  // w4, w5, w7..w9, w100..w107, w112..w155, w160..w239, w244..w255; and
  // w108..w109 in the 4848 family.
  const std::vector<Stretch> zero = {{4, 5}, {7, 9}, {100, 107}, {112, 155}, {160, 239}, {244, 255}};
  for (const Family* family : {&F4848, &FOsc}) {
    DeviceData record;
    // With 0xA5 in every byte of the record, a field copied into one of the stretches would show
    // up as a non-zero word. A zeroed record would let the same mistake pass.
    Fill(&record, sizeof record, 0xA5);
    const LinkPacket image = BuildParameterImage(record, *family, 0, 0);
    std::vector<Stretch> expectedZero = zero;
    // These two words are d54, the digital inputs, which Osc does send; the stretch is therefore
    // added for one family alone.
    if (family->id == FamilyId::Adc4848) expectedZero.push_back({108, 109});
    for (const Stretch& s : expectedZero) {
      for (std::size_t n = s.first; n <= s.last; ++n) EXPECT_EQ(image.w(n), 0) << NameOf(*family) << " w" << n;
    }
  }
}

TEST(ParameterImage, ReadRequestDiffersOnlyInTheFirstWord) {
  const LinkPacket image = BuildParameterImage(ConfiguredRecord(), F4848, 1, 1);
  const LinkPacket request = AsParamReadRequest(image);
  // An ordinary request starts with 18 in w0 and 0 in w1, so clearing w0 makes the whole first
  // double word zero. The comparison below starts at byte 2, just past the word that changed.
  EXPECT_EQ(request.d(0), 0u);
  EXPECT_EQ(std::memcmp(request.bytes + 2, image.bytes + 2, kLinkPacketBytes - 2), 0);
}

// ---- the reply ---------------------------------------------------------------

TEST(ParameterImageReply, MasksAreReadInTheChannelLayout) {
  struct Case {
    const Family& family;
    std::uint16_t adcTotal;
    std::uint32_t imageMask, recordMask;
  };
  // The paired layout reads a channel from the odd bit of its pair: 0xAAAA has the eight odd bits
  // set and gives 0xFF, while 0x5555 has the even ones and gives 0. Bit 15 belongs to channel 7,
  // hence 0x80. The reply answers 8 paired channels, whereas the request has room for 16.
  const Case cases[] = {
      {F4848, 4, 0xAAAA, 0xFF},    {F4848, 4, 0x5555, 0x0},
      {F4848, 0, 0xFFFF0002, 0x1},  // slots 16..31 answer no channel
      {F4848, 8, 0x8000, 0x80},    {F4848, 16, 0xAAAA0000, 0xAAAA0000},
      {FOsc, 0, 0x5, 0x5},
  };
  for (const Case& c : cases) {
    DeviceData record = RecordWithTotals(c.adcTotal);
    // The old masks are all ones, so a parse that added bits to them without replacing them would
    // leave stale channels behind.
    record.adcChannelMask = record.adcChannelMask2 = record.adcChannelMask3 = 0xFFFFFFFF;
    LinkPacket reply{};
    reply.setD(5, c.imageMask);
    reply.setD(7, c.imageMask);
    reply.setD(8, c.imageMask);
    reply.setD(6, 0x7);
    ParseParameterReply(reply, c.family, record);
    SCOPED_TRACE(::testing::Message() << NameOf(c.family) << " total " << c.adcTotal << std::hex << " d5 0x"
                                      << c.imageMask);
    EXPECT_EQ(record.adcChannelMask, c.recordMask);
    EXPECT_EQ(record.adcChannelMask2, c.recordMask);
    EXPECT_EQ(record.adcChannelMask3, c.recordMask);
    EXPECT_EQ(record.dacChannelMask, 0x7u);
  }
}

TEST(ParameterImageReply, CodesAreReadInTheChannelLayout) {
  // This value lies outside the range of NumberedReply, so an entry that still holds it was not
  // written by the parse.
  constexpr std::uint16_t kKept = 0xEEEE;
  struct Entry {
    std::size_t k;
    std::uint16_t value;
  };
  struct Case {
    const char* what;
    const Family& family;
    std::uint16_t adcTotal;
    std::vector<Entry> a, b;
  };
  // NumberedReply: word n holds 0x1000 + n.
  const Case cases[] = {
      {"4848 paired",
       F4848,
       4,
       {{0, 0x1015}, {3, 0x101B}, {7, 0x1023}, {8, kKept}, {31, kKept}},
       {{0, 0}, {7, 0}, {8, kKept}, {31, kKept}}},
      {"4848 direct", F4848, 16, {{0, 0x1014}, {3, 0x1017}, {31, 0x1033}}, {{0, 0}, {8, 0}, {31, 0}}},
      {"Osc", FOsc, 2, {{0, 0x1014}, {31, 0x1033}}, {{0, 0x1034}, {1, 0x1035}, {31, 0x1053}}},
  };
  for (const Case& c : cases) {
    DeviceData record = RecordWithTotals(c.adcTotal);
    for (std::size_t k = 0; k < 32; ++k) record.adcCodeA[k] = record.adcCodeB[k] = kKept;
    LinkPacket reply = NumberedReply();
    ParseParameterReply(reply, c.family, record);
    for (const Entry& e : c.a) EXPECT_EQ(record.adcCodeA[e.k], e.value) << c.what << " A entry " << e.k;
    for (const Entry& e : c.b) EXPECT_EQ(record.adcCodeB[e.k], e.value) << c.what << " B entry " << e.k;
  }
}

TEST(ParameterImageReply, DeviceFieldsAreTakenFromTheirWords) {
  struct Field {
    const char* name;
    // The fields have different widths, so each is read through a function that widens it to 64
    // bits. One table can then hold words and double words alike.
    std::function<std::uint64_t(const DeviceData&)> read;
    std::uint64_t expected;  // NumberedReply: word n holds 0x1000 + n
  };
  const Field fields[] = {
      {"dacChannelMask", [](const DeviceData& r) { return r.dacChannelMask; }, 0x100D100C},
      {"deviceSetting1116", [](const DeviceData& r) { return r.deviceSetting1116; }, 0x109D109C},
      {"dacCode[0]", [](const DeviceData& r) { return r.dacCode[0]; }, 0x1054},
      {"dacCode[3]", [](const DeviceData& r) { return r.dacCode[3]; }, 0x1057},
      {"deviceSetting712", [](const DeviceData& r) { return r.deviceSetting712; }, 0x1058},
      {"deviceSetting714", [](const DeviceData& r) { return r.deviceSetting714; }, 0x1059},
      {"deviceSetting716", [](const DeviceData& r) { return r.deviceSetting716; }, 0x105A},
      {"deviceSetting1064", [](const DeviceData& r) { return r.deviceSetting1064; }, 0x105B},
      {"deviceSetting1068", [](const DeviceData& r) { return r.deviceSetting1068; }, 0x105C},
      {"adcRateCode", [](const DeviceData& r) { return r.adcRateCode; }, 0x105E},
      {"dacRateCode", [](const DeviceData& r) { return r.dacRateCode; }, 0x105F},
      {"deviceBufferLength", [](const DeviceData& r) { return r.deviceBufferLength; }, 0x10631062},
      {"digitalInputs", [](const DeviceData& r) { return r.digitalInputs; }, 0x106D106C},
      {"digitalOutputs", [](const DeviceData& r) { return r.digitalOutputs; }, 0x106F106E},
      {"digitalOutputEnable", [](const DeviceData& r) { return r.digitalOutputEnable; }, 0x109F109E},
      {"deviceInfo904", [](const DeviceData& r) { return r.deviceInfo904; }, 0x1070},
      {"deviceInfo906", [](const DeviceData& r) { return r.deviceInfo906; }, 0x1071},
      {"deviceInfo908", [](const DeviceData& r) { return r.deviceInfo908; }, 0x1072},
      {"diagValueB", [](const DeviceData& r) { return r.diagValueB; }, 0},
      {"commandData", [](const DeviceData& r) { return r.commandData; }, 0},
  };
  for (const Family* family : {&F4848, &FOsc}) {
    DeviceData record = RecordWithTotals(16);
    // Both fields are expected to be 0 after the parse, so they start at 99 to show that the parse
    // clears them.
    record.diagValueB = record.commandData = 99;
    LinkPacket reply = NumberedReply();
    ParseParameterReply(reply, *family, record);
    for (const Field& f : fields) EXPECT_EQ(f.read(record), f.expected) << NameOf(*family) << " " << f.name;
    // The parse may change the reply it is given, so the text is compared with a fresh one. It
    // starts at w118, which is byte 236, and 63 bytes are taken; the last of the 64 places is kept
    // for the closing zero.
    const LinkPacket untouched = NumberedReply();
    EXPECT_EQ(std::memcmp(record.deviceText, untouched.bytes + 236, 63), 0) << "text from w118..w149";
    EXPECT_EQ(record.deviceText[63], 0) << "the text ends in a zero";
  }
}

TEST(ParameterImageReply, SamplesPerPacketAreForcedIntoOneTo252InTheImageToo) {
  struct Case {
    std::uint16_t w96, w97, adc, dac;
  };
  // Zero is raised to 1 and anything above 252 is lowered to 252, the number of samples that fit
  // in a packet. The two words are forced separately, as the row with 0 and 300 shows.
  const Case cases[] = {{0, 300, 1, 252}, {1, 252, 1, 252}, {253, 0xFFFF, 252, 252}, {100, 7, 100, 7}};
  for (const Case& c : cases) {
    DeviceData record = RecordWithTotals(16);
    // The packets per block come from the record and not from the reply. Block sizes use the
    // samples after forcing: the first row gives 4 * 1 = 4 for input and 3 * 252 = 756 for output.
    record.adcPacketsPerBlock = 4;
    record.dacPacketsPerBlock = 3;
    LinkPacket reply{};
    reply.setW(96, c.w96);
    reply.setW(97, c.w97);
    ParseParameterReply(reply, F4848, record);
    SCOPED_TRACE(::testing::Message() << "w96 " << c.w96 << " w97 " << c.w97);
    EXPECT_EQ(record.adcSamplesPerPacket, c.adc);
    EXPECT_EQ(record.dacSamplesPerPacket, c.dac);
    // The forced values are also written back into the reply, so whoever reads the image
    // afterwards sees the same numbers as the record.
    EXPECT_EQ(reply.w(96), c.adc);
    EXPECT_EQ(reply.w(97), c.dac);
    EXPECT_EQ(record.adcBlockSize, 4u * c.adc);
    EXPECT_EQ(record.dacBlockSize, 3u * c.dac);
  }
}

TEST(ParameterImageReply, OscLeavesSamplesPerPacketAndBlockSizes) {
  DeviceData record = RecordWithTotals(2);
  // None of these values equals what forcing or a recalculation would give: 4 packets of 100
  // samples would make an input block of 400, not 7. Any write by the Osc parse would therefore be
  // noticed.
  record.adcSamplesPerPacket = 100;
  record.dacSamplesPerPacket = 90;
  record.adcBlockSize = 7;
  record.dacBlockSize = 8;
  record.adcPacketsPerBlock = 4;
  LinkPacket reply{};
  reply.setW(96, 0);
  reply.setW(97, 300);
  ParseParameterReply(reply, FOsc, record);
  EXPECT_EQ(record.adcSamplesPerPacket, 100);
  EXPECT_EQ(record.dacSamplesPerPacket, 90);
  EXPECT_EQ(record.adcBlockSize, 7u);
  EXPECT_EQ(record.dacBlockSize, 8u);
  EXPECT_EQ(reply.w(96), 0);
  EXPECT_EQ(reply.w(97), 300);
}

TEST(ParameterImageReply, EnabledCountsCountTheFamilysChannels) {
  struct Case {
    const Family& family;
    std::uint16_t adcTotal;
    std::uint32_t d5, d6;
    std::uint16_t adcCount, dacCount;
  };
  // Mask bits beyond the family's channels aren't counted. The limits are 16 inputs and 2 outputs
  // for 4848, and 2 and 1 for Osc. So 0x00018001 counts bits 0 and 15 but not bit 16, and the Osc
  // output mask 0x2 counts as zero.
  const Case cases[] = {
      {F4848, 16, 0xFFFFFFFF, 0xF, 16, 2}, {F4848, 16, 0x00018001, 0x2, 2, 1},
      {F4848, 4, 0xAAAA, 0x1, 8, 1},  // counted after the layout: mask 0xFF
      {FOsc, 2, 0xFFFFFFFF, 0xF, 2, 1},    {FOsc, 2, 0x2, 0x2, 1, 0},
  };
  for (const Case& c : cases) {
    DeviceData record = RecordWithTotals(c.adcTotal);
    LinkPacket reply{};
    reply.setD(5, c.d5);
    reply.setD(6, c.d6);
    ParseParameterReply(reply, c.family, record);
    SCOPED_TRACE(::testing::Message() << NameOf(c.family) << std::hex << " d5 0x" << c.d5 << " d6 0x" << c.d6);
    EXPECT_EQ(record.adcEnabledCount, c.adcCount);
    EXPECT_EQ(record.dacEnabledCount, c.dacCount);
  }
}

TEST(ParameterImageReply, ReturnsTheDiagnosticValues) {
  DeviceData record = RecordWithTotals(16);
  LinkPacket reply{};
  reply.setD(77, 0xA0A1A2A3);
  reply.setW(104, 0x0005);
  reply.setW(105, 0x0003);
  reply.setD(120, 0x89ABCDEF);
  reply.setD(121, 0x01234567);
  // The second report is built from two words, w104 as the low half and w105 as the high half,
  // giving 0x00030005. The time joins d121 above d120.
  const ParameterReplyDiagnostics diagnostics = ParseParameterReply(reply, F4848, record);
  EXPECT_EQ(diagnostics.reportA, 0xA0A1A2A3u);
  EXPECT_EQ(diagnostics.reportB, 0x00030005u);
  EXPECT_EQ(diagnostics.reportTime, 0x0123456789ABCDEFull);
}

// Turns a list of fields into the byte offsets they cover, which makes it comparable with
// ChangedBytes. Ranges that overlap count a byte once.
std::set<std::size_t> BytesOf(std::span<const FieldRange> ranges) {
  std::set<std::size_t> bytes;
  for (const FieldRange& r : ranges) {
    for (std::size_t i = 0; i < r.size; ++i) bytes.insert(r.offset + i);
  }
  return bytes;
}

// A byte written with the value it already had isn't reported. A caller that wants every written
// byte must therefore run the operation with more than one input and join the results.
std::set<std::size_t> ChangedBytes(const DeviceData& before, const DeviceData& after) {
  std::set<std::size_t> changed;
  const auto* a = reinterpret_cast<const unsigned char*>(&before);
  const auto* b = reinterpret_cast<const unsigned char*>(&after);
  for (std::size_t i = 0; i < sizeof before; ++i) {
    if (a[i] != b[i]) changed.insert(i);
  }
  return changed;
}

TEST(ParameterImageReply, FieldListIsExactlyWhatTheParseWrites) {
  for (const Family* family : {&F4848, &FOsc}) {
    DeviceData before;
    Fill(&before, sizeof before, 0x5A);  // adcChannelTotal 0x5A5A: the direct layout, every slot read
    std::set<std::size_t> changed;
    // The second pass inverts each byte of the reply. A copied byte that happens to equal the old
    // 0x5A in one pass must differ from it in the other, so no write stays hidden by coincidence.
    for (unsigned char flip : {0x00, 0xFF}) {
      LinkPacket reply;
      for (std::size_t i = 0; i < kLinkPacketBytes; ++i)
        reply.bytes[i] = static_cast<unsigned char>((i * 7 + 3) ^ flip);
      DeviceData record = before;
      ParseParameterReply(reply, *family, record);
      // Collects the changes of both passes into one set of offsets.
      changed.merge(ChangedBytes(before, record));
    }
    // The sets must be equal, so the test fails both for a field that is written but missing from
    // the list and for a listed field that never changes.
    EXPECT_EQ(changed, BytesOf(ParameterReplyFields(*family))) << NameOf(*family);
  }
}

// ---- the merge -----------------------------------------------------------------

TEST(ParameterImageMerge, RefusesMasksBeyondTheChannelTotalsAndChangesNothing) {
  struct Case {
    const Family& family;
    std::uint16_t adcTotal, dacTotal;
    std::uint32_t adcMask, adcMask2, adcMask3, dacMask;
    std::uint32_t result;
  };
  // A mask may use only bits below its total: with a total of 4, 0xF passes and 0x10 is refused. A
  // total of 0 accepts nothing but an empty mask. Totals of 32 or more leave no bit to refuse.
  const Case cases[] = {
      {F4848, 16, 2, 0x10000, 0, 0, 0, kMergeBadAdcMask},
      {F4848, 16, 2, 0, 0x10000, 0, 0, kMergeBadAdcMask},
      {F4848, 16, 2, 0xFFFF, 0xFFFF, 0xFFFFFFFF, 3, kMergeDone},  // adcChannelMask3 has no bound
      {F4848, 16, 2, 0, 0, 0, 4, kMergeBadDacMask},
      {F4848, 16, 2, 0x10000, 0, 0, 4, kMergeBadAdcMask},  // the input masks are checked first
      {F4848, 4, 1, 0xF, 0x8, 0, 1, kMergeDone},
      {F4848, 4, 1, 0x10, 0, 0, 0, kMergeBadAdcMask},
      {F4848, 0, 0, 0, 0, 0, 0, kMergeDone},
      {F4848, 0, 0, 1, 0, 0, 0, kMergeBadAdcMask},
      {F4848, 40, 32, 0xFFFFFFFF, 0xFFFFFFFF, 0, 0xFFFFFFFF, kMergeDone},  // every 32-bit mask fits
      {FOsc, 2, 1, 4, 0, 0, 0, kMergeBadAdcMask},
      {FOsc, 2, 1, 3, 3, 0, 1, kMergeDone},
      {FOsc, 2, 1, 0, 0, 0, 2, kMergeBadDacMask},
  };
  for (const Case& c : cases) {
    DeviceData shared;
    Fill(&shared, sizeof shared, 0x3C);
    shared.adcChannelTotal = c.adcTotal;
    shared.dacChannelTotal = c.dacTotal;
    const DeviceData before = shared;
    DeviceData caller = shared;
    caller.adcChannelMask = c.adcMask;
    caller.adcChannelMask2 = c.adcMask2;
    caller.adcChannelMask3 = c.adcMask3;
    caller.dacChannelMask = c.dacMask;
    // This differs from the stored 0x3C3C, so a merge that copied settings before it had checked
    // the masks would fail the comparison after a refusal.
    caller.deviceSetting712 = 0x1111;
    SCOPED_TRACE(::testing::Message() << NameOf(c.family) << " totals " << c.adcTotal << "/" << c.dacTotal << std::hex
                                      << " masks 0x" << c.adcMask << " 0x" << c.adcMask2 << " 0x" << c.dacMask);
    ASSERT_EQ(MergeConfiguration(shared, caller, c.family), c.result);
    if (c.result == kMergeDone) {
      EXPECT_EQ(shared.adcChannelMask, c.adcMask);
      EXPECT_EQ(shared.adcChannelMask2, c.adcMask2);
      EXPECT_EQ(shared.adcChannelMask3, c.adcMask3);
      EXPECT_EQ(shared.dacChannelMask, c.dacMask);
    } else {
      EXPECT_TRUE(SameBytes(shared, before)) << "a refused merge changes nothing";
    }
  }
}

// A shared record that accepts any mask, with the given samples per packet.
DeviceData OpenSharedRecord() {
  DeviceData shared{};
  shared.adcChannelTotal = 32;
  shared.dacChannelTotal = 32;
  // The input and output values differ so that a block size worked out from the wrong direction is
  // noticed.
  shared.adcSamplesPerPacket = 252;
  shared.dacSamplesPerPacket = 100;
  return shared;
}

TEST(ParameterImageMerge, PacketsPerBlockAreForcedIntoTheFamilysRangeAndBlockSizesFollow) {
  struct Case {
    const Family& family;
    std::uint16_t requested, stored;
  };
  // Requests are forced into 1 to 16 for 4848 and 1 to 8 for Osc. A request of 20 is stored as 16
  // or 8, which gives input blocks of 16 * 252 = 4032 or 8 * 252 = 2016 samples.
  const Case cases[] = {
      {F4848, 0, 1}, {F4848, 1, 1}, {F4848, 16, 16}, {F4848, 20, 16}, {F4848, 0xFFFF, 16},
      {FOsc, 0, 1},  {FOsc, 8, 8},  {FOsc, 9, 8},    {FOsc, 20, 8},
  };
  for (const Case& c : cases) {
    DeviceData shared = OpenSharedRecord();
    DeviceData caller{};
    caller.adcPacketsPerBlock = c.requested;
    caller.dacPacketsPerBlock = c.requested;
    caller.adcSamplesPerPacket = 1;  // not taken: the stored value counts
    ASSERT_EQ(MergeConfiguration(shared, caller, c.family), kMergeDone);
    SCOPED_TRACE(::testing::Message() << NameOf(c.family) << " requested " << c.requested);
    EXPECT_EQ(shared.adcPacketsPerBlock, c.stored);
    EXPECT_EQ(shared.dacPacketsPerBlock, c.stored);
    EXPECT_EQ(shared.adcBlockSize, 252u * c.stored);
    EXPECT_EQ(shared.dacBlockSize, 100u * c.stored);
    EXPECT_EQ(shared.adcSamplesPerPacket, 252);
  }
}

TEST(ParameterImageMerge, DeviceBufferLengthChangesFromRevisionThree) {
  struct Case {
    std::uint16_t revision;
    std::uint32_t requested, stored;
  };
  // From revision 3 on the request is taken and forced into 1024 to 524288, so 100 becomes 1024
  // and 600000 becomes 524288. Below that revision the stored 8192 stays, whatever was asked for.
  // Both families follow the same rule.
  const Case cases[] = {{3, 100, 1024}, {3, 1024, 1024}, {3, 4096, 4096}, {3, 600000, 524288},
                        {7, 100, 1024}, {2, 100, 8192},  {0, 4096, 8192}};
  for (const Family* family : {&F4848, &FOsc}) {
    for (const Case& c : cases) {
      DeviceData shared = OpenSharedRecord();
      shared.deviceRevision = c.revision;
      shared.deviceBufferLength = 8192;
      DeviceData caller{};
      caller.deviceBufferLength = c.requested;
      ASSERT_EQ(MergeConfiguration(shared, caller, *family), kMergeDone);
      EXPECT_EQ(shared.deviceBufferLength, c.stored)
          << NameOf(*family) << " revision " << c.revision << " requested " << c.requested;
    }
  }
}

TEST(ParameterImageMerge, AccessWordIsTakenWholeOnlyWhenBothAreSet) {
  struct Case {
    std::uint16_t stored, caller, expected;
  };
  // A zero on either side leaves the stored word as it is, so a caller can neither set a word that
  // was empty nor clear one that was set. When both are non-zero the caller's replaces it without
  // mixing bits: 0x0007 and 0x0900 give 0x0900.
  const Case cases[] = {
      {0x0000, 0x0105, 0x0000}, {0x0100, 0x0205, 0x0205}, {0x0007, 0x0000, 0x0007},
      {0x0007, 0x0900, 0x0900}, {0x0000, 0x0000, 0x0000},
  };
  for (const Case& c : cases) {
    DeviceData shared = OpenSharedRecord();
    shared.accessWord = c.stored;
    DeviceData caller{};
    caller.accessWord = c.caller;
    ASSERT_EQ(MergeConfiguration(shared, caller, F4848), kMergeDone);
    EXPECT_EQ(shared.accessWord, c.expected) << std::hex << "stored " << c.stored << " caller " << c.caller;
  }
}

TEST(ParameterImageMerge, EnabledCountsCountTheFamilysChannels) {
  struct Case {
    const Family& family;
    std::uint32_t adcMask, dacMask;
    std::uint16_t adcCount, dacCount;
  };
  // The shared totals of 32 let these masks through, so the limit seen here is that of the count:
  // 0xFFFFF has 20 bits set, but 4848 counts 16 of them.
  const Case cases[] = {
      {F4848, 0xFFFFF, 0x7, 16, 2},
      {F4848, 0x8001, 0x2, 2, 1},
      {FOsc, 0xF, 0x3, 2, 1},
      {FOsc, 0x2, 0x2, 1, 0},
  };
  for (const Case& c : cases) {
    DeviceData shared = OpenSharedRecord();
    DeviceData caller{};
    caller.adcChannelMask = c.adcMask;
    caller.dacChannelMask = c.dacMask;
    ASSERT_EQ(MergeConfiguration(shared, caller, c.family), kMergeDone);
    SCOPED_TRACE(::testing::Message() << NameOf(c.family) << std::hex << " masks 0x" << c.adcMask << " 0x"
                                      << c.dacMask);
    EXPECT_EQ(shared.adcEnabledCount, c.adcCount);
    EXPECT_EQ(shared.dacEnabledCount, c.dacCount);
  }
}

TEST(ParameterImageMerge, TakesTheFamilysChannelAndOutputEntries) {
  struct Case {
    const Family& family;
    std::size_t channelEntries, outputEntries;
  };
  // The limits run in opposite directions: 4848 takes 16 channel entries and 2 output entries, Osc
  // 32 and 1. Entries past the limit must keep the stored value.
  for (const Case& c : {Case{F4848, 16, 2}, Case{FOsc, 32, 1}}) {
    DeviceData shared = OpenSharedRecord();
    DeviceData caller{};
    for (std::size_t k = 0; k < 32; ++k) {
      // The shared record holds 1 throughout and the caller 2, so each entry shows which side it
      // came from. Both numbers are exact as doubles, which allows the factors to be compared for
      // equality.
      shared.adcCodeA[k] = shared.adcCodeB[k] = 1;
      shared.adcFactorA[k] = shared.adcFactorB[k] = 1.0;
      caller.adcCodeA[k] = caller.adcCodeB[k] = 2;
      caller.adcFactorA[k] = caller.adcFactorB[k] = 2.0;
    }
    for (std::size_t k = 0; k < 4; ++k) {
      shared.dacCode[k] = 1;
      shared.dacFactor[k] = 1.0;
      caller.dacCode[k] = 2;
      caller.dacFactor[k] = 2.0;
    }
    ASSERT_EQ(MergeConfiguration(shared, caller, c.family), kMergeDone);
    for (std::size_t k = 0; k < 32; ++k) {
      const int expected = k < c.channelEntries ? 2 : 1;
      SCOPED_TRACE(::testing::Message() << NameOf(c.family) << " channel entry " << k);
      EXPECT_EQ(shared.adcCodeA[k], expected);
      EXPECT_EQ(shared.adcCodeB[k], expected);
      EXPECT_EQ(shared.adcFactorA[k], expected);
      EXPECT_EQ(shared.adcFactorB[k], expected);
    }
    for (std::size_t k = 0; k < 4; ++k) {
      const int expected = k < c.outputEntries ? 2 : 1;
      EXPECT_EQ(shared.dacCode[k], expected) << NameOf(c.family) << " output entry " << k;
      EXPECT_EQ(shared.dacFactor[k], expected) << NameOf(c.family) << " output entry " << k;
    }
  }
}

TEST(ParameterImageMerge, CopiesTheCallersSettingsAndTouchesNothingOutsideItsList) {
  // Fields the merge takes from the caller as they are.
  const std::vector<FieldRange> copied = {
      VORN_FIELD_RANGE(adcChannelMask),    VORN_FIELD_RANGE(dacChannelMask),   VORN_FIELD_RANGE(deviceSetting1116),
      VORN_FIELD_RANGE(adcChannelMask2),   VORN_FIELD_RANGE(adcChannelMask3),  VORN_FIELD_RANGE(deviceSetting712),
      VORN_FIELD_RANGE(deviceSetting714),  VORN_FIELD_RANGE(deviceSetting716), VORN_FIELD_RANGE(deviceSetting1064),
      VORN_FIELD_RANGE(deviceSetting1068), VORN_FIELD_RANGE(accessWord),       VORN_FIELD_RANGE(adcRateCode),
      VORN_FIELD_RANGE(dacRateCode),       VORN_FIELD_RANGE(digitalOutputs),   VORN_FIELD_RANGE(digitalOutputEnable),
      VORN_FIELD_RANGE(adcFrequency),      VORN_FIELD_RANGE(dacFrequency),     VORN_FIELD_RANGE(adcFrequencyMax),
      VORN_FIELD_RANGE(dacFrequencyMax),   VORN_FIELD_RANGE(baseClock),        VORN_FIELD_RANGE(adcClock),
      VORN_FIELD_RANGE(dacClock),
  };
  const std::set<std::size_t> copiedBytes = BytesOf(copied);
  const std::set<std::size_t> listedBytes = BytesOf(kMergedFields);
  for (const Family* family : {&F4848, &FOsc}) {
    DeviceData shared;
    Fill(&shared, sizeof shared, 0xA1);
    shared.adcChannelTotal = 32;
    shared.dacChannelTotal = 32;
    DeviceData caller;
    // Both fill patterns are non-zero, so the access word meets the condition for being replaced
    // and can be listed among the copied fields.
    Fill(&caller, sizeof caller, 0xB2);
    // Taken after the totals are set, so that the totals too are checked as bytes the merge must
    // leave alone.
    const DeviceData before = shared;
    ASSERT_EQ(MergeConfiguration(shared, caller, *family), kMergeDone);
    const auto* stored = reinterpret_cast<const unsigned char*>(&shared);
    const auto* original = reinterpret_cast<const unsigned char*>(&before);
    for (std::size_t byte = 0; byte < sizeof shared; ++byte) {
      // Copied bytes must hold the caller's pattern, and bytes outside the merge list must hold
      // what they held before. The bytes in between, listed but not copied, are computed and get
      // no check here. ASSERT ends the test at the first wrong byte, which avoids a message for
      // each byte of a misplaced field.
      if (copiedBytes.count(byte)) {
        ASSERT_EQ(stored[byte], 0xB2) << NameOf(*family) << " byte " << byte << " is the caller's";
      }
      if (!listedBytes.count(byte)) {
        ASSERT_EQ(stored[byte], original[byte]) << NameOf(*family) << " byte " << byte << " is not in the list";
      }
    }
  }
}

}  // namespace
}  // namespace vorn
