// The operations of the record floor behind the exports (record_access.cpp):
// GetData and PutData. exports/operations.h checks them against the list.
#pragma once

#include <cstdint>

#include "driver/driver.h"
#include "vorn/vorn.h"

namespace vorn::ops {

std::uint32_t GetData(Driver& driver, std::int32_t number, std::int32_t timeout, DeviceData* record);
std::uint32_t PutData(Driver& driver, std::int32_t number, std::int32_t timeout, DeviceData* record);

}  // namespace vorn::ops
