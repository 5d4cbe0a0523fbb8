// What the simulated radio needs from the OS, one small file per OS
// (radio_host_posix.cpp, radio_host_win32.cpp): the VORN_BTH_SIM setting (its
// rule, the same on every OS, is radio_setting.h's), the radio directory, and
// blocking loopback TCP sockets. Every error is a Winsock code.
#pragma once

#include <cstdint>

namespace vorn::platform::sim {

// ---- the radio directory --------------------------------------------------------

// VORN_BTH_SIM is set and not empty. Read once, with the directory it names.
bool SimulationSelected();

// The radio exists while its directory does.
bool RadioDirectoryExists();

// Calls `visit` with the name of each entry of the radio directory whose name
// is plain ASCII, in no particular order. False when the directory cannot be
// read.
using EntryVisitor = void (*)(void* context, const char* name);
bool ListRadioDirectory(EntryVisitor visit, void* context);

// Reads the entry `name` of the radio directory when it is a regular file
// (not a link, directory, device or pipe) of at most `capacity` bytes: the
// byte count, or -1.
int ReadRadioFile(const char* name, char* buffer, int capacity);

// ---- loopback TCP ------------------------------------------------------------------

using TcpSocket = std::intptr_t;
inline constexpr TcpSocket kNoTcpSocket = -1;

// The socket library (Winsock 2.2 on Windows): 0, or the error code.
int StartTcp();
void StopTcp();

// A blocking TCP socket, not inherited by child processes; kNoTcpSocket with
// `error` set when none can be made.
TcpSocket OpenTcp(int& error);

// Connects to 127.0.0.1:port: 0, or the error code.
int ConnectLoopback(TcpSocket socket, std::uint16_t port);

// Writes all `length` bytes (never raising SIGPIPE): 0, or the error code.
int SendAll(TcpSocket socket, const void* data, int length);

// One read: the count, 0 when the peer closed, or -1 with `error` set.
int ReceiveSome(TcpSocket socket, void* buffer, int length, int& error);

// A read of what has arrived, up to `length` bytes, that never waits: the
// count, 0 when nothing has arrived or the peer has closed (the socket then
// reads as readable), or -1 with `error` set.
int ReceiveArrived(TcpSocket socket, void* buffer, int length, int& error);

// One read that waits at most `timeoutMs`: as ReceiveSome, with error 10060
// when the time ran out (the socket is then closed, not used again).
int ReceiveWithin(TcpSocket socket, void* buffer, int length, int timeoutMs, int& error);

// Waits up to `timeoutMs` until the socket can be read: 0, 10060 when the
// time ran out, or the error code.
int WaitTcpReadable(TcpSocket socket, std::uint32_t timeoutMs);

// FIONREAD: 0, or the error code.
int TcpBytesWaiting(TcpSocket socket, std::uint32_t& count);

// shutdown of both directions: 0, or the error code.
int ShutdownTcp(TcpSocket socket);

// Makes every call blocked on the socket in another thread return, without
// releasing the handle (so no other thread's later socket can take its number
// while a call may still use it).
void InterruptTcp(TcpSocket socket);

// Releases the socket.
void CloseTcp(TcpSocket socket);

}  // namespace vorn::platform::sim
