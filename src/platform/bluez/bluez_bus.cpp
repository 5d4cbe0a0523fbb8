/*
 * Runs the system bus connection and turns bluetoothd's GetManagedObjects reply into one adapter
 * with its devices. Blocking calls go through call_method; a call that must let others in is sent
 * by StartCall and finished by AwaitCall, where RunUntil dispatches messages until OnReply sets
 * the flag it watches. The reading functions share one cursor in the reply and descend it level by
 * level, so each consumes its own part before the caller goes on.
 */
#include "platform/bluez/bluez_bus.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <map>

namespace vorn::platform::bluez {
namespace {

using Clock = std::chrono::steady_clock;

constexpr char kManagerInterface[] = "org.freedesktop.DBus.ObjectManager";

int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// A property value of the signature `wanted`, read from the variant at the
// message's position; any other value is skipped.
bool ReadVariant(const SdBus& api, sd_bus_message* message, const char* wanted, void* value) {
  char type = 0;
  const char* contents = nullptr;
  if (api.message_peek_type(message, &type, &contents) <= 0 || type != 'v') return false;
  // A value of another type is stepped over because sd-bus will not leave a container that still
  // has unread content, and the caller goes on to close the entry.
  if (contents == nullptr || std::strcmp(contents, wanted) != 0) {
    api.message_skip(message, "v");
    return false;
  }
  return api.message_enter_container(message, 'v', wanted) > 0 && api.message_read(message, wanted, value) > 0 &&
         api.message_exit_container(message) >= 0;
}

// The adapter path and hasAddress serve only the filtering while the reply is evaluated;
// hasAddress tells a missing or malformed address from a real value of 0.
struct DeviceProperties {
  BluezDevice device;
  std::string adapter;
  bool hasAddress = false;
};

// False only when an unused property cannot be skipped. A known one of the wrong type still gives
// true and leaves its field at the default.
bool ReadDeviceProperty(const SdBus& api, sd_bus_message* message, const char* key, DeviceProperties& properties) {
  const char* text = nullptr;
  if (std::strcmp(key, "Address") == 0) {
    if (!ReadVariant(api, message, "s", &text)) return true;
    properties.hasAddress = ParseAddress(text, properties.device.address);
    return true;
  }
  if (std::strcmp(key, "Class") == 0) {
    std::uint32_t value = 0;
    if (ReadVariant(api, message, "u", &value)) properties.device.classOfDevice = value;
    return true;
  }
  const bool name = std::strcmp(key, "Name") == 0;
  if (name || std::strcmp(key, "Alias") == 0) {
    // The device's own name wins over the alias, whatever the order.
    if (ReadVariant(api, message, "s", &text) && (name || properties.device.name.empty())) {
      properties.device.name = text;
    }
    return true;
  }
  if (std::strcmp(key, "Adapter") == 0) {
    if (ReadVariant(api, message, "o", &text)) properties.adapter = text;
    return true;
  }
  return api.message_skip(message, "v") >= 0;
}

// An a{sv} of Device1 properties.
bool ReadDeviceProperties(const SdBus& api, sd_bus_message* message, DeviceProperties& properties) {
  if (api.message_enter_container(message, 'a', "{sv}") <= 0) return false;
  int entered = 0;
  while ((entered = api.message_enter_container(message, 'e', "sv")) > 0) {
    const char* key = nullptr;
    if (api.message_read(message, "s", &key) <= 0 || !ReadDeviceProperty(api, message, key, properties)) return false;
    if (api.message_exit_container(message) < 0) return false;
  }
  // The loop ends with 0 at the end of the array and with a negative value on an error; only the
  // first counts as fully read.
  return entered == 0 && api.message_exit_container(message) >= 0;
}

// Collects adapters and devices before any filtering, as an adapter may come after its devices in
// the reply.
struct ObjectList {
  std::vector<std::string> adapters;
  std::vector<DeviceProperties> devices;
};

// One object's a{sa{sv}}: the interfaces it has.
bool ReadInterfaces(const SdBus& api, sd_bus_message* message, const char* path, ObjectList& list) {
  if (api.message_enter_container(message, 'a', "{sa{sv}}") <= 0) return false;
  int entered = 0;
  while ((entered = api.message_enter_container(message, 'e', "sa{sv}")) > 0) {
    const char* interface = nullptr;
    if (api.message_read(message, "s", &interface) <= 0) return false;
    if (std::strcmp(interface, kDeviceInterface) == 0) {
      DeviceProperties properties;
      properties.device.path = path;
      if (!ReadDeviceProperties(api, message, properties)) return false;
      // Without an address a device could be neither sorted nor found, so it is dropped.
      if (properties.hasAddress) list.devices.push_back(std::move(properties));
    } else {
      if (std::strcmp(interface, kAdapterInterface) == 0) list.adapters.emplace_back(path);
      if (api.message_skip(message, "a{sv}") < 0) return false;
    }
    if (api.message_exit_container(message) < 0) return false;
  }
  return entered == 0 && api.message_exit_container(message) >= 0;
}

bool ReadObjectList(const SdBus& api, sd_bus_message* message, ObjectList& list) {
  if (api.message_enter_container(message, 'a', "{oa{sa{sv}}}") <= 0) return false;
  int entered = 0;
  while ((entered = api.message_enter_container(message, 'e', "oa{sa{sv}}")) > 0) {
    const char* path = nullptr;
    if (api.message_read(message, "o", &path) <= 0 || !ReadInterfaces(api, message, path, list)) return false;
    if (api.message_exit_container(message) < 0) return false;
  }
  return entered == 0;
}

// The device's adapter: its Adapter property, else the path it lies under.
bool OfAdapter(const DeviceProperties& properties, const std::string& adapter) {
  if (!properties.adapter.empty()) return properties.adapter == adapter;
  const std::string& path = properties.device.path;
  // The slash keeps /org/bluez/hci1 from claiming /org/bluez/hci10/dev_X: the first 15 characters
  // match, but the next is '0'. The size test comes first so that this index is in range.
  return path.size() > adapter.size() && path.compare(0, adapter.size(), adapter) == 0 && path[adapter.size()] == '/';
}

// Runs inside process() while RunUntil waits. The error name is copied because the reply is not
// kept, and done means answered, with or without an error; the 1 returned marks the message as
// handled.
int OnReply(sd_bus_message* reply, void* context, sd_bus_error*) {
  auto& call = *static_cast<PendingCall*>(context);
  if (const sd_bus_error* error = call.api->message_get_error(reply); error != nullptr) {
    call.error = error->name != nullptr ? error->name : "org.freedesktop.DBus.Error.Failed";
  }
  call.done = true;
  return 1;
}

}  // namespace

Bus::Bus() : api_(LoadSdBus()) {
  if (api_ != nullptr && api_->open_system(&bus_) < 0) bus_ = nullptr;
}

Bus::~Bus() {
  if (bus_ != nullptr) api_->flush_close_unref(bus_);
}

bool Bus::RunUntil(const bool& done, std::uint32_t timeoutMs) {
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!done) {
    const int processed = api_->process(bus_, nullptr);
    if (processed < 0) return false;
    // More may be queued after a processed message, and `done` may have changed in its handler, so
    // both are checked before sleeping.
    if (processed > 0) continue;
    // sd-bus waits in microseconds from now, so 30000 ms starts as about 30,000,000. A wait that
    // merely times out comes back here and finds nothing left.
    const auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    if (api_->wait(bus_, static_cast<std::uint64_t>(left)) < 0) return false;
  }
  return true;
}

std::string Bus::BluezOwner() {
  sd_bus_error error{};
  sd_bus_message* reply = nullptr;
  std::string owner;
  const char* name = nullptr;
  if (api_->call_method(bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetNameOwner",
                        &error, &reply, "s", kBluezService) >= 0 &&
      api_->message_read(reply, "s", &name) > 0) {
    owner = name;
  }
  api_->error_free(&error);
  if (reply != nullptr) api_->message_unref(reply);
  return owner;
}

CallError TakeError(const SdBus& api, sd_bus_error& error, int result) {
  CallError name;
  // A failure without a name gets a general one, because an empty name would read as success.
  if (result < 0) name = error.name != nullptr ? error.name : "org.freedesktop.DBus.Error.Failed";
  api.error_free(&error);
  return name;
}

CallError CallBluez(Bus& bus, const char* path, const char* interface, const char* member) {
  sd_bus_error error{};
  const int result = bus.api().call_method(bus.get(), kBluezService, path, interface, member, &error, nullptr, "");
  return TakeError(bus.api(), error, result);
}

bool StartCall(Bus& bus, PendingCall& call, const char* path, const char* interface, const char* member,
               const char* argument) {
  // OnReply gets the address of `call`, so it must neither move nor go away before AwaitCall has
  // released the slot.
  call.api = &bus.api();
  const int sent = argument != nullptr ? bus.api().call_method_async(bus.get(), &call.slot, kBluezService, path,
                                                                     interface, member, OnReply, &call, "s", argument)
                                       : bus.api().call_method_async(bus.get(), &call.slot, kBluezService, path,
                                                                     interface, member, OnReply, &call, "");
  if (sent < 0) call.slot = nullptr;
  return sent >= 0;
}

bool AwaitCall(Bus& bus, PendingCall& call, std::uint32_t timeoutMs) {
  bus.RunUntil(call.done, timeoutMs);
  // Releasing the slot cancels a call still unanswered; otherwise a late reply would reach OnReply
  // with a PendingCall that may be gone.
  bus.api().slot_unref(call.slot);
  call.slot = nullptr;
  return call.done;
}

bool ReadObjects(Bus& bus, BluezObjects& objects) {
  // Cleared first: on failure, and without an adapter, the caller sees an empty result rather than
  // the former one.
  objects = {};
  const SdBus& api = bus.api();
  sd_bus_error error{};
  sd_bus_message* reply = nullptr;
  const int called =
      api.call_method(bus.get(), kBluezService, "/", kManagerInterface, "GetManagedObjects", &error, &reply, "");
  api.error_free(&error);
  if (called < 0) return false;
  ObjectList list;
  const bool read = ReadObjectList(api, reply, list);
  api.message_unref(reply);
  if (!read) return false;
  if (list.adapters.empty()) return true;
  // The smallest path is taken so the choice does not hang on the order of the reply. The
  // comparison is by character, so hci10 sorts before hci2.
  objects.adapter = *std::min_element(list.adapters.begin(), list.adapters.end());
  for (DeviceProperties& properties : list.devices) {
    if (OfAdapter(properties, objects.adapter)) objects.devices.push_back(std::move(properties.device));
  }
  std::sort(objects.devices.begin(), objects.devices.end(),
            [](const BluezDevice& a, const BluezDevice& b) { return a.address < b.address; });
  return true;
}

const BluezDevice* FindDevice(const BluezObjects& objects, std::uint64_t address) {
  for (const BluezDevice& device : objects.devices) {
    if (device.address == address) return &device;
  }
  return nullptr;
}

bool ParseAddress(const char* text, std::uint64_t& address) {
  if (text == nullptr || std::strlen(text) != 17) return false;
  std::uint64_t value = 0;
  for (int i = 0; i < 17; ++i) {
    const char c = text[i];
    if (i % 3 == 2) {
      if (c != ':') return false;
      continue;
    }
    const int digit = HexDigitValue(c);
    if (digit < 0) return false;
    // The first digit ends up highest: "1A" gives 1, then 1 * 16 + 10 = 0x1A. `address` is written
    // only once the whole text has passed.
    value = (value << 4) | static_cast<std::uint64_t>(digit);
  }
  address = value;
  return true;
}

}  // namespace vorn::platform::bluez
