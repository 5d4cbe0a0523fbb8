// What a simulated device saw and did, kept for the report. Lists are
// bounded so a long run cannot grow without limit; each keeps its total.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <optional>
#include <vector>

#include "wire_packet.h"

namespace vorn::devsim {

inline constexpr std::size_t kHostKindCount = 8;

struct ConnectionCounts {
  std::uint64_t accepted = 0;               // handshake answered 'A'
  std::uint64_t refused = 0;                // handshake answered 'R' (passkey, malformed or fault)
  std::uint64_t closedByHost = 0;           // the host closed, the socket failed, or the host
                                            // sent on and on without reading the answers
  std::uint64_t droppedByFault = 0;         // drop, drop-after, offline
  std::uint64_t replaced = 0;               // a new connection took the place of an open one
  std::uint64_t partialBytesDiscarded = 0;  // bytes of an unfinished packet when a link ended
};

struct SentCounts {
  std::uint64_t acks = 0;
  std::uint64_t acksSuppressed = 0;  // held back for good by a fault
  std::uint64_t samples = 0;
  std::uint64_t samplesLost = 0;  // slots a fault lost
  std::uint64_t ends = 0;
  std::uint64_t strays = 0;  // packets of no known kind a fault sent
};

// Sequence numbers of the output packets, with the places where one did
// not follow its predecessor by 1 (mod 65536).
struct OutputLog {
  static constexpr std::size_t kMaxSequences = 8192;
  static constexpr std::size_t kMaxGaps = 1024;

  std::uint64_t count = 0;
  std::uint16_t first = 0;
  std::uint16_t last = 0;
  std::vector<std::uint16_t> sequences;                       // the first kMaxSequences
  std::vector<std::pair<std::uint16_t, std::uint16_t>> gaps;  // (previous, next)
  std::uint64_t gapCount = 0;
  std::array<std::uint16_t, 8> lastSamples{};  // w4..w11 of the last one

  void Record(const Packet& p);
};

struct CommandRecord {
  std::uint64_t ordinal = 0;  // among all commands of this device, from 1
  HostKind kind = HostKind::Command;
  std::array<std::uint16_t, 8> words{};  // w0..w7
  bool acked = false;                    // an acknowledgement was (or will be) sent
};

// When the device handed each SamplePacket to its socket: the moment of the
// send that gave the kernel the packet's last byte (read just before that
// send), on CLOCK_MONOTONIC and on UTC (CLOCK_REALTIME), in nanoseconds. Only the last `capacity` packets are
// kept, so a long run stays bounded; `count` and `discarded` are totals.
struct SentPacketTime {
  std::uint64_t counter = 0;
  std::int64_t monotonicNs = 0;
  std::int64_t utcNs = 0;
};

struct SendLog {
  static constexpr std::size_t kDefaultCapacity = 1024;
  static constexpr std::size_t kMaxCapacity = std::size_t{1} << 20;

  std::size_t capacity = kDefaultCapacity;
  std::uint64_t count = 0;      // SamplePackets handed to the socket
  std::uint64_t discarded = 0;  // SamplePackets made but never handed over: the link ended first
  std::deque<SentPacketTime> recent;

  void Record(const SentPacketTime& sent);
  void SetCapacity(std::size_t packets);
};

struct Observations {
  static constexpr std::size_t kMaxRunValues = 4096;
  static constexpr std::size_t kMaxCommands = 256;
  static constexpr std::size_t kMaxLostCounters = 1024;

  std::array<std::uint64_t, kHostKindCount> received{};  // by HostKind
  std::uint64_t receivedTotal = 0;
  std::uint64_t ackableReceived = 0;  // host packets of acknowledged kinds
  ConnectionCounts connections;
  SentCounts sent;
  std::vector<std::pair<std::int16_t, std::int16_t>> runValues;  // (input, output) of each parameter write
  std::uint64_t runValueCount = 0;
  std::optional<Packet> lastParamWrite;
  OutputLog outputs;
  std::deque<CommandRecord> commands;  // the last kMaxCommands
  std::uint64_t commandCount = 0;
  std::uint64_t streamRuns = 0;
  std::vector<std::uint64_t> lostCounters;  // the first kMaxLostCounters
  SendLog sendLog;

  void CountReceived(HostKind kind);
  void RecordRunValues(const Packet& paramWrite);
  void RecordCommand(const Packet& p, HostKind kind, bool acked);
  void RecordLost(std::uint64_t counter);
};

}  // namespace vorn::devsim
