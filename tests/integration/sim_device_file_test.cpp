// The device-file parser of the simulated radio: which texts and file names
// are a device, what the device-information record then holds, and that no
// input, however broken, crashes it or yields an out-of-range device.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "platform/bluetooth.h"
#include "platform/sim/device_file.h"

namespace vorn::platform::sim {
namespace {

// The expected class and port default to 0, so rows for refused texts leave them out; the test
// compares them only for accepted rows.
struct TextCase {
  const char* label;
  std::string text;
  bool accepted;
  std::uint32_t classOfDevice = 0;
  std::uint16_t port = 0;
};

// Builds texts too long to spell out in the table. Zero repeats give an empty string.
std::string Repeated(const std::string& text, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += text;
  return out;
}

// The table is built once, on the first call, and handed out by reference. Rows with a NUL byte
// pass an explicit length to std::string, since construction from a plain literal would stop at
// the NUL and the parser would never see it. Accepted rows pin both spellings of one value:
// 8921088 and 0x882000 must give the same class.
const std::vector<TextCase>& TextCases() {
  static const std::vector<TextCase> cases = {
      {"hex class", "class=0x882000\nport=40211\nname=ADC\n", true, 0x882000, 40211},
      {"upper-case hex prefix", "class=0X884000\nport=1\n", true, 0x884000, 1},
      {"decimal class", "class=8921088\nport=65535", true, 0x882000, 65535},
      {"CRLF, blanks, unknown keys", "version=2\r\n\r\n  class = 0x1F \r\nport=\t7\r\njunk line\r\n", true, 0x1F, 7},
      {"largest class", "class=0xFFFFFF\nport=2\n", true, 0xFFFFFF, 2},
      {"missing class", "port=40211\nname=ADC\n", false},
      {"missing port", "class=0x882000\nname=ADC\n", false},
      {"empty", "", false},
      {"bad hex", "class=0x88G000\nport=40211\n", false},
      {"bare hex prefix", "class=0x\nport=40211\n", false},
      {"hex without prefix", "class=88A000\nport=40211\n", false},
      {"class beyond 24 bits", "class=0x1000000\nport=40211\n", false},
      {"class with many digits", "class=" + Repeated("9", 40) + "\nport=40211\n", false},
      {"negative class", "class=-1\nport=40211\n", false},
      {"empty class", "class=\nport=40211\n", false},
      {"port 0", "class=0x882000\nport=0\n", false},
      {"port beyond 16 bits", "class=0x882000\nport=65536\n", false},
      {"hex port", "class=0x882000\nport=0x10\n", false},
      {"port with letters", "class=0x882000\nport=12a\n", false},
      {"signed port", "class=0x882000\nport=+12\n", false},
      {"class given twice", "class=0x882000\nclass=0x884000\nport=40211\n", false},
      {"port given twice", "class=0x882000\nport=1\nport=2\n", false},
      {"name given twice", "class=0x882000\nport=1\nname=a\nname=b\n", false},
      {"NUL byte", std::string("class=0x882000\nport=40211\nname=A\0B\n", 33), false},
      {"binary garbage", std::string("\x7f\x45\x4c\x46\x02\x01\x01\x00\xff\xfe", 10), false},
      {"huge", "class=0x882000\nport=40211\n" + Repeated("x", kMaxDeviceFileBytes), false},
  };
  return cases;
}

// SCOPED_TRACE puts the row's label into a failure message, which matters because the ASSERT ends
// the whole test at the first row whose verdict is wrong.
TEST(SimDeviceFile, TextsAreTakenOnlyWhenWellFormed) {
  for (const TextCase& c : TextCases()) {
    SCOPED_TRACE(c.label);
    SimDevice device;
    // Set before parsing, so that the last check of the loop can show the parser left it alone.
    device.address = 0x123;
    ASSERT_EQ(ParseDeviceFile(c.text, device), c.accepted);
    // What a refused text leaves in the device is not pinned down here.
    if (!c.accepted) continue;
    EXPECT_EQ(device.classOfDevice, c.classOfDevice);
    EXPECT_EQ(device.port, c.port);
    EXPECT_EQ(device.address, 0x123u) << "the address comes from the file name";
  }
}

TEST(SimDeviceFile, TheLargestFileIsStillTaken) {
  std::string text = "class=0x882000\nport=40211\n";
  // Pads with blank lines to exactly kMaxDeviceFileBytes. The two lines above take 26 bytes, so
  // the fill is the limit less 26.
  text += std::string(kMaxDeviceFileBytes - text.size(), '\n');
  SimDevice device;
  EXPECT_TRUE(ParseDeviceFile(text, device));
  // One more blank line changes nothing but the length, so the refusal that follows can only come
  // from the size limit.
  text += '\n';
  EXPECT_FALSE(ParseDeviceFile(text, device));
}

TEST(SimDeviceFile, TheRadioFileGivesTheLimitOfConnectionsOnlyWhenWellFormed) {
  struct RadioCase {
    const char* label;
    std::string text;
    bool accepted;
    // Compared for refused rows too: a refused file must yield kNoConnectionLimit, just like a
    // file without the key.
    std::uint32_t limit;
  };
  const RadioCase cases[] = {
      {"a limit", "connections=2\n", true, 2},
      {"blanks, CRLF, other keys", "radio=1\r\n connections = 7 \r\n", true, 7},
      {"no key: no limit", "name=radio\n", true, kNoConnectionLimit},
      {"empty: no limit", "", true, kNoConnectionLimit},
      {"limit 0", "connections=0\n", false, kNoConnectionLimit},
      {"beyond the largest", "connections=1000001\n", false, kNoConnectionLimit},
      {"not a number", "connections=two\n", false, kNoConnectionLimit},
      {"given twice", "connections=1\nconnections=2\n", false, kNoConnectionLimit},
      {"NUL byte", std::string("connections=1\0", 14), false, kNoConnectionLimit},
  };
  for (const RadioCase& c : cases) {
    SCOPED_TRACE(c.label);
    // A value no row expects, so a parser that returns without writing the limit fails the check
    // below, whether it accepted the text or not.
    std::uint32_t limit = 12345;
    EXPECT_EQ(ParseRadioFile(c.text, limit), c.accepted);
    EXPECT_EQ(limit, c.limit);
  }
}

// The address is given only for accepted names; 0 is itself refused as an address.
struct NameCase {
  const char* label;
  std::string fileName;
  bool accepted;
  std::uint64_t address = 0;
};

TEST(SimDeviceFile, FileNamesAreTwelveUpperCaseHexDigits) {
  const NameCase cases[] = {
      {"plain", "00A0B0C0D0E1.device", true, 0x00A0B0C0D0E1},
      {"largest", "FFFFFFFFFFFF.device", true, 0xFFFFFFFFFFFF},
      {"lower-case digits", "00a0b0c0d0e1.device", false},
      {"eleven digits", "0A0B0C0D0E1.device", false},
      {"thirteen digits", "000A0B0C0D0E1.device", false},
      {"other suffix", "00A0B0C0D0E1.dev", false},
      {"temporary name", "00A0B0C0D0E1.device.tmp", false},
      {"hidden temporary", ".00A0B0C0D0E1.device.7.tmp", false},
      {"non-hex digit", "00A0B0C0D0EG.device", false},
      {"address 0", "000000000000.device", false},
      {"empty", "", false},
  };
  for (const NameCase& c : cases) {
    SCOPED_TRACE(c.label);
    std::uint64_t address = 0;
    ASSERT_EQ(ParseDeviceFileName(c.fileName, address), c.accepted);
    if (!c.accepted) continue;
    EXPECT_EQ(address, c.address);
    // The way back: the address just parsed must produce the very name it came from, so the two
    // functions agree on digits, case, padding and suffix.
    DeviceFileName made;
    ASSERT_TRUE(MakeDeviceFileName(address, made));
    EXPECT_EQ(c.fileName, made.text);
  }
  DeviceFileName made;
  // 2 to the power of 48, the first value that needs a thirteenth hex digit.
  EXPECT_FALSE(MakeDeviceFileName(0x1000000000000ull, made)) << "more than 48 bits";
  // Refused here just as the parser refuses the name of twelve zeros.
  EXPECT_FALSE(MakeDeviceFileName(0, made));
}

// Reads low byte first, at any alignment: D4 C3 B2 A1 gives 0xA1B2C3D4. The top byte is cast
// before its shift because it would otherwise be promoted to a signed int, where a value of 0x80
// or more reaches the sign bit.
std::uint32_t Read32(const std::uint8_t* bytes) {
  return bytes[0] | bytes[1] << 8 | bytes[2] << 16 | static_cast<std::uint32_t>(bytes[3]) << 24;
}

// Stops at the first zero unit or at the end of the name field, so a field filled to its last unit
// is not read past.
std::u16string NameOf(const std::uint8_t* info) {
  std::u16string name;
  for (std::size_t i = 0; i < kDeviceInfoNameChars; ++i) {
    // Low byte first: AC 20 becomes 0x20AC, the euro sign.
    const auto unit =
        static_cast<char16_t>(info[kDeviceInfoNameOffset + 2 * i] | info[kDeviceInfoNameOffset + 2 * i + 1] << 8);
    if (unit == 0) break;
    name += unit;
  }
  return name;
}

TEST(SimDeviceFile, TheRecordHoldsSizeAddressClassAndTheNameAsUtf16) {
  SimDevice device;
  device.address = 0x0000A1B2C3D4;
  // a, e-acute (2 bytes), euro (3 bytes), G clef (4 bytes: a surrogate pair),
  // then what is not UTF-8, each byte of it U+FFFD: a stray continuation
  // byte, a surrogate (3 bytes), an overlong '/' (2 bytes).
  ASSERT_TRUE(ParseDeviceFile(
      "class=0x884000\nport=9\nname=a\xC3\xA9\xE2\x82\xAC\xF0\x9D\x84\x9E\x80\xED\xA0\x80\xC0\xAF\n", device));
  std::uint8_t info[kBthDeviceInfoBytes];
  // A non-zero fill, so a byte that WriteDeviceInfo fails to set shows up as 0xAA instead of
  // passing as zero.
  std::memset(info, 0xAA, sizeof info);
  WriteDeviceInfo(device, info);
  EXPECT_EQ(Read32(info + kDeviceInfoSizeOffset), kBthDeviceInfoBytes);
  // The address is checked as two 32-bit halves, low half first; this one fits in the low half, so
  // the high half must be 0.
  EXPECT_EQ(Read32(info + kDeviceInfoAddressOffset), 0xA1B2C3D4u);
  EXPECT_EQ(Read32(info + kDeviceInfoAddressOffset + 4), 0u);
  EXPECT_EQ(Read32(info + kDeviceInfoClassOffset), 0x884000u);
  // Eleven units: three single ones, the pair 0xD834 0xDD1E for the clef, then six replacements,
  // one for each of the 1 + 3 + 2 bad bytes.
  const std::u16string expected = {u'a',   0x00E9, 0x20AC, 0xD834, 0xDD1E, 0xFFFD,
                                   0xFFFD, 0xFFFD, 0xFFFD, 0xFFFD, 0xFFFD};
  EXPECT_EQ(NameOf(info), expected);
  // Everything else is zero: the flags and times, and the name's tail.
  for (std::size_t i = 20; i < kDeviceInfoNameOffset; ++i) EXPECT_EQ(info[i], 0) << i;
  // Starts 22 bytes into the name field, right behind the eleven units, so the terminating zero is
  // covered too.
  for (std::size_t i = kDeviceInfoNameOffset + 2 * expected.size(); i < kBthDeviceInfoBytes; ++i)
    EXPECT_EQ(info[i], 0) << i;
}

TEST(SimDeviceFile, ALongNameIsCutWithoutSplittingACharacter) {
  struct LongName {
    const char* label;
    std::string unit;  // UTF-8 of one character
    // Counts characters, not UTF-16 units; a character of four UTF-8 bytes takes two units.
    std::size_t keptCharacters;
  };
  const LongName cases[] = {
      {"ASCII", "x", kMaxNameUnits},
      {"surrogate pairs", "\xF0\x9D\x84\x9E", kMaxNameUnits / 2},  // 247 is odd: the last pair does not fit
  };
  for (const LongName& c : cases) {
    SCOPED_TRACE(c.label);
    SimDevice device;
    // 400 characters overrun the 247 units in both rows, so the name is accepted and cut, not
    // refused.
    ASSERT_TRUE(ParseDeviceFile("class=1\nport=1\nname=" + Repeated(c.unit, 400) + "\n", device));
    std::uint8_t info[kBthDeviceInfoBytes];
    WriteDeviceInfo(device, info);
    const std::u16string name = NameOf(info);
    // For the pairs, 247 / 2 keeps 123 characters, which is 246 units; the odd unit left over
    // stays unused.
    EXPECT_EQ(name.size(), c.keptCharacters * (c.unit.size() == 4 ? 2 : 1));
    EXPECT_NE(name.back(), 0xD834) << "a high surrogate without its pair";
  }
}

// A cheap stand-in for a fuzzer: mutations of a valid file never crash the
// parser (run it under the sanitizers) and never yield a device the contract
// does not allow.
TEST(SimDeviceFile, MutatedFilesNeverYieldAnOutOfRangeDevice) {
  const std::string seed = "class=0x882000\nport=40211\nname=ADC 4848 \xC3\xA9\n";
  // A fixed seed repeats the same mutations on every run, so a failure can be reproduced.
  std::mt19937 random(4848);
  int accepted = 0;
  for (int round = 0; round < 20000; ++round) {
    // Every round starts again from the valid text, so at most six edits separate it from a
    // well-formed file and some still parse.
    std::string text = seed;
    const int edits = 1 + static_cast<int>(random() % 6);
    for (int e = 0; e < edits; ++e) {
      // The position may equal the size, which lets an insertion append at the end; erasing and
      // overwriting need an existing byte and skip that position.
      const std::size_t at = random() % (text.size() + 1);
      switch (random() % 3) {
        case 0: text.insert(text.begin() + static_cast<std::ptrdiff_t>(at), static_cast<char>(random())); break;
        case 1:
          if (at < text.size()) text.erase(at, 1);
          break;
        default:
          if (at < text.size()) text[at] = static_cast<char>(random());
          break;
      }
    }
    SimDevice device;
    // A refusal is a proper answer to a damaged file; only accepted devices have to keep the
    // ranges below.
    if (!ParseDeviceFile(text, device)) continue;
    ++accepted;
    ASSERT_LE(device.classOfDevice, kLargestClassOfDevice) << text;
    ASSERT_NE(device.port, 0) << text;
    ASSERT_LE(device.nameUnits, kMaxNameUnits) << text;
  }
  // Without this, a parser that refused everything would pass, as the range checks would never
  // run.
  EXPECT_GT(accepted, 0) << "the mutations should leave some files well formed";
}

}  // namespace
}  // namespace vorn::platform::sim
