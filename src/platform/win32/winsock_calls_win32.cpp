/*
 * Wraps single Winsock calls so that failure comes back as a return value, with success as 0; only
 * the socket maker hands back a handle instead. Winsock keeps its last error per thread and a
 * later call may replace it, so each wrapper reads it straight after the failing call. No state is
 * held here.
 */
#include "platform/win32/winsock_calls_win32.h"

namespace vorn::platform::win32 {

int StartWinsock() {
  WSADATA data{};
  // WSAStartup returns its error code directly; WSAGetLastError cannot be used until it has
  // succeeded.
  return WSAStartup(MAKEWORD(2, 2), &data);
}

void StopWinsock() { WSACleanup(); }

SOCKET OpenStreamSocket(int family, int protocol) {
  // Overlapped and blocking, as socket() makes them, so that a blocked call
  // can be cancelled from another thread; not inherited, so a child process
  // never keeps a link open.
  return WSASocketW(family, SOCK_STREAM, protocol, nullptr, 0, WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
}

int ErrorCodeOf(int callResult) { return callResult == 0 ? 0 : WSAGetLastError(); }

int LastWinsockError() { return WSAGetLastError(); }

int BytesWaitingOn(SOCKET socket, std::uint32_t& count) {
  u_long waiting = 0;
  count = 0;
  if (ioctlsocket(socket, FIONREAD, &waiting) != 0) return WSAGetLastError();
  count = static_cast<std::uint32_t>(waiting);
  return 0;
}

int WaitReadableOn(SOCKET socket, std::uint32_t timeoutMs) {
  fd_set readable;
  FD_ZERO(&readable);
  FD_SET(socket, &readable);
  // 2500 ms becomes 2 s and 500000 µs.
  timeval limit{static_cast<long>(timeoutMs / 1000), static_cast<long>((timeoutMs % 1000) * 1000)};
  const int ready = select(0, &readable, nullptr, nullptr, timeoutMs == kWaitWithoutLimit ? nullptr : &limit);
  if (ready > 0) return 0;
  // A select that runs out of time returns 0 and sets no last error, so the code is supplied here.
  return ready == 0 ? WSAETIMEDOUT : WSAGetLastError();
}

int WaitWritableOn(SOCKET socket) {
  fd_set writable;
  FD_ZERO(&writable);
  FD_SET(socket, &writable);
  const int ready = select(0, nullptr, &writable, nullptr, nullptr);
  return ready > 0 ? 0 : WSAGetLastError();
}

int ShutdownBoth(SOCKET socket) { return ErrorCodeOf(shutdown(socket, SD_BOTH)); }

int CloseStreamSocket(SOCKET socket) { return ErrorCodeOf(closesocket(socket)); }

}  // namespace vorn::platform::win32
