/*
 * Measures how far a host's clocks are from the local ones. TimeResponder subscribes Answer to the
 * host's time subject; ProbeHost sends empty requests there, one after the other, and works the
 * offsets out of the 16 bytes that come back. The two ends share only the subject and that byte
 * layout.
 */
#include "time_probe.h"

#include "subjects.h"

namespace vorn::rig {

namespace {

void PutI64(std::uint8_t* at, std::int64_t v) {
  // Shifting the unsigned value fixes the byte order whatever the machine's own; GetI64 reverses
  // it.
  for (int i = 0; i < 8; ++i) at[i] = static_cast<std::uint8_t>(static_cast<std::uint64_t>(v) >> (8 * i));
}

std::int64_t GetI64(const std::uint8_t* at) {
  std::uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v |= static_cast<std::uint64_t>(at[i]) << (8 * i);
  return static_cast<std::int64_t>(v);
}

// The reply: the host's monotonic clock, then its wall clock (ns, LE).
void Answer(natsConnection* nc, natsSubscription*, natsMsg* message, void*) {
  const char* reply = natsMsg_GetReply(message);
  if (reply != nullptr) {
    std::uint8_t clocks[16];
    PutI64(clocks, MonotonicNs());
    PutI64(clocks + 8, WallClockNs());
    natsConnection_Publish(nc, reply, clocks, sizeof clocks);
  }
  // The handler owns the message, so it is destroyed even when there was no reply subject to
  // answer on.
  natsMsg_Destroy(message);
}

}  // namespace

TimeResponder::TimeResponder(Connection& connection, const std::string& rig, const std::string& host) {
  const std::string subject = TimeSubject(rig, host);
  const natsStatus status =
      natsConnection_Subscribe(&subscription_, connection.nats(), subject.c_str(), Answer, nullptr);
  if (status != NATS_OK) throw RigError(StatusText("answering time probes on " + subject, status));
}

TimeResponder::~TimeResponder() {
  if (subscription_ != nullptr) {
    natsSubscription_Unsubscribe(subscription_);
    natsSubscription_Destroy(subscription_);
  }
}

std::optional<ClockProbe> ProbeHost(Connection& connection, const std::string& rig, const std::string& host,
                                    int exchanges, int timeoutMs) {
  const std::string subject = TimeSubject(rig, host);
  std::optional<ClockProbe> best;
  for (int i = 0; i < exchanges; ++i) {
    natsMsg* reply = nullptr;
    const std::int64_t sent = MonotonicNs();
    const std::int64_t sentWall = WallClockNs();
    const natsStatus status = natsConnection_Request(&reply, connection.nats(), subject.c_str(), "", 0, timeoutMs);
    const std::int64_t received = MonotonicNs();
    const std::int64_t receivedWall = WallClockNs();
    if (status != NATS_OK || reply == nullptr) {
      if (reply != nullptr) natsMsg_Destroy(reply);
      continue;
    }
    if (natsMsg_GetDataLength(reply) == 16) {
      const auto* data = reinterpret_cast<const std::uint8_t*>(natsMsg_GetData(reply));
      ClockProbe probe;
      probe.roundTripNs = received - sent;
      // Takes the host's reading as made halfway: sent 1000, received 1400 and a host clock of
      // 5200 give a round trip of 400, a local time of 1200 and an offset of 4000.
      probe.localNs = sent + probe.roundTripNs / 2;
      probe.offsetNs = GetI64(data) - probe.localNs;
      // The wall clock gets a midpoint of its own, since it can be stepped while the monotonic
      // clock runs on.
      probe.wallOffsetNs = GetI64(data + 8) - (sentWall + (receivedWall - sentWall) / 2);
      if (!best || probe.roundTripNs < best->roundTripNs) best = probe;
    }
    natsMsg_Destroy(reply);
  }
  return best;
}

}  // namespace vorn::rig
