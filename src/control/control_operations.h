// The operations of the control floor behind the exports: the parameter
// requests (parameter_requests.cpp), the command channel and exclusive access
// (commands.cpp), digital I/O (digital_io.cpp). exports/operations.h checks
// them against the list.
#pragma once

#include <cstdint>

#include "driver/driver.h"
#include "vorn/vorn.h"

namespace vorn::ops {

// A null `record` is allowed: the shared record is still refreshed, only the copy out is skipped.
std::uint32_t GetInfo(Driver& driver, std::int32_t number, std::int32_t timeout, DeviceData* record);
// The merged fields are stored before the send, so they stay in the shared record when it fails;
// `updateCount` rises only on success.
std::uint32_t PutInfo(Driver& driver, std::int32_t number, std::int32_t timeout, DeviceData* record);

// Only whole 512-byte blocks move: a `commandBytes` of 1300 sends 1024, and below 512 nothing is
// sent. On return it holds the bytes completed.
std::uint32_t SendCommand(Driver& driver, std::int32_t number, std::int32_t timeout, DeviceData* record);
std::uint32_t SendCommandEx(Driver& driver, std::int32_t number, std::int32_t timeout, DeviceData* record, void* data);
std::uint32_t ReceiveCommand(Driver& driver, std::int32_t number, std::int32_t timeout, DeviceData* record);
std::uint32_t ReceiveCommandEx(Driver& driver, std::int32_t number, std::int32_t timeout, DeviceData* record,
                               void* data);
std::uint32_t LockCommands(Driver& driver, std::int32_t number);
std::uint32_t UnLockCommands(Driver& driver, std::int32_t number);
// `timeout` reaches only the record read and write; the command lock, shared with LockCommands, is
// waited for without limit.
std::uint32_t Exclusive1Open(Driver& driver, std::int32_t number, std::int32_t timeout);
std::uint32_t Exclusive1Close(Driver& driver, std::int32_t number, std::int32_t timeout);
std::uint32_t Exclusive2Open(Driver& driver, std::int32_t number, std::int32_t timeout);
std::uint32_t Exclusive2Close(Driver& driver, std::int32_t number, std::int32_t timeout);

std::uint32_t SetDigOutEnable(Driver& driver, std::int32_t number, std::int32_t timeout, DeviceData* record);
// An exchange that fails after posting zeroes the shared inputs but leaves the caller's
// `digitalInputs` untouched.
std::uint32_t GetDigInput(Driver& driver, std::int32_t number, std::int32_t timeout, DeviceData* record);
std::uint32_t SetDigOutput(Driver& driver, std::int32_t number, std::int32_t timeout, DeviceData* record);

}  // namespace vorn::ops
