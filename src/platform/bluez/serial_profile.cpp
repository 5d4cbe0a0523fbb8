#include "platform/bluez/serial_profile.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <mutex>

#include "platform/bluetooth.h"
#include "platform/bluez/bluez_bus.h"

namespace vorn::platform::bluez {
namespace {

constexpr char kProfilePath[] = "/vorn/serial_port";
constexpr char kProfileInterface[] = "org.bluez.Profile1";
constexpr char kProfileName[] = "vorn serial port";
// Above bluetoothd's own D-Bus time-out of the connect (25 s), so its answer
// comes first.
constexpr std::uint32_t kConnectTimeoutMs = 30000;

struct ProfileState {
  const SdBus* api = nullptr;
  std::string bluezOwner;
  std::string devicePath;  // of the connect under way, "" when none is
  int socket = -1;
};

int Reply(const ProfileState& state, sd_bus_message* message, const char* errorName) {
  if (errorName == nullptr) {
    state.api->reply_method_return(message, "");
  } else {
    const sd_bus_error error{errorName, "Rejected", 0};
    state.api->reply_method_error(message, &error);
  }
  return 1;
}

// bluetoothd's sockets do not block, and the one handed over shares their
// flags; the link's calls block (bluetoothd only watches its copy for the
// link's end, so this does not disturb it).
bool MakeBlocking(int socket) {
  const int flags = ::fcntl(socket, F_GETFL);
  return flags >= 0 && ::fcntl(socket, F_SETFL, flags & ~O_NONBLOCK) == 0;
}

// Takes the socket of the connect under way; a connection nobody asked for
// is refused.
int TakeConnection(ProfileState& state, sd_bus_message* message) {
  const SdBus& api = *state.api;
  const char* sender = api.message_get_sender(message);
  const char* device = nullptr;
  int socket = -1;
  if (sender == nullptr || state.bluezOwner != sender || api.message_read(message, "oh", &device, &socket) <= 0 ||
      state.devicePath.empty() || state.devicePath != device || state.socket >= 0) {
    return Reply(state, message, "org.bluez.Error.Rejected");
  }
  // The message owns its descriptor: the link keeps a copy of its own.
  state.socket = ::fcntl(socket, F_DUPFD_CLOEXEC, 3);
  if (state.socket >= 0 && !MakeBlocking(state.socket)) {
    ::close(state.socket);
    state.socket = -1;
  }
  return Reply(state, message, state.socket >= 0 ? nullptr : "org.bluez.Error.Failed");
}

int OnProfileCall(sd_bus_message* message, void* context, sd_bus_error*) {
  auto& state = *static_cast<ProfileState*>(context);
  const SdBus& api = *state.api;
  if (api.message_is_method_call(message, kProfileInterface, "NewConnection") > 0) {
    return TakeConnection(state, message);
  }
  // A link ends through its socket (its holder shuts it down), so there is
  // nothing to do for these.
  if (api.message_is_method_call(message, kProfileInterface, "RequestDisconnection") > 0 ||
      api.message_is_method_call(message, kProfileInterface, "Release") > 0) {
    return Reply(state, message, nullptr);
  }
  return 0;
}

struct ErrorCode {
  const char* name;
  int code;
};

// What a failed ConnectProfile means to the link.
int WinsockCodeOf(const CallError& error) {
  constexpr ErrorCode kCodes[] = {
      {"org.bluez.Error.AuthenticationFailed", kErrorAccess},
      {"org.bluez.Error.AuthenticationRejected", kErrorAccess},
      {"org.bluez.Error.AuthenticationCanceled", kErrorAccess},
      {"org.bluez.Error.AuthenticationTimeout", kErrorAccess},
      {"org.bluez.Error.NotReady", kErrorNetworkDown},  // the adapter is off
      {"org.bluez.Error.InProgress", kErrorAlreadyInProgress},
      // No serial-port service, or another program holds it.
      {"org.bluez.Error.AlreadyConnected", kErrorConnectionRefused},
      {"org.bluez.Error.DoesNotExist", kErrorConnectionRefused},
      {"org.bluez.Error.NotAvailable", kErrorConnectionRefused},
      {"org.bluez.Error.NotSupported", kErrorConnectionRefused},
      {"org.freedesktop.DBus.Error.ServiceUnknown", kErrorNetworkDown},
      {"org.freedesktop.DBus.Error.NameHasNoOwner", kErrorNetworkDown},
      {"org.freedesktop.DBus.Error.Disconnected", kErrorNetworkDown},
  };
  for (const ErrorCode& known : kCodes) {
    if (error == known.name) return known.code;
  }
  return kErrorTimedOut;  // the device did not answer the page, or went away
}

// The connection that holds the profile object and its registration with
// bluetoothd, for the life of the process. One connect at a time uses it.
class LinkBus {
 public:
  int Connect(const std::string& devicePath, int& socket);

 private:
  int Prepare();
  int RegisterProfile();
  int RunConnect(const std::string& devicePath, int& socket);
  void Drop();

  std::mutex lock_;
  std::unique_ptr<Bus> bus_;
  sd_bus_slot* object_ = nullptr;
  ProfileState state_;
  bool stale_ = false;
};

void LinkBus::Drop() {
  if (object_ != nullptr) bus_->api().slot_unref(object_);
  object_ = nullptr;
  bus_.reset();
}

int LinkBus::RegisterProfile() {
  const SdBus& api = bus_->api();
  sd_bus_error error{};
  const int result = api.call_method(bus_->get(), kBluezService, "/org/bluez", "org.bluez.ProfileManager1",
                                     "RegisterProfile", &error, nullptr, "osa{sv}", kProfilePath, kSerialPortUuid, 3,
                                     "Role", "s", "client", "Name", "s", kProfileName, "AutoConnect", "b", 0);
  const CallError failure = TakeError(api, error, result);
  // Registered by an earlier connect of this process: bluetoothd keeps it
  // while this connection lives.
  return failure.empty() || failure == "org.bluez.Error.AlreadyExists" ? 0 : WinsockCodeOf(failure);
}

int LinkBus::Prepare() {
  if (bus_ == nullptr) bus_ = std::make_unique<Bus>();
  if (!bus_->ok()) {
    Drop();
    return kErrorNetworkDown;
  }
  state_.api = &bus_->api();
  if (object_ == nullptr && bus_->api().add_object(bus_->get(), &object_, kProfilePath, OnProfileCall, &state_) < 0) {
    object_ = nullptr;
    return kErrorNoBuffers;
  }
  state_.bluezOwner = bus_->BluezOwner();
  if (state_.bluezOwner.empty()) return kErrorNetworkDown;
  return RegisterProfile();
}

int LinkBus::RunConnect(const std::string& devicePath, int& socket) {
  PendingCall connect;
  state_.devicePath = devicePath;
  state_.socket = -1;
  int result = kErrorNetworkDown;
  if (StartCall(*bus_, connect, devicePath.c_str(), kDeviceInterface, "ConnectProfile", kSerialPortUuid)) {
    if (!AwaitCall(*bus_, connect, kConnectTimeoutMs)) {
      result = kErrorTimedOut;
      stale_ = true;  // no answer in time: the connection may be broken
    } else if (!connect.error.empty()) {
      result = WinsockCodeOf(connect.error);
    } else {
      result = state_.socket >= 0 ? 0 : kErrorConnectionReset;
    }
  }
  state_.devicePath.clear();
  if (result == 0) {
    socket = state_.socket;
  } else if (state_.socket >= 0) {
    ::close(state_.socket);
  }
  state_.socket = -1;
  return result;
}

int LinkBus::Connect(const std::string& devicePath, int& socket) {
  std::lock_guard hold(lock_);
  int result = Prepare();
  if (result == 0) result = RunConnect(devicePath, socket);
  // A connection that broke (bluetoothd or the bus restarted) is made anew
  // the next time.
  if (result == kErrorNetworkDown || stale_) Drop();
  stale_ = false;
  return result;
}

// Never destroyed: the library's link sockets may still connect at unload.
LinkBus& Link() {
  static LinkBus& link = *new LinkBus;
  return link;
}

}  // namespace

int ConnectSerialPort(const std::string& devicePath, int& socket) { return Link().Connect(devicePath, socket); }

}  // namespace vorn::platform::bluez
