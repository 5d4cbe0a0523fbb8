// The system bus as the BlueZ backend uses it: one connection (the bus that
// DBUS_SYSTEM_BUS_ADDRESS names when it is set), method calls to bluetoothd
// (org.bluez) with their D-Bus error names, a bounded run of the connection
// while an asynchronous call is answered, and the objects bluetoothd manages:
// the first adapter and its devices.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/bluez/sd_bus_library.h"

namespace vorn::platform::bluez {

inline constexpr char kBluezService[] = "org.bluez";
inline constexpr char kAdapterInterface[] = "org.bluez.Adapter1";
inline constexpr char kDeviceInterface[] = "org.bluez.Device1";
inline constexpr char kSerialPortUuid[] = "00001101-0000-1000-8000-00805f9b34fb";

class Bus {
 public:
  // Connects; ok() is false when sd-bus cannot be loaded or the bus reached.
  Bus();
  ~Bus();
  Bus(const Bus&) = delete;
  Bus& operator=(const Bus&) = delete;

  bool ok() const { return bus_ != nullptr; }
  const SdBus& api() const { return *api_; }
  sd_bus* get() const { return bus_; }

  // Dispatches what arrives (replies, calls to this connection's objects)
  // until `done` holds or `timeoutMs` ran out: false on the time-out or when
  // the connection broke.
  bool RunUntil(const bool& done, std::uint32_t timeoutMs);

  // The unique name that owns org.bluez now, "" when none does.
  std::string BluezOwner();

 private:
  const SdBus* api_;
  sd_bus* bus_ = nullptr;
};

// The outcome of a method call: "" on success, else the D-Bus error name.
using CallError = std::string;

// Takes the error's name and frees it.
CallError TakeError(const SdBus& api, sd_bus_error& error, int result);

// A call of org.bluez without arguments and with no reply kept.
CallError CallBluez(Bus& bus, const char* path, const char* interface, const char* member);

// An asynchronous call of org.bluez: the connection goes on dispatching
// (the agent's and the profile's calls come in meanwhile) until it is
// answered.
struct PendingCall {
  const SdBus* api = nullptr;
  sd_bus_slot* slot = nullptr;
  bool done = false;
  CallError error;
};

// Sends `member` with one string argument, or none when `argument` is null:
// false when it could not be sent.
bool StartCall(Bus& bus, PendingCall& call, const char* path, const char* interface, const char* member,
               const char* argument = nullptr);

// Runs the connection until the call is answered (true) or `timeoutMs` ran
// out; an unanswered call is cancelled.
bool AwaitCall(Bus& bus, PendingCall& call, std::uint32_t timeoutMs);

struct BluezDevice {
  std::string path;
  std::uint64_t address = 0;
  std::uint32_t classOfDevice = 0;  // 0 when bluetoothd reports none
  std::string name;                 // Name, else Alias; UTF-8
};

struct BluezObjects {
  std::string adapter;               // the first adapter's path, "" when none
  std::vector<BluezDevice> devices;  // of that adapter, in ascending address order
};

// GetManagedObjects of bluetoothd: false when the call failed.
bool ReadObjects(Bus& bus, BluezObjects& objects);

// The device of `address` among `objects`, or null.
const BluezDevice* FindDevice(const BluezObjects& objects, std::uint64_t address);

// "00:11:22:33:44:55" as 0x001122334455; false for any other text.
bool ParseAddress(const char* text, std::uint64_t& address);

}  // namespace vorn::platform::bluez
