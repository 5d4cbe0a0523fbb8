// radio_host.h on Linux: the directory through plain system calls, loopback
// TCP through POSIX sockets.

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/posix/socket_errors_posix.h"
#include "platform/sim/radio_host.h"
#include "platform/sim/radio_setting.h"

namespace vorn::platform::sim {
namespace {

using posix::LastWinsockError;
using posix::WinsockErrorOf;

using SimSetting = RadioSetting<char, PATH_MAX>;

SimSetting ReadSetting() {
  const char* value = std::getenv("VORN_BTH_SIM");
  return CheckRadioSetting<char, PATH_MAX>(value, value != nullptr ? std::strlen(value) : 0);
}

// Read once: a process keeps the backend, and the directory, it started with.
const SimSetting& Setting() {
  static const SimSetting setting = ReadSetting();
  return setting;
}

// directory/name; false when it does not fit or `name` is not a plain name.
bool EntryPath(const char* name, char (&path)[PATH_MAX]) {
  const SimSetting& setting = Setting();
  if (!setting.usable || name[0] == '\0' || std::strchr(name, '/') != nullptr) {
    return false;
  }
  const int length = std::snprintf(path, sizeof path, "%s/%s", setting.directory, name);
  return length > 0 && static_cast<std::size_t>(length) < sizeof path;
}

bool IsAscii(const char* name) {
  for (const char* c = name; *c != '\0'; ++c) {
    if (static_cast<unsigned char>(*c) >= 0x80) {
      return false;
    }
  }
  return true;
}

// Reads until `capacity` bytes, the end of the file, or an error: the count or -1.
int ReadUpTo(int fd, char* buffer, int capacity) {
  int total = 0;
  while (total < capacity) {
    const ssize_t got = ::read(fd, buffer + total, static_cast<std::size_t>(capacity - total));
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got < 0) {
      return -1;
    }
    if (got == 0) {
      break;
    }
    total += static_cast<int>(got);
  }
  return total;
}

int ReadOpenFile(int fd, char* buffer, int capacity) {
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    return -1;
  }
  const int length = ReadUpTo(fd, buffer, capacity);
  // One byte more than the limit makes the file too large.
  char more = 0;
  if (length < 0 || ReadUpTo(fd, &more, 1) != 0) {
    return -1;
  }
  return length;
}

}  // namespace

bool SimulationSelected() { return Setting().selected; }

bool RadioDirectoryExists() {
  struct stat info {};
  return Setting().usable && ::stat(Setting().directory, &info) == 0 && S_ISDIR(info.st_mode);
}

bool ListRadioDirectory(EntryVisitor visit, void* context) {
  if (!Setting().usable) {
    return false;
  }
  DIR* directory = ::opendir(Setting().directory);
  if (directory == nullptr) {
    return false;
  }
  while (const dirent* entry = ::readdir(directory)) {
    if (IsAscii(entry->d_name)) {
      visit(context, entry->d_name);
    }
  }
  ::closedir(directory);
  return true;
}

int ReadRadioFile(const char* name, char* buffer, int capacity) {
  char path[PATH_MAX];
  if (!EntryPath(name, path)) {
    return -1;
  }
  // Not blocking, so that a pipe planted under a device's name cannot stall
  // a search; the file type is checked once it is open.
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    return -1;
  }
  const int length = ReadOpenFile(fd, buffer, capacity);
  ::close(fd);
  return length;
}

int StartTcp() { return 0; }
void StopTcp() {}

TcpSocket OpenTcp(int& error) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    error = LastWinsockError();
    return kNoTcpSocket;
  }
  return fd;
}

int ConnectLoopback(TcpSocket socket, std::uint16_t port) {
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

int SendAll(TcpSocket socket, const void* data, int length) {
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

int ReceiveSome(TcpSocket socket, void* buffer, int length, int& error) {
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
int ReceiveArrived(TcpSocket socket, void* buffer, int length, int& error) {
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

int ReceiveWithin(TcpSocket socket, void* buffer, int length, int timeoutMs, int& error) {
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

int WaitTcpReadable(TcpSocket socket, std::uint32_t timeoutMs) {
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

int TcpBytesWaiting(TcpSocket socket, std::uint32_t& count) {
  int waiting = 0;
  if (::ioctl(static_cast<int>(socket), FIONREAD, &waiting) != 0) {
    return LastWinsockError();
  }
  count = static_cast<std::uint32_t>(waiting);
  return 0;
}

int ShutdownTcp(TcpSocket socket) {
  return ::shutdown(static_cast<int>(socket), SHUT_RDWR) == 0 ? 0 : LastWinsockError();
}

// On Linux, shutdown ends a recv or poll blocked in another thread; close
// alone would not.
void InterruptTcp(TcpSocket socket) { ::shutdown(static_cast<int>(socket), SHUT_RDWR); }

void CloseTcp(TcpSocket socket) { ::close(static_cast<int>(socket)); }

}  // namespace vorn::platform::sim
