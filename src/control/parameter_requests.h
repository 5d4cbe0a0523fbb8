// The parameter requests an export makes through the command channel: the
// ParamWrite built from the shared record that PutInfo, Start and Stop have
// the control thread send, and GetInfo's parameter read, whose answer is
// parsed into the shared record.
#pragma once

#include <cstdint>

#include "driver/call_frame.h"
#include "driver/device_table.h"

namespace vorn {

// SendParameters' answers.
enum class SendResult : std::uint32_t {
  Done = 0,
  NoToken = 1,       // ThreadSignal not obtained, or the request held back unsent: nothing went out
  NotCompleted = 2,  // the request did not complete in time
  Unanswered = 3,    // the same, for a request that went out: its answer did not come in time
};

// Builds the ParamWrite with the two run values from the slot's shared
// record into the slot's CommandSlot and has the control thread send it and
// read the answer. The caller holds the slot's DataLock. `serial`, when
// given, receives the number of the request posted (0 when none was).
SendResult SendParameters(Frame& frame, std::uint16_t inputRun, std::uint16_t outputRun,
                          std::uint32_t* serial = nullptr);

// What an operation answers when its ParamWrite did not go through, by how.
struct SendFailureCodes {
  std::uint32_t noToken;
  std::uint32_t notCompleted;
};
std::uint32_t FailureCode(SendResult sent, const SendFailureCodes& codes);

// GetInfo and PutInfo of a slot mapped already (the link supervisor's check
// and reconnect).
std::uint32_t GetInfoOnSlot(Driver& driver, DeviceTable& table, int slot, std::int32_t timeout, DeviceData* record);
std::uint32_t PutInfoOnSlot(Driver& driver, DeviceTable& table, int slot, std::int32_t timeout, DeviceData* record);

}  // namespace vorn
