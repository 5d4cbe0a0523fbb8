// The first-connection defaults of both families: the record after a cleared
// record has been parsed from the device's reply and filled with defaults.
#include <gtest/gtest.h>

#include <bit>
#include <cstring>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include "driver/family.h"
#include "protocol/first_connection_defaults.h"
#include "protocol/parameter_image.h"

namespace vorn {
namespace {

const Family& F4848 = kFamily4848;
const Family& FOsc = kFamilyOsc;

constexpr std::uint32_t kAdcRing = 0x20000000;
constexpr std::uint32_t kDacRing = 0x21000000;
constexpr unsigned char kPattern = 0x4D;  // what a record held before, where it was not cleared
// A 16-bit field that still holds two pattern bytes, which means neither the parse nor the
// defaults wrote it.
constexpr std::uint16_t kKept16 = 0x4D4D;

const char* NameOf(const Family& family) { return family.id == FamilyId::Osc ? "Osc" : "4848"; }

struct ReplyWord {
  std::size_t index;
  std::uint16_t value;
};

// Words not named in the list are 0, which the cases below rely on as "the device gave no value".
LinkPacket Reply(std::initializer_list<ReplyWord> words) {
  LinkPacket reply{};
  for (const ReplyWord& w : words) reply.setW(w.index, w.value);
  return reply;
}

DeviceData Cleared() { return DeviceData{}; }

// Fills every byte, so a field that is set to 0 can be told from one that was left alone.
DeviceData Patterned() {
  DeviceData record;
  std::memset(&record, kPattern, sizeof record);
  return record;
}

// What the control thread does at the first connection, from `start` (a
// cleared record in the driver; a patterned one shows which fields are set).
DeviceData FirstConnection(const Family& family, LinkPacket reply, DeviceData start = Cleared()) {
  // The order matters: FillDefaults works on what the parse stored and replaces part of it. The
  // reply is passed to both, because the defaults look at its words again.
  ParseParameterReply(reply, family, start);
  FillDefaults(start, reply, family, kAdcRing, kDacRing);
  return start;
}

// Compares floats by their bits, which separates -0.0 from 0.0 where == would not.
std::uint32_t Bits(float value) { return std::bit_cast<std::uint32_t>(value); }

// A total outside the family's range, 0 included, becomes the family's maximum: in 4848, 17 inputs
// become 16 and 0xFFFF outputs become 2, while 4 and 1 are kept. Osc allows two inputs, so 3
// becomes 2, and it has one output whatever word 8 says.
TEST(FirstConnection, ChannelTotalsComeFromTheReplyWithinTheFamilysRange) {
  struct Case {
    const Family& family;
    std::uint16_t w7, w8, adcTotal, dacTotal;
  };
  const Case cases[] = {
      {F4848, 0, 0, 16, 2},  {F4848, 17, 3, 16, 2},    {F4848, 4, 1, 4, 1},
      {F4848, 16, 2, 16, 2}, {F4848, 1, 0xFFFF, 1, 2}, {FOsc, 3, 0, 2, 1},
      {FOsc, 1, 1, 1, 1},    {FOsc, 0, 2, 2, 1},       {FOsc, 2, 0xFFFF, 2, 1},
  };
  for (const Case& c : cases) {
    const DeviceData record = FirstConnection(c.family, Reply({{7, c.w7}, {8, c.w8}}));
    SCOPED_TRACE(::testing::Message() << NameOf(c.family) << " w7 " << c.w7 << " w8 " << c.w8);
    EXPECT_EQ(record.adcChannelTotal, c.adcTotal);
    EXPECT_EQ(record.dacChannelTotal, c.dacTotal);
  }
}

// The default applies only when all 32 bits of the nominal value are 0. The test is on bits and
// not on the number, so -0.0 counts as given and is kept. For the output, only 4848 has a default;
// Osc leaves the field as it found it.
TEST(FirstConnection, NominalResolutionsFromTheReplyOrTheFamilysDefault) {
  struct Case {
    const Family& family;
    float adcNominal, dacNominal;
    double adcResolution, dacResolution;
  };
  constexpr double kBefore = 0.125;  // dacResolution before the defaults
  const Case cases[] = {
      {F4848, 0.0f, 0.0f, 0.0002325439453125, 0.0000762939453125},
      {F4848, 0.5f, 0.25f, 0.5, 0.25},
      {F4848, -0.0f, 0.0f, -0.0, 0.0000762939453125},  // a non-zero bit pattern is the device's value
      {FOsc, 0.0f, 0.0f, 0.000335693359375, kBefore},  // the output value stays as it was
      {FOsc, 0.5f, 0.25f, 0.5, 0.25},
  };
  for (const Case& c : cases) {
    LinkPacket reply{};
    reply.setD(80, Bits(c.adcNominal));
    reply.setD(82, Bits(c.dacNominal));
    DeviceData start = Cleared();
    // Preset to a value that is neither 0 nor a default, so "left alone" can be told from
    // "cleared".
    start.dacResolution = kBefore;
    const DeviceData record = FirstConnection(c.family, reply, start);
    SCOPED_TRACE(::testing::Message() << NameOf(c.family) << " nominal " << c.adcNominal << "/" << c.dacNominal);
    // Catches a lost sign on -0.0, which the plain comparison of the doubles in the next line
    // would let pass. That one in turn catches a default rounded to float.
    EXPECT_EQ(Bits(static_cast<float>(record.adcResolution)), Bits(static_cast<float>(c.adcResolution)));
    EXPECT_EQ(record.adcResolution, c.adcResolution);
    EXPECT_EQ(record.dacResolution, c.dacResolution);
  }
}

// An entry is kept if its highest hex digit equals that of the nominal value, otherwise the
// nominal is stored. 1.0 is 0x3F800000 and -1.0 is 0xBF800000, so 3 against B replaces the entry;
// 0x4F800000 fails with 4. 0.0003 and 0.0002 both begin with 3, so the entry stays. With a nominal
// of 0 the stored value is 0 and not the family's default resolution: the test uses the value from
// the reply.
TEST(FirstConnection, ChannelResolutionKeepsAnEntryOnlyWithTheNominalsTopFourBits) {
  struct Case {
    const char* what;
    std::uint32_t nominal, entry, stored;
  };
  const Case cases[] = {
      {"nominal 0 replaces an ordinary value by 0", 0, Bits(1.0f), 0},
      {"nominal 0 keeps an entry whose top bits are 0", 0, 0x00000001, 0x00000001},
      {"same top four bits, every other bit different", 0x30000000, 0x3FFFFFFF, 0x3FFFFFFF},
      {"sign differs", Bits(1.0f), Bits(-1.0f), Bits(1.0f)},
      {"exponent's high bits differ", Bits(1.0f), 0x4F800000, Bits(1.0f)},
      {"close value", Bits(0.0003f), Bits(0.0002f), Bits(0.0002f)},
  };
  for (const Family* family : {&F4848, &FOsc}) {
    for (const Case& c : cases) {
      LinkPacket reply = Reply({{7, 2}, {8, 2}});
      reply.setD(80, c.nominal);
      reply.setD(82, c.nominal);
      // Every slot gets the same entry, so the result does not depend on which slot a channel
      // reads; the mapping has a test of its own.
      for (std::size_t i = 0; i < 32; ++i) reply.setD(84 + i, c.entry);
      for (std::size_t i = 0; i < 4; ++i) reply.setD(116 + i, c.entry);
      const DeviceData record = FirstConnection(*family, reply);
      SCOPED_TRACE(::testing::Message() << NameOf(*family) << ": " << c.what);
      EXPECT_EQ(Bits(record.adcChannelResolution[0]), c.stored);
      EXPECT_EQ(Bits(record.adcChannelResolution[1]), c.stored);
      // Only output 0 is checked, because Osc has a single output and its second entry would be 0.
      EXPECT_EQ(Bits(record.dacChannelResolution[0]), c.stored);
    }
  }
}

// The same entry, 1.5 (0x3FC00000), is put in both tables. It shares its top digit with the input
// nominal 1.0 and is kept, but not with the output nominal -1.0, which replaces it. Testing both
// tables against one nominal would get one of them wrong.
TEST(FirstConnection, EachTableIsTestedAgainstItsOwnNominalValue) {
  for (const Family* family : {&F4848, &FOsc}) {
    LinkPacket reply = Reply({{7, 2}, {8, 1}});
    reply.setD(80, Bits(1.0f));
    reply.setD(82, Bits(-1.0f));
    for (std::size_t i = 0; i < 32; ++i) reply.setD(84 + i, Bits(1.5f));
    for (std::size_t i = 0; i < 4; ++i) reply.setD(116 + i, Bits(1.5f));
    const DeviceData record = FirstConnection(*family, reply);
    EXPECT_EQ(record.adcChannelResolution[0], 1.5f) << NameOf(*family);
    EXPECT_EQ(record.dacChannelResolution[0], -1.0f) << NameOf(*family);
  }
}

// In the 4848 rows with 4 and 8 inputs, channel k reads slot 2k + 1: channel 3 reads slot 7 and
// channel 7 slot 15. With 9 or 16 inputs, channel k reads slot k, as it does in Osc. A total of 0
// in the reply counts as 16 here, so that row follows the direct mapping.
TEST(FirstConnection, ChannelResolutionsComeFromTheChannelsSlotAndAreZeroBeyondTheTotal) {
  struct Slot {
    std::size_t channel, slot;
  };
  struct Case {
    const Family& family;
    std::uint16_t w7, w8;
    std::vector<Slot> slots;
    std::size_t adcTotal, dacTotal;
  };
  const Case cases[] = {
      {F4848, 4, 2, {{0, 1}, {3, 7}}, 4, 2}, {F4848, 8, 1, {{0, 1}, {7, 15}}, 8, 1},
      {F4848, 9, 2, {{0, 0}, {8, 8}}, 9, 2}, {F4848, 0, 0, {{0, 0}, {15, 15}}, 16, 2},
      {FOsc, 2, 2, {{0, 0}, {1, 1}}, 2, 1},  {FOsc, 1, 1, {{0, 0}}, 1, 1},
  };
  // Entry i of each table: 1.0 with i in its low bits, so every entry keeps
  // the nominal's top four bits.
  const auto entry = [](std::size_t i) { return Bits(1.0f) + static_cast<std::uint32_t>(i); };
  // The extra 0x100 sets output entries apart from the 32 input entries, whose offsets end at 31,
  // so reading from the wrong table cannot give a matching value.
  const auto outputEntry = [](std::size_t i) { return Bits(1.0f) + 0x100 + static_cast<std::uint32_t>(i); };
  for (const Case& c : cases) {
    LinkPacket reply = Reply({{7, c.w7}, {8, c.w8}});
    reply.setD(80, Bits(1.0f));
    reply.setD(82, Bits(1.0f));
    for (std::size_t i = 0; i < 32; ++i) reply.setD(84 + i, entry(i));
    for (std::size_t i = 0; i < 4; ++i) reply.setD(116 + i, outputEntry(i));
    DeviceData start = Cleared();
    // Filled beforehand so that the zeros expected beyond the totals must have been written and
    // cannot be left over from the start.
    std::memset(start.adcChannelResolution, kPattern, sizeof start.adcChannelResolution);
    std::memset(start.dacChannelResolution, kPattern, sizeof start.dacChannelResolution);
    const DeviceData record = FirstConnection(c.family, reply, start);
    SCOPED_TRACE(::testing::Message() << NameOf(c.family) << " w7 " << c.w7 << " w8 " << c.w8);
    for (const Slot& s : c.slots) {
      EXPECT_EQ(Bits(record.adcChannelResolution[s.channel]), entry(s.slot)) << "channel " << s.channel;
    }
    // The input table has 32 entries in both families, however few channels are present; the rest
    // must read as exactly 0.
    for (std::size_t k = c.adcTotal; k < 32; ++k) EXPECT_EQ(record.adcChannelResolution[k], 0.0f) << "channel " << k;
    for (std::size_t k = 0; k < 4; ++k) {
      // Outputs use slot k directly in both families, unlike the inputs of 4848.
      const std::uint32_t expected = k < c.dacTotal ? outputEntry(k) : 0;
      EXPECT_EQ(Bits(record.dacChannelResolution[k]), expected) << "output " << k;
    }
  }
}

// Only bit 2 (0x0004) decides, which is why 0xFFFF and its complement case 0xFFFB are tried: all
// bits set, and all but that one. In 4848 a set bit gives code 0xFFFF with factor 0.999985, a
// clear one gives code 1 with factor 1.0. This applies to the first two entries and the other two
// are zeroed. Osc zeroes all four whatever the flags say.
TEST(FirstConnection, OutputCodesAndFactorsFollowDeviceFlagsBitTwoIn4848) {
  struct Case {
    const Family& family;
    std::uint16_t deviceFlags;
    std::uint16_t codes[4];
    double factors[4];
  };
  const Case cases[] = {
      {F4848, 0x0004, {0xFFFF, 0xFFFF, 0, 0}, {0.999985, 0.999985, 0, 0}},
      {F4848, 0xFFFF, {0xFFFF, 0xFFFF, 0, 0}, {0.999985, 0.999985, 0, 0}},
      {F4848, 0x0000, {1, 1, 0, 0}, {1.0, 1.0, 0, 0}},
      {F4848, 0xFFFB, {1, 1, 0, 0}, {1.0, 1.0, 0, 0}},
      {FOsc, 0x0004, {0, 0, 0, 0}, {0, 0, 0, 0}},
      {FOsc, 0x0000, {0, 0, 0, 0}, {0, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    // The reply's own output codes are replaced.
    const DeviceData record =
        FirstConnection(c.family, Reply({{6, c.deviceFlags}, {84, 9}, {85, 9}, {86, 9}, {87, 9}}), Patterned());
    EXPECT_EQ(record.deviceFlags, c.deviceFlags);
    for (std::size_t k = 0; k < 4; ++k) {
      SCOPED_TRACE(::testing::Message() << NameOf(c.family) << std::hex << " flags 0x" << c.deviceFlags << " entry "
                                        << k);
      EXPECT_EQ(record.dacCode[k], c.codes[k]);
      EXPECT_EQ(record.dacFactor[k], c.factors[k]);
    }
  }
}

// The codes the device sent are dropped in both families. In 4848 the first 16 entries of both
// factor tables are 1.0. Osc sets only two entries in table A but all 32 in table B, so the two
// tables cannot share one loop limit.
TEST(FirstConnection, ChannelCodesAreClearedAndFactorsSetForTheFamilysChannels) {
  struct Case {
    const Family& family;
    std::size_t factorAOnes, factorBOnes;
  };
  for (const Case& c : {Case{F4848, 16, 16}, Case{FOsc, 2, 32}}) {
    LinkPacket reply{};
    for (std::size_t n = 20; n < 84; ++n) reply.setW(n, 0x0101);  // codes the parse takes
    const DeviceData record = FirstConnection(c.family, reply, Patterned());
    for (std::size_t k = 0; k < 32; ++k) {
      SCOPED_TRACE(::testing::Message() << NameOf(c.family) << " entry " << k);
      EXPECT_EQ(record.adcCodeA[k], 0);
      EXPECT_EQ(record.adcCodeB[k], 0);
      // Starting from a patterned record, the 0.0 beyond the limit shows that those entries are
      // written too.
      EXPECT_EQ(record.adcFactorA[k], k < c.factorAOnes ? 1.0 : 0.0);
      EXPECT_EQ(record.adcFactorB[k], k < c.factorBOnes ? 1.0 : 0.0);
    }
  }
}

// Any non-zero dacPresent counts, as 0x100 shows, and replaces the reply's mask 6 by 1 with one
// enabled output. With dacPresent 0 the mask 6 stays as parsed; the count is then still 1 in 4848
// but 0 in Osc. The count is therefore not derived from the bits of the mask.
TEST(FirstConnection, PresentOutputEnablesItsFirstChannel) {
  struct Case {
    const Family& family;
    std::uint16_t dacPresent;
    std::uint32_t mask;
    std::uint16_t count;
  };
  // The reply's d6 (the output mask) is 6.
  const Case cases[] = {
      {F4848, 1, 1, 1}, {F4848, 0x100, 1, 1}, {F4848, 0, 6, 1}, {FOsc, 1, 1, 1}, {FOsc, 0, 6, 0},
  };
  for (const Case& c : cases) {
    // Word 12 is the low half of d6, so setting it alone gives the 32-bit mask the value 6.
    const DeviceData record = FirstConnection(c.family, Reply({{5, c.dacPresent}, {12, 6}}));
    SCOPED_TRACE(::testing::Message() << NameOf(c.family) << " dacPresent " << c.dacPresent);
    EXPECT_EQ(record.dacPresent, c.dacPresent);
    EXPECT_EQ(record.dacChannelMask, c.mask);
    EXPECT_EQ(record.dacEnabledCount, c.count);
  }
}

// The origins are set in both families. The record starts cleared, so the zero views of Osc mean
// only that no address was put there.
TEST(FirstConnection, RingAddressesGoToTheOriginsAndIn4848ToTheViews) {
  struct Case {
    const Family& family;
    std::uint32_t adcView, dacView;
  };
  for (const Case& c : {Case{F4848, kAdcRing, kDacRing}, Case{FOsc, 0, 0}}) {
    const DeviceData record = FirstConnection(c.family, LinkPacket{});
    SCOPED_TRACE(NameOf(c.family));
    EXPECT_EQ(record.adcBufferOrigin, kAdcRing);
    EXPECT_EQ(record.dacBufferOrigin, kDacRing);
    EXPECT_EQ(record.adcBufferView, c.adcView);
    EXPECT_EQ(record.dacBufferView, c.dacView);
  }
}

TEST(FirstConnection, RecordHoldsTheFamilysFirstConnectionValues) {
  struct Field {
    const char* name;
    // Everything is read as double so one table can hold integer, float and double fields; a
    // double represents every 32-bit integer exactly.
    std::function<double(const DeviceData&)> read;
    double value4848, valueOsc;
  };
  // Started from a patterned record: a field a family leaves keeps 0x4D4D.
  const Field fields[] = {
      {"deviceInfoWord", [](const DeviceData& r) { return r.deviceInfoWord; }, 0x1234, 0x1234},
      {"dacPresent", [](const DeviceData& r) { return r.dacPresent; }, 0, 0},
      {"adcChannelMask", [](const DeviceData& r) { return r.adcChannelMask; }, 1, 3},
      {"adcChannelMask3", [](const DeviceData& r) { return r.adcChannelMask3; }, 0, 0},
      {"adcEnabledCount", [](const DeviceData& r) { return r.adcEnabledCount; }, 1, 2},
      {"fixed92", [](const DeviceData& r) { return r.fixed92; }, 4, 4},
      {"deviceSetting712", [](const DeviceData& r) { return r.deviceSetting712; }, 0, 0},
      {"deviceSetting714", [](const DeviceData& r) { return r.deviceSetting714; }, 0, 0},
      {"deviceSetting716", [](const DeviceData& r) { return r.deviceSetting716; }, 1, 1},
      {"accessWord", [](const DeviceData& r) { return r.accessWord; }, 0, 0},
      {"deviceSetting1064", [](const DeviceData& r) { return r.deviceSetting1064; }, 1, 1},
      {"deviceSetting1068", [](const DeviceData& r) { return r.deviceSetting1068; }, 1, 0},
      {"adcFrequency", [](const DeviceData& r) { return r.adcFrequency; }, 25000.0, 25000.0},
      {"dacFrequency", [](const DeviceData& r) { return r.dacFrequency; }, 25000.0, 25000.0},
      {"adcFrequencyMax", [](const DeviceData& r) { return r.adcFrequencyMax; }, 500000.0, 40000.0},
      {"dacFrequencyMax", [](const DeviceData& r) { return r.dacFrequencyMax; }, 500000.0, 40000.0},
      {"adcClock", [](const DeviceData& r) { return r.adcClock; }, 96000000.0, 8000000.0},
      {"dacClock", [](const DeviceData& r) { return r.dacClock; }, 96000000.0, 8000000.0},
      {"baseClock", [](const DeviceData& r) { return r.baseClock; }, 96000000.0, 8000000.0},
      {"adcRateCode", [](const DeviceData& r) { return r.adcRateCode; }, 19200, 100},
      {"dacRateCode", [](const DeviceData& r) { return r.dacRateCode; }, 9600, 100},
      {"adcBufferSize", [](const DeviceData& r) { return r.adcBufferSize; }, 8388608, 8388608},
      {"dacBufferSize", [](const DeviceData& r) { return r.dacBufferSize; }, 8388608, 8388608},
      {"adcWritePos", [](const DeviceData& r) { return r.adcWritePos; }, 0, 0},
      {"dacReadPos", [](const DeviceData& r) { return r.dacReadPos; }, 0, 0},
      {"reserved792", [](const DeviceData& r) { return r.reserved792; }, 0, 0},
      {"fixed796", [](const DeviceData& r) { return r.fixed796; }, 16, 16},
      {"fixed798", [](const DeviceData& r) { return r.fixed798; }, 16, kKept16},
      {"fixed800", [](const DeviceData& r) { return r.fixed800; }, 1, 1},
      {"fixed802", [](const DeviceData& r) { return r.fixed802; }, 1, kKept16},
      {"fixed804", [](const DeviceData& r) { return r.fixed804; }, kKept16, 8},
      {"adcPacketsPerBlockMax", [](const DeviceData& r) { return r.adcPacketsPerBlockMax; }, 16, 16},
      {"dacPacketsPerBlockMax", [](const DeviceData& r) { return r.dacPacketsPerBlockMax; }, 16, 16},
      {"adcPacketsPerBlock", [](const DeviceData& r) { return r.adcPacketsPerBlock; }, 4, 4},
      {"dacPacketsPerBlock", [](const DeviceData& r) { return r.dacPacketsPerBlock; }, 4, 4},
      {"adcSamplesPerPacketMax", [](const DeviceData& r) { return r.adcSamplesPerPacketMax; }, 252, 252},
      {"dacSamplesPerPacketMax", [](const DeviceData& r) { return r.dacSamplesPerPacketMax; }, 252, 252},
      {"adcSamplesPerPacket", [](const DeviceData& r) { return r.adcSamplesPerPacket; }, 252, 252},
      {"dacSamplesPerPacket", [](const DeviceData& r) { return r.dacSamplesPerPacket; }, 252, 252},
      {"adcBlockSizeMax", [](const DeviceData& r) { return r.adcBlockSizeMax; }, 4032, 4032},
      {"dacBlockSizeMax", [](const DeviceData& r) { return r.dacBlockSizeMax; }, 4032, 4032},
      {"adcBlockSize", [](const DeviceData& r) { return r.adcBlockSize; }, 1008, 1008},
      {"dacBlockSize", [](const DeviceData& r) { return r.dacBlockSize; }, 1008, 1008},
      {"deviceBufferLength", [](const DeviceData& r) { return r.deviceBufferLength; }, 524288, 524288},
      {"deviceBufferLengthMax", [](const DeviceData& r) { return r.deviceBufferLengthMax; }, 524288, 524288},
      {"digitalInputs", [](const DeviceData& r) { return r.digitalInputs; }, 0, 0},
      {"digitalOutputs", [](const DeviceData& r) { return r.digitalOutputs; }, 0, 0},
      {"digitalOutputEnable", [](const DeviceData& r) { return r.digitalOutputEnable; }, 0, 0},
      {"adcPacketCount", [](const DeviceData& r) { return static_cast<double>(r.adcPacketCount); }, 0, 0},
  };
  // Reply words the parse takes are non-zero, so the defaults must replace them.
  LinkPacket reply{};
  // Begins at 9 so that words 5 to 8 stay 0: no output present, no flags, and channel totals that
  // fall back to the family's maximum. The expected dacPresent of 0 depends on this.
  for (std::size_t n = 9; n < 256; ++n) reply.setW(n, 0x0707);
  // Arrives unchanged in deviceInfoWord, which shows that the defaults leave this parsed field
  // alone.
  reply.setW(4, 0x1234);
  // Set after the loop, which had filled these words as well. With both nominals 0, the defaults
  // take the path where the device gave no resolution.
  reply.setD(80, 0);
  reply.setD(82, 0);
  for (const Family* family : {&F4848, &FOsc}) {
    // The patterned start is passed again for each family, so nothing from the first run carries
    // over into the second.
    const DeviceData record = FirstConnection(*family, reply, Patterned());
    for (const Field& f : fields) {
      // Some expected values depend on each other: the block size 1008 is 252 samples times 4
      // packets, and its maximum 4032 is 252 times 16. Changing a packet or sample default means
      // changing the block rows with it.
      EXPECT_EQ(f.read(record), family->id == FamilyId::Osc ? f.valueOsc : f.value4848)
          << NameOf(*family) << " " << f.name;
    }
  }
}

}  // namespace
}  // namespace vorn
