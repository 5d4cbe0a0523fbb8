#include "broker_process.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

namespace vorn::testing {

namespace {

constexpr int kReadyPatienceMs = 15000;

// A loopback port nobody listens on now.
int FreePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  int port = 0;
  if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) == 0) {
    port = ntohs(address.sin_port);
  }
  if (fd >= 0) ::close(fd);
  return port;
}

bool Connectable(const std::string& host, int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  ::inet_pton(AF_INET, host.c_str(), &address.sin_addr);
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  const bool ok = fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  if (fd >= 0) ::close(fd);
  return ok;
}

}  // namespace

bool HaveBroker() {
  for (const char* path : {"/usr/sbin/nats-server", "/usr/bin/nats-server"}) {
    if (::access(path, X_OK) == 0) return true;
  }
  return false;
}

BrokerProcess::BrokerProcess(const std::string& directory, const std::vector<BrokerUser>& users,
                             const std::string& address)
    : directory_(directory), address_(address), port_(FreePort()) {
  std::string config = "listen: " + address + ":" + std::to_string(port_) + "\n" + "jetstream {\n  store_dir: \"" +
                       directory_ + "/store\"\n  max_file_store: 1G\n  max_memory_store: 64M\n}\n";
  if (!users.empty()) {
    config += "authorization {\n  users = [\n";
    for (const BrokerUser& u : users) config += "    {user: \"" + u.name + "\", password: \"" + u.password + "\"}\n";
    config += "  ]\n}\n";
  }
  WriteFile(directory_ + "/nats.conf", config);
}

BrokerProcess::~BrokerProcess() { Kill(); }

bool BrokerProcess::Start() {
  const char* binary = ::access("/usr/sbin/nats-server", X_OK) == 0 ? "/usr/sbin/nats-server" : "nats-server";
  server_ = std::make_unique<RunningProgram>(
      std::vector<std::string>{binary, "-c", directory_ + "/nats.conf", "-l", directory_ + "/nats.log"});
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kReadyPatienceMs);
  while (std::chrono::steady_clock::now() < deadline) {
    if (Connectable(address_, port_) && Log().find("Server is ready") != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

void BrokerProcess::Kill() {
  if (!server_) return;
  server_->Signal(SIGKILL);
  server_->Wait(5000);
  server_.reset();
}

void BrokerProcess::Signal(int signal) {
  if (server_) server_->Signal(signal);
}

std::string BrokerProcess::Log() const { return ReadFile(directory_ + "/nats.log"); }

}  // namespace vorn::testing
