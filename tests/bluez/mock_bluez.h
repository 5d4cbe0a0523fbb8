// A private D-Bus bus of the test's own, as the system bus of this process
// (DBUS_SYSTEM_BUS_ADDRESS) and of the children it starts, with the mock of
// bluetoothd (mock_bluez.py) on it. The mock's devices are the device files
// of this process's radio directory, which real vorn-devsim processes write.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace vorn::testing {

// Why these tests cannot run here ("" when they can): dbus-daemon is missing.
std::string BusUnavailable();

// A dbus-daemon on a socket in a temp directory of its own; while it runs,
// DBUS_SYSTEM_BUS_ADDRESS names it.
class PrivateBus {
 public:
  PrivateBus();
  ~PrivateBus();
  PrivateBus(const PrivateBus&) = delete;
  PrivateBus& operator=(const PrivateBus&) = delete;

  bool running() const { return pid_ > 0; }
  const std::string& directory() const { return directory_; }

 private:
  pid_t pid_ = -1;
  std::string directory_;
};

struct MockOptions {
  bool adapter = true;
  const char* pairing = "pin";  // or "passkey": which agent request pairing makes
  bool probe = false;           // pairing and connect first offer what must be refused
};

// The mock bluetoothd on a PrivateBus.
class MockBluez {
 public:
  explicit MockBluez(const PrivateBus& bus, const MockOptions& options = {});
  ~MockBluez();
  MockBluez(const MockBluez&) = delete;
  MockBluez& operator=(const MockBluez&) = delete;

  // Whether it came up and owns org.bluez.
  bool running() const { return pid_ > 0; }

  // The calls it has seen so far, one line each ("StartDiscovery",
  // "agent-answer pin 2468", ...).
  std::vector<std::string> Calls() const;
  bool Saw(const std::string& line) const;

 private:
  pid_t pid_ = -1;
  int input_ = -1;  // its stdin: it ends when this closes
  std::string log_;
};

}  // namespace vorn::testing
