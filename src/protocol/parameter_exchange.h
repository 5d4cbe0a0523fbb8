// The parameter exchange through the command channel: a ParamWrite built
// from the shared record and sent by the control thread (PutInfo, Start,
// Stop), and the parse of a device's parameter answer into the shared record
// (GetInfo and the control thread's first connection).
#pragma once

#include <cstdint>

#include "driver/call_frame.h"
#include "driver/device_table.h"
#include "protocol/link_packet.h"

namespace vorn {

// SendParameters' answers.
enum class SendResult : std::uint32_t {
  Done = 0,
  NoToken = 1,       // ThreadSignal not obtained before the request
  NotCompleted = 2,  // the request did not complete in time
};

// Builds the ParamWrite with the two run values from the slot's shared
// record into the slot's CommandSlot and has the control thread send it and
// read the answer. The caller holds the slot's DataLock.
SendResult SendParameters(Frame& frame, std::uint16_t inputRun, std::uint16_t outputRun);

// The image built from the slot's shared record: a ParamWrite with run
// values 0 and 0, or, with `readRequest`, the ParamReadRequest.
LinkPacket ImageOfSharedRecord(DeviceTable& table, const Family& family, int slot, bool readRequest);

// Parses the parameter answer that lies in the slot's CommandSlot into the
// slot's shared record and diagnostic values.
void ParseReplyIntoSlot(DeviceTable& table, const Family& family, int slot);

// GetInfo and PutInfo of a slot mapped already (the link supervisor's check
// and reconnect).
std::uint32_t GetInfoOnSlot(Driver& driver, DeviceTable& table, int slot, std::int32_t timeout, DeviceData* record);
std::uint32_t PutInfoOnSlot(Driver& driver, DeviceTable& table, int slot, std::int32_t timeout, DeviceData* record);

// The slot's CommandSlot image, read or written whole.
LinkPacket ReadCommandSlot(DeviceTable& table, int slot);
void WriteCommandSlot(DeviceTable& table, int slot, const LinkPacket& image);

}  // namespace vorn
