#include "stream_heal.h"

#include <stdexcept>
#include <utility>

namespace vornctl {

namespace {

double SecondsBetween(StreamHeal::Clock::time_point from, StreamHeal::Clock::time_point to) {
  return std::chrono::duration<double>(to - from).count();
}

}  // namespace

StreamHeal::StreamHeal(double healSeconds, std::string prefix, std::FILE* out)
    : healSeconds_(healSeconds), prefix_(std::move(prefix)), out_(out) {}

// The 4848 family's supervisor may start the stream again first; a stream
// it started is followed as it is.
void StreamHeal::Look(const DeviceStream& stream) {
  const Clock::time_point now = Clock::now();
  const RingReader& reader = stream.reader();
  const DeviceSession& session = stream.session();
  const bool down = reader.StreamDown() || stream.record().adcRunning == 0;
  if (!down) {
    if (downSince_) {
      if (out_ != nullptr) {
        std::fprintf(out_, "%srecording again after %.1f s\n", prefix_.c_str(), SecondsBetween(*downSince_, now));
      }
      downSince_.reset();
    }
    return;
  }
  if (!downSince_) {
    downSince_ = now;
    hadDrop_ = true;
    lastTry_.reset();
    const std::string cause = reader.StreamDown() ? reader.downCause() : "the acquisition ended";
    if (out_ != nullptr) {
      std::fprintf(out_,
                   "%s%s: starting it again when the device is back (the run ends if that takes more than "
                   "%g s: --heal-limit)\n",
                   prefix_.c_str(), cause.c_str(), healSeconds_);
    }
  }
  const double downFor = SecondsBetween(*downSince_, now);
  if (downFor > healSeconds_) {
    char text[200];
    std::snprintf(text, sizeof text,
                  "%sthe acquisition did not come back within %g s (--heal-limit; the library answers GetReady %u)",
                  prefix_.c_str(), healSeconds_, static_cast<unsigned>(session.api().GetReady(session.number())));
    throw std::runtime_error(text);
  }
  // Started again, by this run or the supervisor: its Start is on the way
  // into the journal.
  if (stream.record().adcRunning != 0) return;
  if (lastTry_ && SecondsBetween(*lastTry_, now) < kRestartTrySeconds) return;
  lastTry_ = now;
  const FamilyApi& api = session.api();
  if (api.GetReady(session.number()) != VornStateReady) return;
  DeviceData record = stream.record();
  record.ioSelect = 0;
  // 0 once the link is up; until then it is tried again.
  api.Start(session.number(), kCommandTimeoutMs, &record);
}

}  // namespace vornctl
