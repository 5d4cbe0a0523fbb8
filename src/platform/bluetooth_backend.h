// The backends behind bluetooth.h. Each fills one table of its operations;
// bluetooth_dispatch.cpp picks one table per process, at the first call, and
// sends every call of bluetooth.h there, so a handle never meets a backend
// other than the one that made it.
#pragma once

#include <cstdint>

#include "platform/bluetooth.h"

namespace vorn::platform {

struct BluetoothBackend {
  int (*startSockets)();
  void (*stopSockets)();
  Socket (*openLinkSocket)();
  int (*connectLink)(Socket socket, const std::uint8_t* address);
  int (*sendBytes)(Socket socket, const void* data, int length, int flags);
  int (*receiveBytes)(Socket socket, void* buffer, int length);
  int (*bytesWaiting)(Socket socket, std::uint32_t& count);
  // Null: a count and then a read.
  int (*receiveIfWaiting)(Socket socket, void* buffer, int length);
  int (*waitReadable)(Socket socket, std::uint32_t timeoutMs);
  int (*shutdownSocket)(Socket socket);
  int (*closeSocket)(Socket socket);
  int (*lastSocketError)();

  Radio* (*findFirstRadio)();
  void (*closeRadio)(Radio* radio);
  DeviceSearch* (*findFirstDevice)(Radio* radio, std::uint8_t* info);
  bool (*findNextDevice)(DeviceSearch* search, std::uint8_t* info);
  void (*closeDeviceSearch)(DeviceSearch* search);
  void (*authenticateDevice)(const std::uint8_t* info, const wchar_t* passkey);
  void (*removeDevice)(std::uint64_t address);
};

// The simulated radio (sim/simulated_radio.cpp), the same on every OS.
const BluetoothBackend& SimulatedBluetooth();

// The OS's own Bluetooth (bluez/bluetooth_bluez.cpp on Linux, win32/bluetooth_win32.cpp).
const BluetoothBackend& NativeBluetooth();

// Whether VORN_BTH_SIM selects the simulated radio (sim/radio_host.h).
bool SimulatedRadioSelected();

}  // namespace vorn::platform
