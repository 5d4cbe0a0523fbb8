/*
 * Lists the simulated devices found in the directory that VORN_BTH_SIM names. A file counts when
 * its name is an address, its contents parse and its class matches the family. The matches are
 * sorted by address and cut to the slot limit, and a device's number is its index in that list.
 * SlotAddress rereads the directory on each call, so its answer follows the files present at that
 * moment.
 */
#include "radio_listing.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace vornctl {

namespace {

namespace fs = std::filesystem;

constexpr std::size_t kSlots = 10;
constexpr std::size_t kAddressDigits = 12;

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Accepts digits only, with no sign, blank or prefix. The limit is checked after each digit, so
// value cannot overflow with the limits used here: "65536" against 0xFFFF passes 6553 and is
// refused at the last digit.
std::optional<std::uint64_t> Bounded(const std::string& digits, int base, std::uint64_t largest) {
  if (digits.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : digits) {
    const int digit = HexValue(c);
    if (digit < 0 || digit >= base) return std::nullopt;
    value = value * static_cast<std::uint64_t>(base) + static_cast<std::uint64_t>(digit);
    if (value > largest) return std::nullopt;
  }
  return value;
}

std::string Trimmed(const std::string& text) {
  const std::size_t first = text.find_first_not_of(" \t");
  if (first == std::string::npos) return "";
  return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

// "00A0B0C0D0E1.device" with upper-case digits.
std::optional<std::uint64_t> AddressOfFile(const std::string& name) {
  // The 7 is the length of ".device". Checking the size first keeps both substr calls in range.
  if (name.size() != kAddressDigits + 7 || name.substr(kAddressDigits) != ".device") return std::nullopt;
  const std::string digits = name.substr(0, kAddressDigits);
  // Needed because Bounded also accepts lower-case digits.
  if (std::any_of(digits.begin(), digits.end(), [](char c) { return c >= 'a' && c <= 'f'; })) return std::nullopt;
  return Bounded(digits, 16, 0xFFFFFFFFFFFFull);
}

// A device file as the library reads it: class= and port= once each and
// valid, name= at most once; other keys are ignored.
std::optional<RadioDevice> ReadDeviceFile(const fs::path& path, std::uint64_t address) {
  std::ifstream file(path);
  if (!file) return std::nullopt;
  RadioDevice device;
  device.address = address;
  bool haveClass = false, havePort = false, haveName = false;
  for (std::string line; std::getline(file, line);) {
    // Lets files with CRLF line ends read the same.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const std::size_t equals = line.find('=');
    if (equals == std::string::npos) continue;
    const std::string key = Trimmed(line.substr(0, equals));
    const std::string value = Trimmed(line.substr(equals + 1));
    if (key == "class") {
      // A repeated key rejects the whole file, even when both values agree.
      if (haveClass) return std::nullopt;
      haveClass = true;
      // Class may be hexadecimal or decimal: "0x882000" and "8921088" give the same value. A bare
      // "0x" is read as decimal and fails on the x.
      const bool hex = value.size() > 2 && value[0] == '0' && (value[1] == 'x' || value[1] == 'X');
      const auto cls = Bounded(hex ? value.substr(2) : value, hex ? 16 : 10, 0xFFFFFF);
      if (!cls) return std::nullopt;
      device.classOfDevice = static_cast<std::uint32_t>(*cls);
    } else if (key == "port") {
      if (havePort) return std::nullopt;
      havePort = true;
      const auto port = Bounded(value, 10, 0xFFFF);
      // The port is only validated, from 1 to 65535; it is not kept in the result.
      if (!port || *port == 0) return std::nullopt;
    } else if (key == "name") {
      if (haveName) return std::nullopt;
      haveName = true;
      device.name = value;
    }
  }
  if (!haveClass || !havePort) return std::nullopt;
  return device;
}

}  // namespace

std::uint32_t FamilyClass(const FamilyApi& api) { return api.family == Family::Adc4848 ? 0x882000u : 0x884000u; }

std::optional<std::vector<RadioDevice>> ListFamilyDevices(const FamilyApi& api) {
  const char* radio = std::getenv("VORN_BTH_SIM");
  // No value means there is no directory to list; an empty vector means it was read and held no
  // matching device.
  if (radio == nullptr || *radio == '\0') return std::nullopt;
  std::error_code error;
  std::vector<RadioDevice> devices;
  for (const fs::directory_entry& entry : fs::directory_iterator(radio, error)) {
    const auto address = AddressOfFile(entry.path().filename().string());
    if (!address) continue;
    const auto device = ReadDeviceFile(entry.path(), *address);
    if (device && device->classOfDevice == FamilyClass(api)) devices.push_back(*device);
  }
  // Set when the directory cannot be opened; the loop then has nothing to visit.
  if (error) return std::nullopt;
  // Directory order is unspecified, so sorting is what ties a number to a device. Cutting
  // afterwards keeps the ten lowest addresses.
  std::sort(devices.begin(), devices.end(),
            [](const RadioDevice& a, const RadioDevice& b) { return a.address < b.address; });
  if (devices.size() > kSlots) devices.resize(kSlots);
  return devices;
}

std::string SlotAddress(const FamilyApi& api, int number) {
  const auto devices = ListFamilyDevices(api);
  // The negative test comes before the cast, which would turn -1 into a huge index.
  if (!devices || number < 0 || static_cast<std::size_t>(number) >= devices->size()) return "";
  return FormatAddress((*devices)[static_cast<std::size_t>(number)].address);
}

std::string FormatAddress(std::uint64_t address) {
  char text[24];
  std::snprintf(text, sizeof text, "%02X:%02X:%02X:%02X:%02X:%02X", static_cast<unsigned>((address >> 40) & 0xFF),
                static_cast<unsigned>((address >> 32) & 0xFF), static_cast<unsigned>((address >> 24) & 0xFF),
                static_cast<unsigned>((address >> 16) & 0xFF), static_cast<unsigned>((address >> 8) & 0xFF),
                static_cast<unsigned>(address & 0xFF));
  return text;
}

std::string FormatAddress(const std::string& digits) {
  const auto value = Bounded(digits, 16, 0xFFFFFFFFFFFFull);
  // The length test is needed because Bounded also accepts shorter text such as "A0". Anything but
  // twelve hex digits is returned unchanged.
  return value && digits.size() == kAddressDigits ? FormatAddress(*value) : digits;
}

}  // namespace vornctl
