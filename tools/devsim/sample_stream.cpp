#include "sample_stream.h"

#include <cmath>

#include "waveform.h"

namespace vorn::devsim {

namespace {

// How far the stream may fall behind its schedule (a host that does not
// read) before the schedule gives up the lost time instead of sending it in
// one burst later.
constexpr std::chrono::seconds kMaxBacklog{1};

}  // namespace

void SampleStream::Start(Clock::time_point now, StreamRate rate) {
  running_ = true;
  next_ = 1;
  lastCounter_ = 0;
  Reschedule(now, rate);
}

void SampleStream::Reschedule(Clock::time_point now, StreamRate rate) {
  rate_ = rate;
  origin_ = now;
  slot_ = 0;
}

Clock::time_point SampleStream::DueTime(std::uint64_t slot) const {
  // Each slot's time is computed from the origin, not from the previous
  // slot, so rounding never accumulates into drift.
  const double nanos = static_cast<double>(slot) * 1e9 / rate_.packetsPerSecond;
  return origin_ + std::chrono::nanoseconds(static_cast<std::int64_t>(std::llround(nanos)));
}

bool SampleStream::SlotDue(Clock::time_point now) {
  if (!running_) return false;
  if (rate_.unlimited) return true;
  const Clock::time_point due = DueTime(slot_);
  if (due > now) return false;
  if (now - due > kMaxBacklog) Reschedule(now, rate_);
  return true;
}

Clock::time_point SampleStream::NextDue() const {
  if (rate_.unlimited) return Clock::time_point::min();
  return DueTime(slot_);
}

std::uint64_t SampleStream::TakeSlot(std::optional<CounterJump>& jump) {
  std::uint64_t counter = next_;
  if (jump && jump->at == counter) {
    counter = jump->to;
    // A jump onto a counter whose low half is 0 lands on the next usable one.
    if (static_cast<std::uint32_t>(counter) == 0) counter = NextCounter(counter);
    jump.reset();
  }
  ++slot_;
  lastCounter_ = counter;
  next_ = NextCounter(counter);
  return counter;
}

Packet MakeSamplePacket(std::uint64_t counter, const Waveform& waveform, std::uint16_t offset) {
  Packet p;
  for (std::size_t k = 0; k < kSamplesPerPacket; ++k) p.SetWord(k, WaveformSample(waveform, counter, k, offset));
  p.SetQWord(126, counter);
  return p;
}

}  // namespace vorn::devsim
