// The simulator the demo starts when no VORN_BTH_SIM is set: vorn-devsim
// serving one device in a private radio directory of its own, stopped and
// its directory removed when this object goes (on every path out of the
// demo). The program is, in this order of preference: the path VORN_DEVSIM
// names; vorn-devsim beside vornctl (an installed tree); ../devsim/vorn-devsim
// beside vornctl (the build tree); vorn-devsim on PATH.
#pragma once

#include <sys/types.h>

#include <string>

#include "family_api.h"

namespace vornctl {

class DemoSimulator {
 public:
  // Starts the simulator and waits until it serves its device. Throws
  // std::runtime_error, having left nothing behind, when it cannot.
  explicit DemoSimulator(Family family);
  ~DemoSimulator();
  DemoSimulator(const DemoSimulator&) = delete;
  DemoSimulator& operator=(const DemoSimulator&) = delete;

  const std::string& program() const { return program_; }
  const std::string& radio() const { return radio_; }
  const std::string& address() const { return address_; }
  pid_t pid() const { return pid_; }

  // Stops the simulator and removes the radio directory; answers whether
  // the simulator ended on its own when asked.
  bool Stop();

 private:
  std::string program_;
  std::string radio_;
  std::string address_;
  pid_t pid_ = -1;
  int output_ = -1;  // the read end of the simulator's standard output
};

}  // namespace vornctl
