// The sample stream of one device: its packet counter, its pacing on a
// steady clock, and the SamplePackets it produces.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

#include "waveform.h"
#include "wire_packet.h"

namespace vorn::devsim {

using Clock = std::chrono::steady_clock;

struct StreamRate {
  bool unlimited = false;         // as fast as the socket takes them
  double packetsPerSecond = 400;  // when not unlimited
};

// A one-time jump of the counter: the packet slot that would carry `at`
// carries `to` instead, and counting goes on from there.
struct CounterJump {
  std::uint64_t at = 0;
  std::uint64_t to = 1;
};

class SampleStream {
 public:
  // A new run: the counter starts again at 1 and the schedule at `now`.
  void Start(Clock::time_point now, StreamRate rate);
  void Stop() { running_ = false; }
  bool Running() const { return running_; }

  // A new rate, or the end of a pause: the schedule starts again at `now`
  // so that the time the stream did not run is not made up in a burst.
  void Reschedule(Clock::time_point now, StreamRate rate);

  // Whether a slot is due at `now`; when it is not, `NextDue` tells when.
  bool SlotDue(Clock::time_point now);
  Clock::time_point NextDue() const;

  // Takes the next slot and answers the counter it carries. `jump` is
  // applied (and cleared) when its counter comes up.
  std::uint64_t TakeSlot(std::optional<CounterJump>& jump);

  // The counter of the last slot taken (lost or not); 0 before the first.
  std::uint64_t LastCounter() const { return lastCounter_; }

 private:
  Clock::time_point DueTime(std::uint64_t slot) const;

  bool running_ = false;
  StreamRate rate_;
  Clock::time_point origin_{};
  std::uint64_t slot_ = 0;  // slots taken since origin_
  std::uint64_t next_ = 1;
  std::uint64_t lastCounter_ = 0;
};

// The SamplePacket with `counter`: the waveform (shifted by `offset`) in
// w0..w251, the counter in d126/d127.
Packet MakeSamplePacket(std::uint64_t counter, const Waveform& waveform, std::uint16_t offset = 0);

}  // namespace vorn::devsim
