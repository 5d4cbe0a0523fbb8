/*
 * Runs a device search, keeps the devices whose class matches the family's and spreads them over
 * the slots. OpenRadio supplies the radio that DiscoverDevices searches; each match lands in the
 * table's found entries first, and these are copied to the slots once the search is closed.
 * Pairing and unpairing then work from the device record kept in a slot, so they need a discovery
 * or selection to have filled it.
 */
#include "link/discovery.h"

#include <atomic>
#include <cstring>

#include "link/passkey.h"
#include "link/slot_assignment.h"
#include "platform/bluetooth.h"

namespace vorn {

namespace {

constexpr std::uint16_t kAddressFamilyBluetooth = 32;
// The Serial Port profile (0x1101 on the Bluetooth base UUID) in the GUID
// byte layout of the socket address.
constexpr std::uint8_t kSerialPortServiceClass[16] = {0x01, 0x11, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10,
                                                      0x80, 0x00, 0x00, 0x80, 0x5F, 0x9B, 0x34, 0xFB};
constexpr std::uint32_t kAnyPort = 0xFFFFFFFF;
// Differs from the 0 that clearing stores, so a found entry's channel is distinguishable from an
// empty one's.
constexpr std::int32_t kAnyChannel = -1;

// Starts at the highest byte, so the result doesn't depend on the host's byte order or alignment:
// bytes 34 12 give 0x12, then 0x1234. A count above 8 would shift the top bytes out.
std::uint64_t ReadLittleEndian(const std::uint8_t* bytes, int count) {
  std::uint64_t value = 0;
  for (int i = count - 1; i >= 0; --i) value = (value << 8) | bytes[i];
  return value;
}

void WriteLittleEndian(std::uint8_t* bytes, std::uint64_t value, int count) {
  for (int i = 0; i < count; ++i) bytes[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

std::uint64_t DeviceAddressOf(const DeviceInfoBytes& info) {
  return ReadLittleEndian(info.bytes + platform::kDeviceInfoAddressOffset, 8);
}

std::uint32_t ClassOfDeviceOf(const DeviceInfoBytes& info) {
  return static_cast<std::uint32_t>(ReadLittleEndian(info.bytes + platform::kDeviceInfoClassOffset, 4));
}

// The platform reads the size field of every record it is given.
std::uint8_t* PreparedForPlatform(DeviceInfoBytes& info) {
  // Clearing the tables zeroes this field too, so it is set again before each call; 560 is stored
  // as 30 02 00 00.
  WriteLittleEndian(info.bytes + platform::kDeviceInfoSizeOffset, platform::kBthDeviceInfoBytes, 4);
  return info.bytes;
}

void ClearDiscoveryTables(DeviceTable& table) {
  std::memset(table.FoundDeviceInfo, 0, sizeof table.FoundDeviceInfo);
  std::memset(table.FoundAddress, 0, sizeof table.FoundAddress);
  for (std::int32_t& channel : table.FoundChannel) Store(channel, 0);
  ClearSlotAssignments(table);
}

// Keeps the device just returned into found entry k when its class is the
// family's; a device of another class is overwritten by the next one.
bool StoreIfFamilyDevice(DeviceTable& table, const Family& family, int k) {
  if (ClassOfDeviceOf(table.FoundDeviceInfo[k]) != family.classOfDevice) return false;
  table.FoundAddress[k] = MakeSocketAddress(DeviceAddressOf(table.FoundDeviceInfo[k]));
  Store(table.FoundChannel[k], kAnyChannel);
  return true;
}

// Entries are filled without gaps, so the first zero device address ends the count.
int LeadingFoundDevices(const DeviceTable& table) {
  int count = 0;
  while (count < kSlotCount && ReadLittleEndian(table.FoundAddress[count].bytes + 2, 8) != 0) ++count;
  return count;
}

// Copies unfilled entries as well; their zero address is what makes SlotHoldsDevice answer false
// for the slots past the last match.
void AssignFoundToSlots(DeviceTable& table) {
  for (int i = 0; i < kSlotCount; ++i) {
    table.slots[i].Address = table.FoundAddress[i];
    Store(table.slots[i].Channel, Load(table.FoundChannel[i]));
    table.slots[i].DeviceInfo = table.FoundDeviceInfo[i];
  }
}

bool StartSocketLibraryOnce() {
  static std::atomic<bool> started{false};
  if (started.load()) return true;
  if (platform::StartSockets() != 0) return false;
  // Set only after success, so a failed start leaves the flag false and the next call tries again.
  started.store(true);
  return true;
}

}  // namespace

SocketAddressBytes MakeSocketAddress(std::uint64_t deviceAddress) {
  // Layout: family at bytes 0..1 (20 00), device address at 2..9, service class at 10..25, port at
  // 26..29.
  SocketAddressBytes address{};
  WriteLittleEndian(address.bytes, kAddressFamilyBluetooth, 2);
  WriteLittleEndian(address.bytes + 2, deviceAddress, 8);
  std::memcpy(address.bytes + 10, kSerialPortServiceClass, sizeof kSerialPortServiceClass);
  WriteLittleEndian(address.bytes + 26, kAnyPort, 4);
  return address;
}

std::uint32_t OpenRadio(platform::Radio*& radio) {
  radio = nullptr;
  if (!StartSocketLibraryOnce()) return ResultNoSockets;
  radio = platform::FindFirstRadio();
  return radio != nullptr ? ResultOk : ResultNoRadio;
}

std::uint32_t DiscoverDevices(DeviceTable& table, const Family& family, platform::Radio* radio, std::int32_t number) {
  ClearDiscoveryTables(table);
  Store(table.AliasNumber, number);
  Store(table.slots[0].SocketRef, 0);
  int k = 0;
  platform::DeviceSearch* search = platform::FindFirstDevice(radio, PreparedForPlatform(table.FoundDeviceInfo[0]));
  if (search == nullptr) return ResultSearchFailed;
  if (StoreIfFamilyDevice(table, family, k)) ++k;
  // The bound is tested first, so entry kSlotCount is never touched. For a match, a stranger and a
  // match, k goes 1, 1, 2: the third device overwrites the stranger in entry 1.
  while (k < kSlotCount && platform::FindNextDevice(search, PreparedForPlatform(table.FoundDeviceInfo[k]))) {
    if (StoreIfFamilyDevice(table, family, k)) ++k;
  }
  // Closed before the count is examined, so the no-device return releases the search too.
  platform::CloseDeviceSearch(search);
  if (LeadingFoundDevices(table) == 0) return ResultNoDevice;
  AssignFoundToSlots(table);
  return ResultOk;
}

void AuthenticateSlot(const DeviceTable& table, int slot) {
  // The platform may update the record it is given; that copy is discarded.
  DeviceInfoBytes record = table.slots[slot].DeviceInfo;
  platform::AuthenticateDevice(PreparedForPlatform(record), PairingPasskey());
}

// Takes the address from the device record, so call it before the slot's assignment is cleared.
void RemoveSlotPairing(const DeviceTable& table, int slot) {
  platform::RemoveDevice(DeviceAddressOf(table.slots[slot].DeviceInfo));
}

}  // namespace vorn
