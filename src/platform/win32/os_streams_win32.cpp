// os_streams.h on Windows: Winsock 2.2 (winsock_calls_win32.h holds the calls
// that the native backend's own sockets share).

#include <winsock2.h>
#include <windows.h>
#include <ws2tcpip.h>

#include "platform/os_streams.h"
#include "platform/win32/winsock_calls_win32.h"

namespace vorn::platform::streams {
namespace {

SOCKET AsSocket(OsStream socket) { return static_cast<SOCKET>(socket); }

}  // namespace

int StartStreams() { return win32::StartWinsock(); }

void StopStreams() { win32::StopWinsock(); }

OsStream OpenTcp(int& error) {
  // Overlapped, as InterruptStream's cancel of a blocked call needs.
  const SOCKET socket = win32::OpenStreamSocket(AF_INET, IPPROTO_TCP);
  if (socket == INVALID_SOCKET) {
    error = win32::LastWinsockError();
    return kNoOsStream;
  }
  return static_cast<OsStream>(socket);
}

int ConnectLoopback(OsStream socket, std::uint16_t port) {
  sockaddr_in where{};
  where.sin_family = AF_INET;
  where.sin_port = htons(port);
  where.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return win32::ErrorCodeOf(connect(AsSocket(socket), reinterpret_cast<const sockaddr*>(&where), sizeof where));
}

// Under Wine every socket call is a trip to its server: a read of what has
// arrived on a non-blocking socket is one call (two when it brings bytes),
// where a blocking one needs a count (one more) before each read.
int ReadWithoutWaiting(OsStream socket) {
  u_long nonBlocking = 1;
  return ioctlsocket(AsSocket(socket), FIONBIO, &nonBlocking) == 0 ? 0 : win32::LastWinsockError();
}

// A socket made non-blocking answers WSAEWOULDBLOCK where a blocking one
// would wait: the wait is taken here, so the callers see a blocking socket.
// A shutdown (InterruptStream) makes the socket readable and writable, which
// ends the wait.
int SendAll(OsStream socket, const void* data, int length) {
  const auto* bytes = static_cast<const char*>(data);
  int sent = 0;
  while (sent < length) {
    const int n = send(AsSocket(socket), bytes + sent, length - sent, 0);
    if (n == SOCKET_ERROR) {
      const int error = win32::LastWinsockError();
      if (error != WSAEWOULDBLOCK) return error;
      if (const int failed = win32::WaitWritableOn(AsSocket(socket)); failed != 0) return failed;
      continue;
    }
    sent += n;
  }
  return 0;
}

int ReceiveSome(OsStream socket, void* buffer, int length, int& error) {
  for (;;) {
    const int n = recv(AsSocket(socket), static_cast<char*>(buffer), length, 0);
    if (n != SOCKET_ERROR) return n;
    error = win32::LastWinsockError();
    if (error != WSAEWOULDBLOCK) return -1;
    if (const int failed = win32::WaitReadableOn(AsSocket(socket), win32::kWaitWithoutLimit); failed != 0) {
      error = failed;
      return -1;
    }
  }
}

// The socket is non-blocking once connected: one read, which answers
// WSAEWOULDBLOCK when nothing has arrived. A read that brought less than it
// asked for emptied the socket, and a look soon after mostly finds nothing:
// that look is a count (under Wine one trip to its server, where a read that
// finds nothing is two), and a read follows only when bytes have come. The
// hint is the calling thread's own and only ever saves a call: the count
// answers the same as the read would.
int ReceiveArrived(OsStream socket, void* buffer, int length, int& error) {
  thread_local OsStream t_emptiedByLastRead = kNoOsStream;
  if (length <= 0) return 0;
  if (t_emptiedByLastRead == socket) {
    t_emptiedByLastRead = kNoOsStream;
    std::uint32_t waiting = 0;
    if (const int failed = win32::BytesWaitingOn(AsSocket(socket), waiting); failed != 0) {
      error = failed;
      return -1;
    }
    if (waiting == 0) return 0;
  }
  const int n = recv(AsSocket(socket), static_cast<char*>(buffer), length, 0);
  if (n > 0 && n < length) t_emptiedByLastRead = socket;
  if (n != SOCKET_ERROR) return n;
  error = win32::LastWinsockError();
  return error == WSAEWOULDBLOCK ? 0 : -1;
}

int ReceiveWithin(OsStream socket, void* buffer, int length, int timeoutMs, int& error) {
  // A receive time-out, rather than select, so that InterruptStream's cancel
  // ends the wait too. After a time-out the socket is not used again.
  const DWORD limit = static_cast<DWORD>(timeoutMs);
  const DWORD none = 0;
  const auto s = AsSocket(socket);
  if (setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&limit), sizeof limit) != 0) {
    error = win32::LastWinsockError();
    return -1;
  }
  const int n = ReceiveSome(socket, buffer, length, error);
  if (n >= 0) setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&none), sizeof none);
  return n;
}

int WaitStreamReadable(OsStream socket, std::uint32_t timeoutMs) {
  return win32::WaitReadableOn(AsSocket(socket), timeoutMs);
}

int StreamBytesWaiting(OsStream socket, std::uint32_t& count) { return win32::BytesWaitingOn(AsSocket(socket), count); }

int ShutdownStream(OsStream socket) { return win32::ShutdownBoth(AsSocket(socket)); }

// shutdown alone leaves a recv blocked in another thread waiting for the
// peer; cancelling the socket's pending I/O ends it.
void InterruptStream(OsStream socket) {
  win32::ShutdownBoth(AsSocket(socket));
  CancelIoEx(reinterpret_cast<HANDLE>(socket), nullptr);
}

void CloseStream(OsStream socket) { win32::CloseStreamSocket(AsSocket(socket)); }

}  // namespace vorn::platform::streams
