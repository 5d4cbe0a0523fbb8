// bluetooth.h through BlueZ:
//
// - The radio is the first org.bluez.Adapter1 that bluetoothd manages; no
//   sd-bus, no system bus, no bluetoothd or no adapter is no radio.
// - A search lets the adapter discover for the inquiry's duration, then
//   reports the adapter's org.bluez.Device1 objects, known and found, in
//   ascending address order, with their address, class and name.
// - Authenticate pairs the device through the pairing agent (a device gone
//   from bluetoothd since the last search is looked for by a short discovery
//   first). A refused pairing is remembered for the address in this process,
//   and a connect to it then fails with 10013 as a refused connection does;
//   remove forgets it and removes the device from bluetoothd.
// - Connect asks bluetoothd for an RFCOMM link to the device's serial-port
//   service (serial_profile.h): the socket it hands over is the link. The
//   address's service class and port are not looked at: bluetoothd finds
//   the channel.
// - Handles, reads, writes, counts and shutdown are those of every backend
//   whose link is an OS stream socket (stream_sockets.h).
//
// Nothing is logged; the passkey goes to the agent's reply only.

#include <atomic>
#include <memory>
#include <mutex>
#include <new>
#include <set>

#include "platform/bluetooth_backend.h"
#include "platform/bluez/bluez_backend.h"
#include "platform/bluez/bluez_bus.h"
#include "platform/bluez/pairing_agent.h"
#include "platform/bluez/serial_profile.h"
#include "platform/device_info.h"
#include "platform/os_streams.h"
#include "platform/stream_sockets.h"

namespace vorn::platform {
namespace bluez {
namespace {

constexpr std::uint16_t kAddressFamilyBluetooth = 32;
constexpr std::uint64_t kAddressMask = 0xFFFFFFFFFFFFull;
constexpr std::uint32_t kLookPauseMs = 250;

std::atomic<std::uint32_t> g_inquiryMs{kInquiryMs};

std::uint64_t ReadLittleEndian(const std::uint8_t* bytes, int count) {
  std::uint64_t value = 0;
  for (int i = count - 1; i >= 0; --i) value = (value << 8) | bytes[i];
  return value;
}

// ---- refused pairings ------------------------------------------------------------

class RefusedPairings {
 public:
  void Set(std::uint64_t address, bool refused) {
    std::lock_guard hold(lock_);
    try {
      if (refused) {
        addresses_.insert(address);
      } else {
        addresses_.erase(address);
      }
    } catch (...) {
      // Out of memory: the connect then finds the refusal itself.
    }
  }
  bool Refused(std::uint64_t address) {
    std::lock_guard hold(lock_);
    return addresses_.count(address) != 0;
  }

 private:
  std::mutex lock_;
  std::set<std::uint64_t> addresses_;
};

// Never destroyed: the library's link sockets may still call in at unload.
RefusedPairings& Refusals() {
  static RefusedPairings& refusals = *new RefusedPairings;
  return refusals;
}

// ---- discovery --------------------------------------------------------------------

struct BluezRadio {
  std::string adapter;
};

struct BluezSearch {
  std::vector<BluezDevice> devices;
  std::size_t next = 0;
};

BluezRadio* AsBluezRadio(Radio* radio) { return reinterpret_cast<BluezRadio*>(radio); }
BluezSearch* AsBluezSearch(DeviceSearch* search) { return reinterpret_cast<BluezSearch*>(search); }

// Starts the adapter's discovery of BR/EDR devices (those that have a class
// of device); one already running (another program's) will do.
bool StartDiscovery(Bus& bus, const std::string& adapter) {
  sd_bus_error error{};
  const int filtered =
      bus.api().call_method(bus.get(), kBluezService, adapter.c_str(), kAdapterInterface, "SetDiscoveryFilter", &error,
                            nullptr, "a{sv}", 1, "Transport", "s", "bredr");
  TakeError(bus.api(), error, filtered);  // an older bluetoothd without filters discovers everything
  const CallError started = CallBluez(bus, adapter.c_str(), kAdapterInterface, "StartDiscovery");
  return started.empty() || started == "org.bluez.Error.InProgress";
}

void StopDiscovery(Bus& bus, const std::string& adapter) {
  CallBluez(bus, adapter.c_str(), kAdapterInterface, "StopDiscovery");
}

// Lets the connection idle (bluetoothd's answers are all in) for `ms`.
void Idle(Bus& bus, std::uint32_t ms) {
  const bool never = false;
  bus.RunUntil(never, ms);
}

bool Inquire(Bus& bus, const std::string& adapter, BluezObjects& objects) {
  if (!StartDiscovery(bus, adapter)) return false;
  Idle(bus, g_inquiryMs.load());
  StopDiscovery(bus, adapter);
  return ReadObjects(bus, objects) && objects.adapter == adapter;
}

// The device of `address`, when needed found again by a discovery of at
// most the inquiry's duration (bluetoothd forgets a removed device).
bool LookUpDevice(Bus& bus, std::uint64_t address, BluezDevice& device) {
  BluezObjects objects;
  if (!ReadObjects(bus, objects) || objects.adapter.empty()) return false;
  const BluezDevice* known = FindDevice(objects, address);
  if (known == nullptr && StartDiscovery(bus, objects.adapter)) {
    const std::string adapter = objects.adapter;
    for (std::uint32_t waited = 0; known == nullptr && waited < g_inquiryMs.load(); waited += kLookPauseMs) {
      Idle(bus, kLookPauseMs);
      if (!ReadObjects(bus, objects)) break;
      known = FindDevice(objects, address);
    }
    StopDiscovery(bus, adapter);
  }
  if (known == nullptr) return false;
  device = *known;
  return true;
}

void WriteInfo(const BluezDevice& device, std::uint8_t* info) {
  FoundDevice record;
  record.address = device.address & kAddressMask;
  record.classOfDevice = device.classOfDevice;
  SetDeviceName(device.name, record);
  WriteDeviceInfo(record, info);
}

bool ReportNext(BluezSearch& search, std::uint8_t* info) {
  if (search.next >= search.devices.size()) return false;
  WriteInfo(search.devices[search.next++], info);
  return true;
}

// ---- connecting -------------------------------------------------------------------

// The link's stream is the RFCOMM socket bluetoothd hands over: there is
// nothing more to dial.
class BluezDialer final : public streams::Dialer {
 public:
  explicit BluezDialer(const std::string& devicePath) : devicePath_(devicePath) {}
  int Open(streams::OsStream& stream) override {
    int socket = -1;
    const int error = ConnectSerialPort(devicePath_, socket);
    if (error == 0) stream = socket;
    return error;
  }
  int Dial(streams::OsStream) override { return 0; }

 private:
  const std::string& devicePath_;
};

int Connect(Socket handle, const std::uint8_t* address) {
  if (!streams::IsSocket(handle)) return kErrorNotSocket;
  if (address == nullptr) return kErrorFault;
  if (ReadLittleEndian(address, 2) != kAddressFamilyBluetooth) return kErrorAddressFamily;
  const std::uint64_t deviceAddress = ReadLittleEndian(address + 2, 8);
  if (Refusals().Refused(deviceAddress)) return kErrorAccess;
  std::string devicePath;
  try {
    Bus bus;
    if (!bus.ok()) return kErrorNetworkDown;
    BluezObjects objects;
    if (!ReadObjects(bus, objects)) return kErrorNetworkDown;
    const BluezDevice* device = FindDevice(objects, deviceAddress);
    if (device == nullptr) return kErrorTimedOut;  // not in range
    devicePath = device->path;
    BluezDialer dialer(devicePath);
    return streams::Connect(handle, dialer);
  } catch (...) {
    return kErrorNoBuffers;
  }
}

// ---- the operations of bluetooth.h ------------------------------------------------

Socket OpenSocket() {
  // Without sd-bus there are no Bluetooth sockets on this system.
  if (LoadSdBus() == nullptr) return streams::Fail(kErrorAddressFamily);
  return streams::OpenSocket();
}

int ConnectSocket(Socket handle, const std::uint8_t* address) { return streams::Report(Connect(handle, address)); }

Radio* FindRadio() {
  try {
    Bus bus;
    BluezObjects objects;
    if (!bus.ok() || !ReadObjects(bus, objects) || objects.adapter.empty()) return nullptr;
    return reinterpret_cast<Radio*>(new BluezRadio{objects.adapter});
  } catch (...) {
    return nullptr;
  }
}

void CloseRadio(Radio* radio) { delete AsBluezRadio(radio); }

DeviceSearch* FindFirst(Radio* radio, std::uint8_t* info) {
  if (radio == nullptr || info == nullptr) return nullptr;
  try {
    Bus bus;
    auto search = std::make_unique<BluezSearch>();
    BluezObjects objects;
    if (!bus.ok() || !Inquire(bus, AsBluezRadio(radio)->adapter, objects)) return nullptr;
    search->devices = std::move(objects.devices);
    if (!ReportNext(*search, info)) return nullptr;
    return reinterpret_cast<DeviceSearch*>(search.release());
  } catch (...) {
    return nullptr;
  }
}

bool FindNext(DeviceSearch* search, std::uint8_t* info) {
  return search != nullptr && info != nullptr && ReportNext(*AsBluezSearch(search), info);
}

void CloseSearch(DeviceSearch* search) { delete AsBluezSearch(search); }

void Authenticate(const std::uint8_t* info, const wchar_t* passkey) {
  if (info == nullptr || passkey == nullptr) return;
  const std::uint64_t address = ReadLittleEndian(info + kDeviceInfoAddressOffset, 8);
  try {
    Bus bus;
    BluezDevice device;
    if (!bus.ok() || !LookUpDevice(bus, address, device)) return;
    Refusals().Set(address, PairDevice(bus, device.path, passkey) == PairingOutcome::Refused);
  } catch (...) {
    // Out of memory: the outcome is not reported anyway.
  }
}

void Remove(std::uint64_t address) {
  Refusals().Set(address, false);
  try {
    Bus bus;
    BluezObjects objects;
    if (!bus.ok() || !ReadObjects(bus, objects)) return;
    const BluezDevice* device = FindDevice(objects, address);
    if (device == nullptr) return;
    sd_bus_error error{};
    const int result = bus.api().call_method(bus.get(), kBluezService, objects.adapter.c_str(), kAdapterInterface,
                                             "RemoveDevice", &error, nullptr, "o", device->path.c_str());
    TakeError(bus.api(), error, result);
  } catch (...) {
  }
}

}  // namespace

void SetInquiryDurationForTests(std::uint32_t milliseconds) { g_inquiryMs.store(milliseconds); }

}  // namespace bluez

const BluetoothBackend& NativeBluetooth() {
  static const BluetoothBackend backend = {
      .startSockets = streams::StartStreams,
      .stopSockets = streams::StopStreams,
      .openLinkSocket = bluez::OpenSocket,
      .connectLink = bluez::ConnectSocket,
      .sendBytes = streams::Send,
      .receiveBytes = streams::Receive,
      .bytesWaiting = streams::BytesWaiting,
      .receiveIfWaiting = streams::ReceiveIfWaiting,
      .waitReadable = streams::WaitReadable,
      .shutdownSocket = streams::Shutdown,
      .closeSocket = streams::Close,
      .lastSocketError = streams::LastError,
      .findFirstRadio = bluez::FindRadio,
      .closeRadio = bluez::CloseRadio,
      .findFirstDevice = bluez::FindFirst,
      .findNextDevice = bluez::FindNext,
      .closeDeviceSearch = bluez::CloseSearch,
      .authenticateDevice = bluez::Authenticate,
      .removeDevice = bluez::Remove,
  };
  return backend;
}

}  // namespace vorn::platform
