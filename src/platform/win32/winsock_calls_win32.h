// The Winsock calls that are the same on any stream socket, whatever carries
// it: the native backend's RFCOMM sockets and the simulated radio's loopback
// TCP both use them. Each answers 0 or the Winsock error code.
#pragma once

#include <winsock2.h>

#include <cstdint>

namespace vorn::platform::win32 {

// Winsock 2.2 for this process: 0, or the error code. Each start is matched
// by one stop.
int StartWinsock();
void StopWinsock();

// A blocking stream socket of `family` and `protocol`, not inherited by
// child processes; INVALID_SOCKET with the last error set when none can be
// made.
SOCKET OpenStreamSocket(int family, int protocol);

// The code a call that answers 0 on success (connect, shutdown, closesocket)
// stands for: 0, or the calling thread's last error.
int ErrorCodeOf(int callResult);

// The calling thread's last Winsock error.
int LastWinsockError();

// FIONREAD: 0, or the error code; `count` is 0 when the call fails.
int BytesWaitingOn(SOCKET socket, std::uint32_t& count);

// Waits up to `timeoutMs` (kWaitWithoutLimit: no limit) until the socket can
// be read: 0, WSAETIMEDOUT when the time ran out, or the error code.
inline constexpr std::uint32_t kWaitWithoutLimit = 0xFFFFFFFFu;
int WaitReadableOn(SOCKET socket, std::uint32_t timeoutMs);

// Waits until the socket can be written to: 0, or the error code.
int WaitWritableOn(SOCKET socket);

// Ends both directions of the connection.
int ShutdownBoth(SOCKET socket);

// Releases the socket.
int CloseStreamSocket(SOCKET socket);

}  // namespace vorn::platform::win32
