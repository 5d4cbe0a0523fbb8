// A stream of vornctl's own run that ends without the run's Stop (the link
// fell, the device ended it) is started again as soon as the device is
// back, within the run's heal limit: `acquire` and `publish` keep a device's
// run going across a dropped link by the same rule.
#pragma once

#include <chrono>
#include <cstdio>
#include <optional>
#include <string>

#include "device_stream.h"

namespace vornctl {

class StreamHeal {
 public:
  using Clock = std::chrono::steady_clock;

  // `prefix` goes before each line on `out`.
  StreamHeal(double healSeconds, std::string prefix, std::FILE* out);

  // After a look of `stream`: says when its stream ended or came back, and
  // starts it again once the device is ready. Throws when it stays down
  // beyond the heal limit.
  void Look(const DeviceStream& stream);
  // Whether a stream of the run ended without its Stop.
  bool hadDrop() const { return hadDrop_; }

 private:
  static constexpr double kRestartTrySeconds = 0.25;

  double healSeconds_;
  std::string prefix_;
  std::FILE* out_;
  std::optional<Clock::time_point> downSince_;
  std::optional<Clock::time_point> lastTry_;
  bool hadDrop_ = false;
};

}  // namespace vornctl
