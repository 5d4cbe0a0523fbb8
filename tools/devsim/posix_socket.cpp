/*
 * Wraps descriptors, a wake-up pipe and a loopback listener. Fd closes what it holds, so a
 * constructor or function that throws midway leaks no descriptor already handed to one. Failures
 * in creating a pipe or listener are thrown with the errno text, while WriteAll reports its own
 * through its result.
 */
#include "posix_socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace vorn::devsim {

void Fd::Reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

WakePipe::WakePipe() {
  int fds[2];
  // Both ends are non-blocking: Wake returns at once on a full pipe, and the loop in Drain ends
  // when the pipe is empty.
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) throw std::runtime_error("pipe: " + ErrnoText());
  read_.Reset(fds[0]);
  write_.Reset(fds[1]);
}

void WakePipe::Wake() const {
  const char byte = 1;
  // A full pipe already wakes the reader, so a failed write loses nothing.
  [[maybe_unused]] ssize_t n = ::write(write_.get(), &byte, 1);
}

void WakePipe::Drain() const {
  char buffer[64];
  while (::read(read_.get(), buffer, sizeof buffer) > 0) {
  }
}

bool WriteAll(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    // A signal before any byte was written is retried; a short write just advances `done` and
    // loops.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

std::pair<Fd, std::uint16_t> ListenOnLoopback(std::uint16_t port) {
  Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd.valid()) throw std::runtime_error("socket: " + ErrnoText());
  const int on = 1;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    throw std::runtime_error("bind 127.0.0.1:" + std::to_string(port) + ": " + ErrnoText());
  }
  if (::listen(fd.get(), 8) != 0) throw std::runtime_error("listen: " + ErrnoText());
  // For port 0 the system picks the port at bind, so the address is read back to learn it.
  socklen_t length = sizeof address;
  ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&address), &length);
  return {std::move(fd), ntohs(address.sin_port)};
}

std::string ErrnoText() { return std::strerror(errno); }

}  // namespace vorn::devsim
