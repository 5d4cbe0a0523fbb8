// The whole simulator: the radio directory, the devices with their
// sessions, and the control channel, started and stopped in order.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "command_line.h"
#include "control_channel.h"
#include "device.h"
#include "device_session.h"
#include "radio_registration.h"

namespace vorn::devsim {

class Simulator {
 public:
  // `onQuit` is called when the control channel asks the simulator to end.
  Simulator(const Options& options, std::function<void()> onQuit);
  ~Simulator();

  // Opens each device's listener, then the control socket, then writes the
  // device files and starts the devices, so that a device file, once seen,
  // means the device and the control channel are served. Throws
  // std::runtime_error.
  void Start();
  // Ends the sessions, removes the device files and the control socket,
  // and writes the report file when one was asked for.
  void Stop();

  std::string Report() const;
  // One line of the control channel.
  std::string Control(const std::string& line);

  // "4848 00112233AABB port 40001" for each device, for the start-up message.
  std::vector<std::string> DeviceLines() const;

 private:
  // The devices a command addresses: the one given after '@', or all.
  std::vector<std::size_t> Targets(const std::optional<std::uint64_t>& address) const;
  std::string ControlFault(const std::string& text);
  std::string ControlClear(const std::string& args);
  std::string ControlSet(const std::string& args);
  void ApplyFaultTo(std::size_t index, const FaultRequest& request);
  void WakeSession(std::size_t index) const;
  static std::uint16_t PortOf(Device& d);
  void Reregister(Device& d, std::uint16_t port);

  Options options_;
  std::function<void()> onQuit_;
  std::unique_ptr<RadioDirectory> radio_;
  std::vector<std::unique_ptr<Device>> devices_;
  std::vector<std::unique_ptr<DeviceSession>> sessions_;
  std::unique_ptr<ControlChannel> control_;
  bool stopped_ = false;
};

}  // namespace vorn::devsim
