// The slot's parameter image in the shared table: the ParamWrite or
// ParamReadRequest built from the shared record, the CommandSlot that holds
// the last image or answer, and the parse of a device's parameter answer into
// the shared record (GetInfo and the control thread's first connection).
#pragma once

#include <cstdint>

#include "driver/device_table.h"
#include "protocol/link_packet.h"

namespace vorn {

// The image built from the slot's shared record: a ParamWrite with run
// values 0 and 0, or, with `readRequest`, the ParamReadRequest.
LinkPacket ImageOfSharedRecord(DeviceTable& table, const Family& family, int slot, bool readRequest);

// Parses the parameter answer that lies in the slot's CommandSlot into the
// slot's shared record and diagnostic values.
void ParseReplyIntoSlot(DeviceTable& table, const Family& family, int slot);

// The slot's CommandSlot image, read or written whole.
LinkPacket ReadCommandSlot(DeviceTable& table, int slot);
void WriteCommandSlot(DeviceTable& table, int slot, const LinkPacket& image);

}  // namespace vorn
