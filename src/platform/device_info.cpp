/*
 * Decodes a UTF-8 device name to UTF-16 and serialises a found device into a fixed-layout byte
 * record. SetDeviceName takes one code point at a time and leaves the units and their count in the
 * FoundDevice, from which WriteDeviceInfo later copies exactly that many.
 */
#include "platform/device_info.h"

#include <cstring>

#include "platform/bluetooth.h"

namespace vorn::platform {
namespace {

constexpr char16_t kReplacementCharacter = 0xFFFD;

// The code point of the UTF-8 sequence at the front of `text`, which it
// consumes; an invalid sequence (overlong, surrogate, beyond U+10FFFF,
// truncated) consumes one byte and reads as U+FFFD.
char32_t TakeCodePoint(std::string_view& text) {
  // Needs non-empty text; the caller's loop ensures it.
  const auto lead = static_cast<unsigned char>(text[0]);
  const std::size_t length = lead < 0x80           ? 1
                             : (lead >> 5) == 0x6  ? 2
                             : (lead >> 4) == 0xE  ? 3
                             : (lead >> 3) == 0x1E ? 4
                                                   : 0;
  // Length 0 is a stray continuation byte or a lead from 0xF8 up; the size test keeps text[i]
  // below in range.
  if (length == 0 || length > text.size()) {
    text.remove_prefix(1);
    return kReplacementCharacter;
  }
  char32_t code = length == 1 ? lead : lead & (0x7F >> length);
  for (std::size_t i = 1; i < length; ++i) {
    const auto next = static_cast<unsigned char>(text[i]);
    if ((next & 0xC0) != 0x80) {
      // Drops only the lead, so the byte that broke the sequence is decoded afresh: C3 41 gives
      // U+FFFD, then 'A'.
      text.remove_prefix(1);
      return kReplacementCharacter;
    }
    code = (code << 6) | (next & 0x3F);
  }
  // Indexed by length, this rejects overlong forms: C0 80 decodes to 0, below 0x80.
  constexpr char32_t kSmallest[] = {0, 0, 0x80, 0x800, 0x10000};
  const bool valid = code >= kSmallest[length] && code <= 0x10FFFF && (code < 0xD800 || code > 0xDFFF);
  text.remove_prefix(valid ? length : 1);
  return valid ? code : kReplacementCharacter;
}

// `count` is at most 8, as a shift by 64 would be undefined.
void WriteLittleEndian(std::uint8_t* bytes, std::uint64_t value, int count) {
  for (int i = 0; i < count; ++i) bytes[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

}  // namespace

void SetDeviceName(std::string_view text, FoundDevice& device) {
  std::size_t units = 0;
  while (!text.empty()) {
    const char32_t code = TakeCodePoint(text);
    const std::size_t needed = code > 0xFFFF ? 2 : 1;
    if (units + needed > kMaxNameUnits) break;
    if (needed == 2) {
      // U+1F600 leaves 0xF600, giving D83D and DE00.
      device.name[units++] = static_cast<char16_t>(0xD800 + ((code - 0x10000) >> 10));
      device.name[units++] = static_cast<char16_t>(0xDC00 + ((code - 0x10000) & 0x3FF));
    } else {
      device.name[units++] = static_cast<char16_t>(code);
    }
  }
  // Units past this count keep their earlier contents.
  device.nameUnits = static_cast<std::uint16_t>(units);
}

void WriteDeviceInfo(const FoundDevice& device, std::uint8_t* info) {
  // Also supplies the name's NUL, which the loop below doesn't write.
  std::memset(info, 0, kBthDeviceInfoBytes);
  WriteLittleEndian(info + kDeviceInfoSizeOffset, kBthDeviceInfoBytes, 4);
  WriteLittleEndian(info + kDeviceInfoAddressOffset, device.address, 8);
  WriteLittleEndian(info + kDeviceInfoClassOffset, device.classOfDevice, 4);
  static_assert(kMaxNameUnits < kDeviceInfoNameChars);  // room for the NUL
  for (std::size_t i = 0; i < device.nameUnits; ++i) {
    WriteLittleEndian(info + kDeviceInfoNameOffset + 2 * i, device.name[i], 2);
  }
}

}  // namespace vorn::platform
