// bluetooth.h: every call goes to the backend this process chose at its first
// call, the simulated radio when VORN_BTH_SIM is set, else the OS's own.

#include "platform/bluetooth_backend.h"

namespace vorn::platform {
namespace {

// The local static is initialised by the first call, and C++ makes threads arriving meanwhile
// wait, so all of them get the same table.
const BluetoothBackend& Backend() {
  static const BluetoothBackend& backend = SimulatedRadioSelected() ? SimulatedBluetooth() : NativeBluetooth();
  return backend;
}

}  // namespace

// Like the other forwarders, this calls its table entry without a null check, so a backend has to
// fill every entry except receiveIfWaiting.
int StartSockets() { return Backend().startSockets(); }
void StopSockets() { Backend().stopSockets(); }
Socket OpenLinkSocket() { return Backend().openLinkSocket(); }
int ConnectLink(Socket socket, const std::uint8_t* address) { return Backend().connectLink(socket, address); }

int SendBytes(Socket socket, const void* data, int length, int flags) {
  return Backend().sendBytes(socket, data, length, flags);
}

int ReceiveBytes(Socket socket, void* buffer, int length) { return Backend().receiveBytes(socket, buffer, length); }
int BytesWaiting(Socket socket, std::uint32_t& count) { return Backend().bytesWaiting(socket, count); }

int ReceiveIfWaiting(Socket socket, void* buffer, int length) {
  if (Backend().receiveIfWaiting != nullptr) return Backend().receiveIfWaiting(socket, buffer, length);
  std::uint32_t waiting = 0;
  // With length 8 and 5 bytes waiting nothing is consumed and the caller can ask again; with 8 or
  // more the read below finds its bytes ready, provided no other thread reads the socket in
  // between.
  if (BytesWaiting(socket, waiting) != 0 || waiting < static_cast<std::uint32_t>(length)) return kNotWaiting;
  return ReceiveBytes(socket, buffer, length);
}
int WaitReadable(Socket socket, std::uint32_t timeoutMs) { return Backend().waitReadable(socket, timeoutMs); }
int ShutdownSocket(Socket socket) { return Backend().shutdownSocket(socket); }
int CloseSocket(Socket socket) { return Backend().closeSocket(socket); }
// The error belongs to the calling thread, so ask on the thread whose call failed, before it makes
// another socket call.
int LastSocketError() { return Backend().lastSocketError(); }

// Radio and DeviceSearch are opaque here: the backend casts them back to its own types, so they
// must be released through the close calls below.
Radio* FindFirstRadio() { return Backend().findFirstRadio(); }
void CloseRadio(Radio* radio) { Backend().closeRadio(radio); }
DeviceSearch* FindFirstDevice(Radio* radio, std::uint8_t* info) { return Backend().findFirstDevice(radio, info); }
bool FindNextDevice(DeviceSearch* search, std::uint8_t* info) { return Backend().findNextDevice(search, info); }
void CloseDeviceSearch(DeviceSearch* search) { Backend().closeDeviceSearch(search); }

void AuthenticateDevice(const std::uint8_t* info, const wchar_t* passkey) {
  Backend().authenticateDevice(info, passkey);
}

void RemoveDevice(std::uint64_t address) { Backend().removeDevice(address); }

}  // namespace vorn::platform
