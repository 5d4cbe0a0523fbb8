// Small owners and helpers around POSIX descriptors and sockets.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

namespace vorn::devsim {

// Owns one file descriptor and closes it.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) Reset(std::exchange(other.fd_, -1));
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { Reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  void Reset(int fd = -1);

 private:
  int fd_ = -1;
};

// A pipe whose write end any thread (or a signal handler) pokes to wake a
// poll on its read end.
class WakePipe {
 public:
  WakePipe();
  int readFd() const { return read_.get(); }
  void Wake() const;  // async-signal-safe
  void Drain() const;

 private:
  Fd read_, write_;
};

// Writes all of `text` to `fd`; answers false on an error.
bool WriteAll(int fd, const std::string& text);

// A TCP listener on 127.0.0.1:port (0: any free port); answers the socket
// and the port it got. Throws std::runtime_error on failure.
std::pair<Fd, std::uint16_t> ListenOnLoopback(std::uint16_t port);

// The text of errno, for messages.
std::string ErrnoText();

}  // namespace vorn::devsim
