// A real nats-server with JetStream for a test: on a loopback port of its
// own, its store in the test's directory, optionally with users; killed
// when it goes. Kill and Start again keep the port and the store, as a
// broker restarted by its service manager does.
#pragma once

#include <memory>
#include <string>

#include "process_runner.h"

namespace vorn::testing {

struct BrokerUser {
  std::string name;
  std::string password;
};

class BrokerProcess {
 public:
  // `users` empty: anyone may connect. `address`: where it listens.
  BrokerProcess(const std::string& directory, const std::vector<BrokerUser>& users = {},
                const std::string& address = "127.0.0.1");
  ~BrokerProcess();

  // Starts it and waits until it takes connections; false when it did not.
  bool Start();
  // SIGKILL, as a crash.
  void Kill();
  void Signal(int signal);
  std::string url() const { return "nats://" + address_ + ":" + std::to_string(port_); }
  // Its log so far.
  std::string Log() const;

 private:
  std::string directory_;
  std::string address_;
  int port_ = 0;
  std::unique_ptr<RunningProgram> server_;
};

// Whether nats-server is installed.
bool HaveBroker();

}  // namespace vorn::testing
