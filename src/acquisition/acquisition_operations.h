// The operations of the acquisition floor behind the exports: the rings
// (sample_buffers.cpp), starting and stopping (run_control.cpp), the journal
// (journal_read.cpp). exports/operations.h checks them against the list.
#pragma once

#include <cstdint>

#include "driver/driver.h"
#include "vorn/vorn.h"

namespace vorn::ops {

std::uint32_t BufferSize(Driver& driver, std::int32_t number, std::int32_t timeout, DeviceData* record);
std::uint32_t Buffer(Driver& driver, std::int32_t number, std::int32_t timeout, DeviceData* record);
std::uint32_t RemBuffer(Driver& driver, std::int32_t number, std::int32_t timeout, DeviceData* record);

std::uint32_t Start(Driver& driver, std::int32_t number, std::int32_t timeout, DeviceData* record);
std::uint32_t Stop(Driver& driver, std::int32_t number, std::int32_t timeout, DeviceData* record);
std::uint32_t StopDSP(Driver& driver, std::int32_t number, std::int32_t timeout);
std::uint32_t Flag(Driver& driver, std::int32_t number, std::int32_t timeout, DeviceData* record);

std::uint32_t JournalRead(Driver& driver, std::int32_t number, VornJournalCursor* cursor, VornJournalEntry* entries);

}  // namespace vorn::ops
