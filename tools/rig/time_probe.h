// Clocks across hosts. Each publishing host answers time probes on
// vorn.<rig>.<host>.time with its monotonic and wall clocks; a recorder
// asks several times and keeps the exchange of the shortest round trip,
// whose midpoint is closest to the moment the host read its clock. The
// offset maps the host's block times onto the recorder's own clock: the
// error is at most half that round trip.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "connection.h"

namespace vorn::rig {

// Answers probes for `host` until destroyed.
class TimeResponder {
 public:
  TimeResponder(Connection& connection, const std::string& rig, const std::string& host);
  ~TimeResponder();
  TimeResponder(const TimeResponder&) = delete;
  TimeResponder& operator=(const TimeResponder&) = delete;

 private:
  natsSubscription* subscription_ = nullptr;
};

struct ClockProbe {
  std::int64_t localNs = 0;       // the recorder's monotonic clock at the exchange's midpoint
  std::int64_t offsetNs = 0;      // the host's monotonic clock minus the recorder's
  std::int64_t roundTripNs = 0;   // of the exchange kept
  std::int64_t wallOffsetNs = 0;  // the host's wall clock minus the recorder's
};

// `exchanges` probes of `host`, each waiting up to `timeoutMs`; nothing
// when none was answered.
std::optional<ClockProbe> ProbeHost(Connection& connection, const std::string& rig, const std::string& host,
                                    int exchanges, int timeoutMs);

}  // namespace vorn::rig
