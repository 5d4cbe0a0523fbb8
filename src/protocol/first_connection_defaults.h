// The values the shared record of a device takes at the first connection
// after an Open: from the device's parameter reply and from the family's
// defaults. Later connections to the same opened device skip this, so the
// configuration an application has set survives a lost link.
#pragma once

#include <cstdint>

#include "driver/family.h"
#include "protocol/link_packet.h"
#include "vorn/vorn.h"

namespace vorn {

// Fills `record` (cleared, then parsed from `reply` by ParseParameterReply)
// with the first-connection values of the family. The ring addresses are
// those of the sample rings in the calling process; both families store them
// in adcBufferOrigin and dacBufferOrigin. The 4848 family shows them in
// adcBufferView and dacBufferView as well; the Osc family's views take the
// origins from before (0 in a cleared record) and stay so until Buffer is
// called. Works on a local copy, which the caller stores whole, as it cleared
// the shared record whole before the parameter read.
void FillDefaults(DeviceData& record, const LinkPacket& reply, const Family& family, std::uint32_t adcRingAddress,
                  std::uint32_t dacRingAddress);

}  // namespace vorn
