// os_streams.h on Linux: POSIX sockets, errno as Winsock codes.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "platform/os_streams.h"
#include "platform/posix/socket_errors_posix.h"

namespace vorn::platform::streams {

using posix::LastWinsockError;
using posix::WinsockErrorOf;

int StartStreams() { return 0; }
void StopStreams() {}

OsStream OpenTcp(int& error) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    error = LastWinsockError();
    return kNoOsStream;
  }
  return fd;
}

int ConnectLoopback(OsStream socket, std::uint16_t port) {
  const int fd = static_cast<int>(socket);
  sockaddr_in where{};
  where.sin_family = AF_INET;
  where.sin_port = htons(port);
  where.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&where), sizeof where) == 0) {
    return 0;
  }
  if (errno != EINTR) {
    return LastWinsockError();
  }
  // Interrupted by a signal, the connect goes on by itself: wait for its end.
  pollfd waiting{fd, POLLOUT, 0};
  while (::poll(&waiting, 1, -1) < 0 && errno == EINTR) {
  }
  int error = 0;
  socklen_t length = sizeof error;
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) {
    return LastWinsockError();
  }
  return error == 0 ? 0 : WinsockErrorOf(error);
}

int SendAll(OsStream socket, const void* data, int length) {
  const auto* bytes = static_cast<const char*>(data);
  int sent = 0;
  while (sent < length) {
    const ssize_t n =
        ::send(static_cast<int>(socket), bytes + sent, static_cast<std::size_t>(length - sent), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0) {
      return LastWinsockError();
    }
    sent += static_cast<int>(n);
  }
  return 0;
}

int ReceiveSome(OsStream socket, void* buffer, int length, int& error) {
  while (true) {
    const ssize_t n = ::recv(static_cast<int>(socket), buffer, static_cast<std::size_t>(length), 0);
    if (n >= 0) {
      return static_cast<int>(n);
    }
    if (errno != EINTR) {
      error = LastWinsockError();
      return -1;
    }
  }
}

// One call, without a count first: the OS says what it has.
// Each read that must not wait says so itself (MSG_DONTWAIT).
int ReadWithoutWaiting(OsStream /*socket*/) { return 0; }

int ReceiveArrived(OsStream socket, void* buffer, int length, int& error) {
  while (true) {
    const ssize_t n = ::recv(static_cast<int>(socket), buffer, static_cast<std::size_t>(length), MSG_DONTWAIT);
    if (n >= 0) {
      return static_cast<int>(n);
    }
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      return 0;
    }
    if (errno != EINTR) {
      error = LastWinsockError();
      return -1;
    }
  }
}

int ReceiveWithin(OsStream socket, void* buffer, int length, int timeoutMs, int& error) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  pollfd waiting{static_cast<int>(socket), POLLIN, 0};
  while (true) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    const int ready = ::poll(&waiting, 1, left > 0 ? static_cast<int>(left) : 0);
    if (ready > 0) {
      return ReceiveSome(socket, buffer, length, error);
    }
    if (ready == 0 || errno != EINTR) {
      error = ready == 0 ? WinsockErrorOf(ETIMEDOUT) : LastWinsockError();
      return -1;
    }
  }
}

int WaitStreamReadable(OsStream socket, std::uint32_t timeoutMs) {
  pollfd waiting{static_cast<int>(socket), POLLIN, 0};
  const int ready = ::poll(&waiting, 1, static_cast<int>(timeoutMs));
  if (ready > 0) {
    return 0;
  }
  if (ready == 0) {
    return WinsockErrorOf(ETIMEDOUT);
  }
  return errno == EINTR ? 0 : LastWinsockError();
}

int StreamBytesWaiting(OsStream socket, std::uint32_t& count) {
  int waiting = 0;
  if (::ioctl(static_cast<int>(socket), FIONREAD, &waiting) != 0) {
    return LastWinsockError();
  }
  count = static_cast<std::uint32_t>(waiting);
  return 0;
}

int ShutdownStream(OsStream socket) {
  return ::shutdown(static_cast<int>(socket), SHUT_RDWR) == 0 ? 0 : LastWinsockError();
}

// On Linux, shutdown ends a recv or poll blocked in another thread; close
// alone would not.
void InterruptStream(OsStream socket) { ::shutdown(static_cast<int>(socket), SHUT_RDWR); }

void CloseStream(OsStream socket) { ::close(static_cast<int>(socket)); }

}  // namespace vorn::platform::streams
