// The faults a simulated device can be told to show, switched on from the
// command line or at run time through the control channel. Each device has
// its own set; a fault given without an address applies to every device.
//
// How faults are written (the same text on the command line and the control
// channel):
//   lose=LIST           SamplePackets with these counters are never sent (the
//                       counter still counts them); LIST is N or N-M, comma
//                       separated: lose=3,10-12
//   restart-at=N[:V]    the packet that would carry counter N carries V
//                       (default 1) instead, and counting goes on from there;
//                       once
//   drop                close the link now (once)
//   drop-after=N        close the link after the device has sent N more
//                       packets (acknowledgements, samples, end packets)
//   reset               abort the link now with a reset instead of a close:
//                       the host's next read or write fails (once)
//   ack-in-stream       answer acknowledged host packets at once, also while
//                       the sample stream runs: the answer arrives between
//                       SamplePackets instead of after the EndPacket
//   refuse              answer 'R' to every handshake, whatever the passkey
//   offline             stop listening: connects are refused at the socket
//                       (the device file stays); an open link is closed
//   stall-handshake     never answer a parameter read request
//   slow-ack=MS         hold every acknowledgement MS milliseconds
//   no-ack              never acknowledge anything
//   skip-ack=K          the K-th acknowledged-kind host packet from now on
//                       gets no acknowledgement (K = 1: the next one)
//   end-at=N            right after the SamplePacket with counter N, an
//                       EndPacket, and the stream goes on; once
//   stray-at=N          right after the SamplePacket with counter N, a packet
//                       of no known kind (d126 0, not all zero), and the
//                       stream goes on; once
//   silent              send nothing at all (no acknowledgements, samples or
//                       end packets; the stream's counter stands still) but
//                       keep the link open and read what the host sends
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sample_stream.h"
#include "wire_packet.h"

namespace vorn::devsim {

struct CounterRange {
  std::uint64_t first = 0;
  std::uint64_t last = 0;
};

struct FaultSet {
  std::vector<CounterRange> lose;
  std::optional<CounterJump> restart;
  bool dropNow = false;
  bool resetNow = false;
  bool ackInStream = false;
  std::optional<std::uint64_t> dropAfter;  // packets still to send before the link is closed
  bool refuse = false;
  bool offline = false;
  bool stallHandshake = false;
  std::uint32_t slowAckMs = 0;
  bool noAck = false;
  std::vector<std::uint64_t> skipAck;  // ordinals of acknowledged-kind host packets left unanswered
  bool silent = false;
  std::optional<std::uint64_t> endAt;    // counter after which an EndPacket goes out
  std::optional<std::uint64_t> strayAt;  // counter after which a stray packet goes out

  bool Loses(std::uint64_t counter) const;
};

// One parsed fault, applied to one device's set or to all.
struct FaultRequest {
  std::string kind;
  std::vector<CounterRange> ranges;  // lose
  CounterJump jump;                  // restart-at
  std::uint64_t number = 0;          // drop-after, slow-ack, skip-ack, end-at, stray-at
};

// Parses "kind[=args]"; on failure answers nothing and sets `error`.
std::optional<FaultRequest> ParseFault(std::string_view text, std::string& error);

// Switches the fault on. `ackOrdinal` is the number of acknowledged-kind
// packets the device has received so far (skip-ack counts from there).
void ApplyFault(FaultSet& faults, const FaultRequest& request, std::uint64_t ackOrdinal);

// Switches off one kind of fault, or every fault when `kind` is empty.
// Answers false for an unknown kind.
bool ClearFault(FaultSet& faults, std::string_view kind);

// Whether the acknowledgement of host packet number `ackOrdinal` (counted
// from 1) of `kind` is held back by a fault; a skip-ack entry it matches is
// used up.
bool AckSuppressed(FaultSet& faults, HostKind kind, std::uint64_t ackOrdinal);

// The faults switched on, as texts like those that switch them on, for the
// report.
std::vector<std::string> DescribeFaults(const FaultSet& faults);

}  // namespace vorn::devsim
