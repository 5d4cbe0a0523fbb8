// What the device does with one packet from the host: record it, change its
// state, and build its answer.
#pragma once

#include <cstdint>
#include <optional>

#include "device.h"
#include "wire_packet.h"

namespace vorn::devsim {

// What a run value of a parameter write (w2 for the input side, w3 for the
// output side) asks of its side. The host sends 1 to start a side, -1 to
// stop it, and 0 when it means to leave the side as it is: it stops or
// starts the output side with an input run value of 0, and writes the
// configuration (run values 0, 0) while a stream runs.
enum class RunChange { Keep, Start, Stop };

RunChange RunChangeOf(std::uint16_t runValue);

struct HostPacketOutcome {
  HostKind kind = HostKind::Command;
  std::optional<Packet> ack;          // the answer to send, unless a fault holds it back
  RunChange input = RunChange::Keep;  // what a parameter write asks of the sample stream
};

// Handles `packet` on `device`, whose mutex the caller holds.
HostPacketOutcome HandleHostPacket(Device& device, const Packet& packet);

}  // namespace vorn::devsim
