// The state of one simulated device that its session thread and the control
// channel share: everything here is guarded by `mutex`.
#pragma once

#include <cstdint>
#include <mutex>

#include "device_profile.h"
#include "faults.h"
#include "observations.h"
#include "parameter_reply.h"
#include "sample_stream.h"

namespace vorn::devsim {

// Where the device's one host connection stands.
enum class LinkState { None, Handshake, Up };

struct Device {
  Device(const DeviceProfile& p, StreamRate r, std::size_t sendLogCapacity)
      : profile(p),
        config(p),
        rate(r),
        waveform(p.waveform),
        digitalInputs(p.digitalInputs),
        outputLineMask(p.outputLineMask) {
    seen.sendLog.SetCapacity(sendLogCapacity);
  }

  std::mutex mutex;
  const DeviceProfile profile;
  DeviceConfiguration config;
  FaultSet faults;
  Observations seen;
  StreamRate rate;
  Waveform waveform;  // what the next SamplePackets carry
  SampleStream stream;
  std::uint32_t digitalInputs;
  std::uint32_t outputLineMask;
  bool outputRunning = false;  // the output run value of the last parameter write was 1
  LinkState link = LinkState::None;
  bool listening = false;       // connects reach the device (not offline)
  std::size_t pendingAcks = 0;  // acknowledgements waiting to be sent
  std::uint16_t port = 0;       // where the device listens (0 while offline before the first listen)
  Clock::time_point startedAt = Clock::now();
};

}  // namespace vorn::devsim
