#include "platform/sim/device_file.h"

#include <cstring>

namespace vorn::platform::sim {
namespace {

constexpr std::string_view kDeviceFileSuffix = ".device";

int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

std::string_view Trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// An unsigned number of `base` 10 or 16, at most `largest`; digits only, no
// sign. Stops as soon as the value is too large, so no length overflows.
bool ParseBounded(std::string_view digits, int base, std::uint32_t largest, std::uint32_t& value) {
  if (digits.empty()) return false;
  std::uint64_t result = 0;
  for (const char c : digits) {
    const int digit = HexDigitValue(c);
    // HexDigitValue knows hex digits only, so the second test is what refuses 'A' in a decimal
    // number.
    if (digit < 0 || digit >= base) return false;
    result = result * static_cast<std::uint64_t>(base) + static_cast<std::uint64_t>(digit);
    // Checked after each digit: `result` is at most `largest`, a 32-bit value, before the next
    // multiplication, so 64 bits cannot overflow.
    if (result > largest) return false;
  }
  value = static_cast<std::uint32_t>(result);
  return true;
}

bool ParseClass(std::string_view text, std::uint32_t& value) {
  // A bare "0x" is too short for this branch and fails as decimal at the 'x'.
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    return ParseBounded(text.substr(2), 16, kLargestClassOfDevice, value);
  }
  return ParseBounded(text, 10, kLargestClassOfDevice, value);
}

bool ParsePort(std::string_view text, std::uint16_t& port) {
  std::uint32_t value = 0;
  if (!ParseBounded(text, 10, 0xFFFF, value) || value == 0) return false;
  port = static_cast<std::uint16_t>(value);
  return true;
}

struct SeenKeys {
  bool classOfDevice = false;
  bool port = false;
  bool name = false;
};

// One `key=value` line; false when it makes the file malformed.
bool TakeLine(std::string_view line, SimDevice& device, SeenKeys& seen) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  const std::size_t equals = line.find('=');
  if (equals == std::string_view::npos) return true;
  const std::string_view key = Trimmed(line.substr(0, equals));
  const std::string_view value = Trimmed(line.substr(equals + 1));
  bool* once = key == "class" ? &seen.classOfDevice : key == "port" ? &seen.port : key == "name" ? &seen.name : nullptr;
  if (once == nullptr) return true;  // a key of a later version
  // The flag is set before the value is parsed, and a second line with the same key fails even if
  // both values agree.
  if (*once) return false;
  *once = true;
  if (key == "class") return ParseClass(value, device.classOfDevice);
  if (key == "port") return ParsePort(value, device.port);
  SetDeviceName(value, device);
  return true;
}

}  // namespace

bool ParseDeviceFileName(std::string_view fileName, std::uint64_t& address) {
  if (fileName.size() != kAddressDigits + kDeviceFileSuffix.size() ||
      fileName.substr(kAddressDigits) != kDeviceFileSuffix) {
    return false;
  }
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < kAddressDigits; ++i) {
    const char c = fileName[i];
    // HexDigitValue would also take lower case; testing here leaves each address exactly one file
    // name, the one MakeDeviceFileName builds.
    if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) return false;
    value = (value << 4) | static_cast<std::uint64_t>(HexDigitValue(c));
  }
  if (value == 0) return false;
  address = value;
  return true;
}

bool MakeDeviceFileName(std::uint64_t address, DeviceFileName& name) {
  if (address == 0 || address > kLargestAddress) return false;
  constexpr char kDigits[] = "0123456789ABCDEF";
  for (std::size_t i = 0; i < kAddressDigits; ++i) {
    // The first digit comes from a shift by 44 bits, the last from a shift by 0, which puts the
    // most significant digit first.
    name.text[i] = kDigits[(address >> (4 * (kAddressDigits - 1 - i))) & 0xF];
  }
  std::memcpy(name.text + kAddressDigits, kDeviceFileSuffix.data(), kDeviceFileSuffix.size());
  name.text[kAddressDigits + kDeviceFileSuffix.size()] = '\0';
  return true;
}

bool ParseDeviceFile(std::string_view text, SimDevice& device) {
  if (text.size() > kMaxDeviceFileBytes || text.find('\0') != std::string_view::npos) return false;
  // Parsed into a separate object, so a malformed file leaves the caller's device as it was.
  SimDevice parsed;
  parsed.address = device.address;
  SeenKeys seen;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    const std::string_view line = text.substr(0, end);
    if (!TakeLine(line, parsed, seen)) return false;
    // A last line without a newline is still taken; it then consumes all that remains.
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
  }
  if (!seen.classOfDevice || !seen.port) return false;
  device = parsed;
  return true;
}

bool ParseRadioFile(std::string_view text, std::uint32_t& connectionLimit) {
  constexpr std::uint32_t kLargestLimit = 1000000;
  // Set before the first check, so a caller that gets false still holds "no limit" and not an old
  // value.
  connectionLimit = kNoConnectionLimit;
  if (text.size() > kMaxDeviceFileBytes || text.find('\0') != std::string_view::npos) return false;
  bool seen = false;
  std::uint32_t limit = kNoConnectionLimit;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const std::size_t equals = line.find('=');
    if (equals == std::string_view::npos || Trimmed(line.substr(0, equals)) != "connections") continue;
    // A repeated key, a malformed number, 0 and anything above 1000000 all refuse the file. The
    // parsed number stays in `limit` until every line has passed.
    if (seen || !ParseBounded(Trimmed(line.substr(equals + 1)), 10, kLargestLimit, limit) || limit == 0) return false;
    seen = true;
  }
  // A file without a "connections" line succeeds and leaves the connections unlimited.
  connectionLimit = limit;
  return true;
}

}  // namespace vorn::platform::sim
