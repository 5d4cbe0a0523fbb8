// RFCOMM connections to a device's serial-port service through bluetoothd:
// an org.bluez.Profile1 client object for the serial-port UUID, registered on
// this process's link connection, and Device1.ConnectProfile, for which
// bluetoothd finds the channel by SDP, connects, and hands the connected
// socket over in Profile1.NewConnection.
#pragma once

#include <string>

namespace vorn::platform::bluez {

// Connects to the serial-port service of the device at `devicePath`: 0 with
// `socket` the connected RFCOMM socket (close-on-exec, the caller's), or the
// Winsock code of the failure.
int ConnectSerialPort(const std::string& devicePath, int& socket);

}  // namespace vorn::platform::bluez
