#include "control_channel.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <list>
#include <stdexcept>

namespace vorn::devsim {

namespace {

// A command line longer than this is not a command; the client is dropped.
constexpr std::size_t kMaxLine = 4096;

sockaddr_un AddressOf(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  return address;
}

// Removes a socket file left behind by a simulator that is gone; refuses a
// path that is something else or that a live simulator still serves.
void ClearStaleSocket(const std::string& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return;
  if (!S_ISSOCK(info.st_mode)) throw std::runtime_error("control path exists and is not a socket: " + path);
  Fd probe(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const sockaddr_un address = AddressOf(path);
  if (::connect(probe.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
    throw std::runtime_error("control socket is in use by another simulator: " + path);
  }
  ::unlink(path.c_str());
}

bool WouldBlock() { return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR; }

}  // namespace

struct ControlChannel::Client {
  Fd fd;
  std::string in;
  std::string out;
};

// Reads what the client sent and answers each whole line; answers false
// when the client is gone or sent a line too long to be a command.
bool ControlChannel::Serve(Client& c) {
  char buffer[1024];
  const ssize_t n = ::recv(c.fd.get(), buffer, sizeof buffer, MSG_DONTWAIT);
  if (n == 0 || (n < 0 && !WouldBlock())) return false;
  if (n > 0) c.in.append(buffer, static_cast<std::size_t>(n));
  for (std::size_t nl; (nl = c.in.find('\n')) != std::string::npos;) {
    std::string line = c.in.substr(0, nl);
    c.in.erase(0, nl + 1);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    c.out += handler_(line) + "\n";
  }
  return c.in.size() <= kMaxLine;
}

// Sends what the client is owed; answers false when the client is gone.
bool ControlChannel::Flush(Client& c) {
  while (!c.out.empty()) {
    const ssize_t n = ::send(c.fd.get(), c.out.data(), c.out.size(), MSG_NOSIGNAL);
    if (n < 0 && WouldBlock()) return true;
    if (n <= 0) return false;
    c.out.erase(0, static_cast<std::size_t>(n));
  }
  return true;
}

ControlChannel::ControlChannel(std::string path, Handler handler)
    : path_(std::move(path)), handler_(std::move(handler)) {}

ControlChannel::~ControlChannel() { Stop(); }

void ControlChannel::Start() {
  ClearStaleSocket(path_);
  Fd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!listener.valid()) throw std::runtime_error("control socket: " + ErrnoText());
  const sockaddr_un address = AddressOf(path_);
  // Only the simulator's user may steer it: the socket is created 0600.
  const mode_t oldMask = ::umask(0177);
  const int bound = ::bind(listener.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
  ::umask(oldMask);
  if (bound != 0) throw std::runtime_error("cannot bind control socket " + path_ + ": " + ErrnoText());
  if (::listen(listener.get(), 8) != 0) {
    const std::string reason = ErrnoText();
    ::unlink(path_.c_str());
    throw std::runtime_error("control socket listen: " + reason);
  }
  // From here on the socket file is ours, and Stop removes it.
  listener_ = std::move(listener);
  thread_ = std::thread([this] { Run(); });
}

void ControlChannel::Stop() {
  stopping_ = true;
  wake_.Wake();
  if (thread_.joinable()) thread_.join();
  if (listener_.valid()) {
    listener_.Reset();
    ::unlink(path_.c_str());
  }
}

void ControlChannel::Run() {
  std::list<Client> clients;
  while (!stopping_) {
    std::vector<pollfd> fds{{wake_.readFd(), POLLIN, 0}, {listener_.get(), POLLIN, 0}};
    // A client is read only once it has taken its answers, so one that
    // asks and never reads cannot make the simulator pile answers up.
    for (const Client& c : clients)
      fds.push_back({c.fd.get(), static_cast<short>(c.out.empty() ? POLLIN : POLLOUT), 0});
    if (::poll(fds.data(), fds.size(), -1) < 0) continue;
    if (fds[0].revents) wake_.Drain();
    std::size_t index = 2;
    for (auto it = clients.begin(); it != clients.end(); ++index) {
      const short events = fds[index].revents;
      bool alive = !(events & (POLLERR | POLLNVAL));
      if (alive && (events & (POLLIN | POLLHUP))) alive = Serve(*it);
      if (alive && !it->out.empty()) alive = Flush(*it);
      it = alive ? std::next(it) : clients.erase(it);
    }
    if (fds[1].revents) {
      const int fd = ::accept4(listener_.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd >= 0) clients.push_back(Client{Fd(fd), {}, {}});
    }
  }
}

}  // namespace vorn::devsim
