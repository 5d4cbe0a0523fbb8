// Bluetooth and socket services the driver core relies on, shaped like the
// Windows Sockets and Bluetooth calls it was designed around: RFCOMM stream
// sockets whose errors are Winsock codes, the radio and device search with
// the 560-byte device-information record, pairing and pairing removal.
//
// Backends, one chosen per process at its first call and kept:
// - sim/: the simulated radio (a directory of device files and loopback TCP),
//   on either OS when VORN_BTH_SIM is set and not empty;
// - win32/: Winsock 2.2 with AF_BTH and RFCOMM, the Bluetooth API of
//   bthprops.cpl (loaded from the system directory; without it, no radio);
// - bluez/: BlueZ over D-Bus on Linux, sd-bus loaded at run time. No
//   sd-bus, system bus, bluetoothd or adapter is no radio; without sd-bus
//   socket creation fails with 10047.
// Socket handles of one backend mean nothing to another. Nothing above
// src/platform/ includes an OS header.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vorn::platform {

// Winsock error codes, as the backends answer them (the posix and simulated
// backends translate errno into these).
enum SocketError : int {
  kErrorInterrupted = 10004,  // a blocking call ended by a close from another thread
  kErrorAccess = 10013,       // connection refused by the device's pairing
  kErrorFault = 10014,        // a null buffer or address
  kErrorInvalidArgument = 10022,
  kErrorTooManySockets = 10024,
  kErrorWouldBlock = 10035,
  kErrorAlreadyInProgress = 10037,  // a connect already running on the socket
  kErrorNotSocket = 10038,          // not a socket of this process's backend
  kErrorMessageSize = 10040,
  kErrorAddressFamily = 10047,  // no Bluetooth sockets on this system
  kErrorAddressInUse = 10048,
  kErrorAddressNotAvailable = 10049,
  kErrorNetworkDown = 10050,
  kErrorNetworkUnreachable = 10051,
  kErrorConnectionAborted = 10053,
  kErrorConnectionReset = 10054,
  kErrorNoBuffers = 10055,
  kErrorIsConnected = 10056,
  kErrorNotConnected = 10057,
  kErrorShutDown = 10058,
  kErrorTimedOut = 10060,  // also: the simulated device is not in range
  kErrorConnectionRefused = 10061,
  kErrorHostUnreachable = 10065,
  kErrorNotInitialised = 10093,
};

using Socket = std::intptr_t;
inline constexpr Socket kInvalidSocket = -1;

inline constexpr std::size_t kBthAddressBytes = 30;      // SOCKADDR_BTH
inline constexpr std::size_t kBthDeviceInfoBytes = 560;  // BLUETOOTH_DEVICE_INFO

// Offsets inside the 560-byte device-information record.
inline constexpr std::size_t kDeviceInfoSizeOffset = 0;     // uint32, 560
inline constexpr std::size_t kDeviceInfoAddressOffset = 8;  // uint64 device address
inline constexpr std::size_t kDeviceInfoClassOffset = 16;   // uint32 class of device
inline constexpr std::size_t kDeviceInfoNameOffset = 64;    // UTF-16 [248], zero-terminated
inline constexpr std::size_t kDeviceInfoNameChars = 248;

// ---- sockets ------------------------------------------------------------------

// Starts the socket library (version 2.2): 0, or an error code.
int StartSockets();
void StopSockets();

// A blocking RFCOMM stream socket, or kInvalidSocket (LastSocketError tells).
Socket OpenLinkSocket();

// Connects to a 30-byte Bluetooth socket address: 0, or the error code.
int ConnectLink(Socket socket, const std::uint8_t* address);

// The flags value the link writes its packets with (Winsock's MSG_OOB). The
// Windows backend passes it on; the simulated radio ignores it, because on TCP
// it would take a byte out of the stream.
inline constexpr int kSendOutOfBand = 1;

// Writes `length` bytes (blocking until all are taken): the count written, or
// -1 (LastSocketError tells).
int SendBytes(Socket socket, const void* data, int length, int flags = 0);

// Reads up to `length` bytes: the count, 0 when the peer closed, or -1.
int ReceiveBytes(Socket socket, void* buffer, int length);

// The number of bytes waiting to be read (FIONREAD): 0 or an error code.
int BytesWaiting(Socket socket, std::uint32_t& count);

// Reads exactly `length` bytes when at least that many are waiting, without
// blocking: `length`, or kNotWaiting when fewer are there (or the count
// failed), or -1 when the read failed (LastSocketError tells). A backend
// that keeps what it has counted answers from there without asking the OS.
inline constexpr int kNotWaiting = -2;
int ReceiveIfWaiting(Socket socket, void* buffer, int length);

// Waits up to `timeoutMs` until something can be read (bytes, or the peer's
// close): 0 then, kErrorTimedOut when the time ran out, or another error
// code. A reader waits here instead of polling the waiting count.
int WaitReadable(Socket socket, std::uint32_t timeoutMs);

// shutdown(SD_BOTH) and closesocket: 0, or the error code. After CloseSocket
// a read blocked on the socket in another thread returns (on the simulated
// radio with -1 and 10004, and a handle closed twice answers 10038).
int ShutdownSocket(Socket socket);
int CloseSocket(Socket socket);

// The calling thread's last socket error, as a Winsock code.
int LastSocketError();

// ---- radio and devices ----------------------------------------------------------

struct Radio;
struct DeviceSearch;

// The first radio, or null when there is none.
Radio* FindFirstRadio();
void CloseRadio(Radio* radio);

// Starts an inquiry on `radio` and returns the first device into `info`
// (560 bytes, size field set), or null when the search could not start or
// found nothing.
DeviceSearch* FindFirstDevice(Radio* radio, std::uint8_t* info);
// The next device into `info`; false when there is none.
bool FindNextDevice(DeviceSearch* search, std::uint8_t* info);
void CloseDeviceSearch(DeviceSearch* search);

// Pairs with the device of the record using a passkey of four wide
// characters; the outcome is not reported. The passkey is never logged or
// stored outside the process's memory.
void AuthenticateDevice(const std::uint8_t* info, const wchar_t* passkey);

// Removes the pairing of the device with this 64-bit address.
void RemoveDevice(std::uint64_t address);

}  // namespace vorn::platform
