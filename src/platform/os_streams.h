// The OS stream sockets under the socket table of stream_sockets.h, one small
// file per OS (posix/os_streams_posix.cpp, win32/os_streams_win32.cpp): the
// simulated radio's loopback TCP and BlueZ's RFCOMM are both such a stream,
// and every call here works on either. Every error is a Winsock code.
#pragma once

#include <cstdint>

namespace vorn::platform::streams {

using OsStream = std::intptr_t;
inline constexpr OsStream kNoOsStream = -1;

// The socket library (Winsock 2.2 on Windows): 0, or the error code.
int StartStreams();
void StopStreams();

// A blocking TCP socket, not inherited by child processes; kNoOsStream with
// `error` set when none can be made.
OsStream OpenTcp(int& error);

// Connects to 127.0.0.1:port: 0, or the error code.
int ConnectLoopback(OsStream socket, std::uint16_t port);

// Writes all `length` bytes (never raising SIGPIPE): 0, or the error code.
int SendAll(OsStream socket, const void* data, int length);

// Once the handshake is done: a read that finds nothing returns at once from
// then on, so that ReceiveArrived needs no count first (on Windows, where no
// single read can be asked not to wait, the socket is made non-blocking; the
// other calls still wait as before). 0, or the error code.
int ReadWithoutWaiting(OsStream socket);

// One read: the count, 0 when the peer closed, or -1 with `error` set.
int ReceiveSome(OsStream socket, void* buffer, int length, int& error);

// A read of what has arrived, up to `length` bytes, that never waits: the
// count, 0 when nothing has arrived or the peer has closed (the socket then
// reads as readable), or -1 with `error` set.
int ReceiveArrived(OsStream socket, void* buffer, int length, int& error);

// One read that waits at most `timeoutMs`: as ReceiveSome, with error 10060
// when the time ran out (the socket is then closed, not used again).
int ReceiveWithin(OsStream socket, void* buffer, int length, int timeoutMs, int& error);

// Waits up to `timeoutMs` until the socket can be read: 0, 10060 when the
// time ran out, or the error code.
int WaitStreamReadable(OsStream socket, std::uint32_t timeoutMs);

// FIONREAD: 0, or the error code.
int StreamBytesWaiting(OsStream socket, std::uint32_t& count);

// shutdown of both directions: 0, or the error code.
int ShutdownStream(OsStream socket);

// Makes every call blocked on the socket in another thread return, without
// releasing the handle (so no other thread's later socket can take its number
// while a call may still use it).
void InterruptStream(OsStream socket);

// Releases the socket.
void CloseStream(OsStream socket);

}  // namespace vorn::platform::streams
