// The thread that plays one device on its loopback port: it accepts the
// host's connection, answers the handshake, reads host packets and writes
// acknowledgements, SamplePackets and EndPackets, with the device's faults
// applied. One host connection at a time; a new connection takes the place
// of the open one (the old one is taken for dead).
//
// Order rules the host relies on:
//   - every acknowledged host packet gets one acknowledgement, in the order
//     the packets came;
//   - while a sample stream runs, nothing but SamplePackets is sent:
//     acknowledgements wait until the stream has ended (unless the fault
//     ack-in-stream sends them at once, between the samples);
//   - a parameter write that starts the stream (input run value 1) is
//     acknowledged first, and the first SamplePacket follows its
//     acknowledgement;
//   - a parameter write that stops the stream (any input run value but 0
//     and 1) ends it with one EndPacket, and the acknowledgements that
//     waited, its own last, follow the EndPacket;
//   - an input run value of 0 leaves the stream as it is.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <thread>
#include <vector>

#include "device.h"
#include "posix_socket.h"

namespace vorn::devsim {

class DeviceSession {
 public:
  // Called (with the device's mutex held) when the device had to move to
  // another port, so its registration can follow.
  using PortChanged = std::function<void(std::uint16_t port)>;

  DeviceSession(Device& device, PortChanged onPortChanged);
  ~DeviceSession();
  DeviceSession(const DeviceSession&) = delete;
  DeviceSession& operator=(const DeviceSession&) = delete;

  // Opens the listener; throws std::runtime_error when it cannot.
  void Listen();
  void Start();
  // Asks the thread to end and waits for it; the sockets are closed then.
  void Stop();
  // Tells the thread that the device's settings or faults changed.
  void Wake() const { wake_.Wake(); }

 private:
  struct Link {
    Fd fd;
    bool handshakeDone = false;
    std::vector<std::uint8_t> in;
    std::vector<std::uint8_t> out;
    std::size_t outHead = 0;
    bool closeWhenFlushed = false;   // drop-after reached: close once the last packet is out
    std::uint64_t queuedBytes = 0;   // bytes put into `out`, ever
    std::uint64_t flushedBytes = 0;  // bytes handed to the socket, ever
    // SamplePackets not yet wholly handed to the socket: (queuedBytes at
    // their end, counter), oldest first.
    std::deque<std::pair<std::uint64_t, std::uint64_t>> unsentSamples;
    std::size_t Pending() const { return out.size() - outHead; }
  };
  struct PendingAck {
    Packet packet;
    Clock::time_point receivedAt;
    bool startsStream = false;
  };
  enum class LinkEnd { ByHost, ByFault, ResetByFault, Replaced, Refused, Shutdown };

  void Run();
  void Iterate();
  long WaitNanos(Clock::time_point now) const;
  void ApplyControl(Clock::time_point now);
  void EndSilence(Clock::time_point now);
  void Relisten();
  void Accept(Clock::time_point now);
  void Read(Clock::time_point now);
  void TakeHandshake();
  void TakePackets(Clock::time_point now);
  void TakePacket(const Packet& packet, Clock::time_point now);
  bool StartPending() const;
  void StartStream(Clock::time_point now);
  void StopStream();
  void Produce(Clock::time_point now);
  void ReleaseAcks(Clock::time_point now);
  void GenerateSamples(Clock::time_point now);
  void AppendInsertedAfter(std::uint64_t counter);
  void Append(const Packet& packet);
  void AppendSample(std::uint64_t counter);
  void LogSentSamples(const SentPacketTime& sendTime);
  void Flush();
  void EndLink(LinkEnd why);
  bool Sending() const;
  bool Overwhelmed() const;

  Device& device_;
  PortChanged onPortChanged_;
  WakePipe wake_;
  Fd listener_;
  std::optional<Link> link_;
  std::deque<PendingAck> pending_;
  bool wasSilent_ = false;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

}  // namespace vorn::devsim
