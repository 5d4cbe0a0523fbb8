#include "recorded_device.h"

#include <algorithm>
#include <stdexcept>

namespace vornctl {

namespace {

double SecondsBetween(RecordedDevice::Clock::time_point from, RecordedDevice::Clock::time_point to) {
  return std::chrono::duration<double>(to - from).count();
}

}  // namespace

RecordedDevice::RecordedDevice(const DeviceSession& session, const StreamSettings& settings, double healSeconds,
                               const std::string& prefix, std::FILE* out)
    : stream_(session, settings, prefix, out),
      healSeconds_(healSeconds),
      prefix_(prefix),
      out_(out),
      frames_(stream_.channels().size()),
      timeBase_(stream_.channels().size()) {
  frames_.Skip(stream_.samplesToFrameStart());
}

void RecordedDevice::Start() {
  start_ = Clock::now();
  stream_.Start();
  timeBase_.Started(0);
}

void RecordedDevice::Look() {
  TakeNew();
  if (!stream_.attached()) Heal();
}

void RecordedDevice::TakeNew() {
  const std::vector<VornJournalEntry>& entries = stream_.Look();
  if (keepJournal_) journalRead_.insert(journalRead_.end(), entries.begin(), entries.end());
  const DeviceData& record = stream_.record();
  if (record.adcBufferSize > 0) {
    std::uint64_t samples = 0;
    for (const VornJournalEntry& e : entries) samples += std::uint64_t{e.zeroSamples} + e.samples;
    backlog_ = std::min(1.0, static_cast<double>(samples) / record.adcBufferSize);
  }
  timeBase_.Look(SecondsBetween(start_, Clock::now()), stream_.reader().taken());
  frames_.Add(stream_.block(), stream_.session().number());
}

// A stream that ended without the run's Stop: the device is started again
// as soon as its link is back (the 4848 family's supervisor may get there
// first; a stream it started is followed as it is).
void RecordedDevice::Heal() {
  const Clock::time_point now = Clock::now();
  const RingReader& reader = stream_.reader();
  const DeviceSession& session = stream_.session();
  const bool down = reader.StreamDown() || stream_.record().adcRunning == 0;
  if (!down) {
    if (downSince_) {
      std::fprintf(out_, "%srecording again after %.1f s\n", prefix_.c_str(), SecondsBetween(*downSince_, now));
      downSince_.reset();
    }
    return;
  }
  if (!downSince_) {
    downSince_ = now;
    hadDrop_ = true;
    lastTry_.reset();
    const std::string cause = reader.StreamDown() ? reader.downCause() : "the acquisition ended";
    std::fprintf(out_,
                 "%s%s: starting it again when the device is back (the run ends if that takes more than "
                 "%g s: --heal-limit)\n",
                 prefix_.c_str(), cause.c_str(), healSeconds_);
  }
  const double down_for = SecondsBetween(*downSince_, now);
  if (down_for > healSeconds_) {
    char text[200];
    std::snprintf(text, sizeof text,
                  "%sthe acquisition did not come back within %g s (--heal-limit; the library answers GetReady %u)",
                  prefix_.c_str(), healSeconds_, static_cast<unsigned>(session.api().GetReady(session.number())));
    throw std::runtime_error(text);
  }
  // Started again, by this run or the supervisor: its Start is on the way
  // into the journal.
  if (stream_.record().adcRunning != 0) return;
  if (lastTry_ && SecondsBetween(*lastTry_, now) < kRestartTrySeconds) return;
  lastTry_ = now;
  const FamilyApi& api = session.api();
  if (api.GetReady(session.number()) != VornStateReady) return;
  DeviceData record = stream_.record();
  record.ioSelect = 0;
  // 0 once the link is up; until then it is tried again.
  api.Start(session.number(), kCommandTimeoutMs, &record);
}

}  // namespace vornctl
