// The rig's block message: what is encoded decodes to the same block, the
// layout is the one a reader without this code relies on, and every kind of
// malformed message is refused with its reason.
#include "block_message.h"

#include <gtest/gtest.h>

#include <cstring>

namespace vorn::rig {
namespace {

Block SampleBlock() {
  Block b;
  b.family = Family::Osc;
  b.flags = 0;
  b.address = 0x00A0B0C0D0E1;
  b.runId = 0x1122334455667788;
  b.sequence = 42;
  b.firstSample = 1000;
  b.channelMask = 0x29;
  b.clock = {-5'000'000'000, 252000.5};
  b.codes = {0, 1, -1, 32767, -32768, 7, 8, 9};
  b.sampleCount = static_cast<std::uint32_t>(b.codes.size());
  b.lost = {{1001, 2, LostCause::DevicePacket}, {1007, 1, LostCause::RingOverrun}};
  b.arrivals = {{1004, 123456789}, {1008, 223456789}};
  return b;
}

std::uint64_t At(const std::vector<std::uint8_t>& m, std::size_t offset, int bytes) {
  std::uint64_t v = 0;
  for (int i = 0; i < bytes; ++i) v |= static_cast<std::uint64_t>(m[offset + i]) << (8 * i);
  return v;
}

TEST(RigBlockMessage, EncodesTheDocumentedLittleEndianLayoutAndDecodesToTheSameBlock) {
  const Block b = SampleBlock();
  const std::vector<std::uint8_t> m = EncodeBlock(b);
  ASSERT_EQ(m.size(), 72u + 2 * 16 + 2 * 16 + 8 * 2);
  EXPECT_EQ(std::memcmp(m.data(), "VRBK", 4), 0);
  EXPECT_EQ(At(m, 4, 2), 0x100u);
  EXPECT_EQ(At(m, 6, 2), 72u);
  EXPECT_EQ(At(m, 8, 1), 2u);
  EXPECT_EQ(At(m, 10, 2), 2u);
  EXPECT_EQ(At(m, 12, 2), 2u);
  EXPECT_EQ(At(m, 16, 8), 0x00A0B0C0D0E1u);
  EXPECT_EQ(At(m, 24, 8), 0x1122334455667788u);
  EXPECT_EQ(At(m, 32, 8), 42u);
  EXPECT_EQ(At(m, 40, 8), 1000u);
  EXPECT_EQ(At(m, 48, 4), 8u);
  EXPECT_EQ(At(m, 52, 4), 0x29u);
  EXPECT_EQ(static_cast<std::int64_t>(At(m, 56, 8)), -5'000'000'000);
  EXPECT_EQ(At(m, 72, 8), 1001u);
  EXPECT_EQ(At(m, 80, 4), 2u);
  EXPECT_EQ(At(m, 84, 1), 1u);
  EXPECT_EQ(At(m, 104, 8), 1004u);
  EXPECT_EQ(At(m, 136 + 6, 2), 32767u);
  EXPECT_EQ(At(m, 136 + 8, 2), 0x8000u);
  Block back;
  ASSERT_EQ(DecodeBlock(m.data(), m.size(), back), DecodeStatus::Ok);
  EXPECT_EQ(back, b);
}

TEST(RigBlockMessage, AGapBlockCarriesNoCodesAndAnEndBlockNoSamples) {
  Block gap;
  gap.flags = kNoCodes;
  gap.firstSample = 5000;
  gap.sampleCount = 3000;
  gap.lost = {{5000, 3000, LostCause::SpoolFull}};
  const auto m = EncodeBlock(gap);
  ASSERT_EQ(m.size(), 72u + 16);
  Block back;
  ASSERT_EQ(DecodeBlock(m.data(), m.size(), back), DecodeStatus::Ok);
  EXPECT_EQ(back, gap);
  Block end;
  end.flags = kRunEnd;
  end.firstSample = 8000;
  const auto e = EncodeBlock(end);
  ASSERT_EQ(DecodeBlock(e.data(), e.size(), back), DecodeStatus::Ok);
  EXPECT_EQ(back, end);
}

TEST(RigBlockMessage, ABlockWhoseCountsDisagreeIsNotEncoded) {
  Block b = SampleBlock();
  b.sampleCount = 9;
  EXPECT_TRUE(EncodeBlock(b).empty());
  b = SampleBlock();
  b.flags = kNoCodes;
  EXPECT_TRUE(EncodeBlock(b).empty());
}

struct Corruption {
  const char* name;
  void (*change)(std::vector<std::uint8_t>&);
  DecodeStatus expected;
};

const Corruption kCorruptions[] = {
    {"empty", [](auto& m) { m.clear(); }, DecodeStatus::TooShort},
    {"header cut", [](auto& m) { m.resize(40); }, DecodeStatus::TooShort},
    {"codes cut", [](auto& m) { m.pop_back(); }, DecodeStatus::TooShort},
    {"a byte beyond", [](auto& m) { m.push_back(0); }, DecodeStatus::TooLong},
    {"no magic", [](auto& m) { m[0] = 'X'; }, DecodeStatus::NotABlock},
    {"major version 2", [](auto& m) { m[5] = 2; }, DecodeStatus::NewerFormat},
    {"header below the fixed part", [](auto& m) { m[6] = 71; }, DecodeStatus::BadHeader},
    {"unknown flag", [](auto& m) { m[9] = 0x80; }, DecodeStatus::BadHeader},
    {"reserved set", [](auto& m) { m[14] = 1; }, DecodeStatus::BadHeader},
    {"a range's reserved bytes set", [](auto& m) { m[86] = 0x2D; }, DecodeStatus::BadHeader},
    {"unknown family", [](auto& m) { m[8] = 3; }, DecodeStatus::BadCounts},
    {"too many samples", [](auto& m) { m[51] = 0x01; }, DecodeStatus::BadCounts},
    {"more ranges than bytes", [](auto& m) { m[10] = 200; }, DecodeStatus::TooShort},
    {"range before the block", [](auto& m) { m[72] = 0xE7; }, DecodeStatus::LostOutsideSpan},
    {"range past the block", [](auto& m) { m[80] = 8; }, DecodeStatus::LostOutsideSpan},
    {"range wrapping around", [](auto& m) { std::memset(&m[72], 0xFF, 8); }, DecodeStatus::LostOutsideSpan},
    {"unknown cause", [](auto& m) { m[84] = 9; }, DecodeStatus::LostOutsideSpan},
    {"cause 0", [](auto& m) { m[84] = 0; }, DecodeStatus::LostOutsideSpan},
};

TEST(RigBlockMessage, MalformedMessagesAreRefusedWithTheirReasonAndLeaveTheOutputAlone) {
  for (const Corruption& c : kCorruptions) {
    SCOPED_TRACE(c.name);
    std::vector<std::uint8_t> m = EncodeBlock(SampleBlock());
    c.change(m);
    Block out;
    out.sequence = 99;
    EXPECT_EQ(DecodeBlock(m.data(), m.size(), out), c.expected)
        << DecodeStatusText(DecodeBlock(m.data(), m.size(), out));
    EXPECT_EQ(out.sequence, 99u);
  }
}

TEST(RigBlockMessage, ALongerHeaderOfALaterMinorVersionIsSkipped) {
  std::vector<std::uint8_t> m = EncodeBlock(SampleBlock());
  m[4] = 3;  // version 1.3
  m[6] = 80;
  m.insert(m.begin() + 72, 8, 0xAB);
  Block back;
  ASSERT_EQ(DecodeBlock(m.data(), m.size(), back), DecodeStatus::Ok);
  EXPECT_EQ(back, SampleBlock());
}

}  // namespace
}  // namespace vorn::rig
