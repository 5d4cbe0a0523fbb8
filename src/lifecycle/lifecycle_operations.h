// The operations of the lifecycle floor behind the exports: Open (open.cpp),
// Close (close.cpp), the readiness queries (readiness.cpp).
// exports/operations.h checks them against the list.
#pragma once

#include <cstdint>

#include "driver/driver.h"
#include "vorn/vorn.h"

namespace vorn::ops {

std::uint32_t Open(Driver& driver, std::int32_t number, std::int32_t linkTimeout, std::int32_t commandTimeout,
                   std::int32_t mode);
std::uint32_t Close(Driver& driver, std::int32_t number, std::int32_t timeout);
std::uint32_t GetReady(Driver& driver, std::int32_t number);
std::uint32_t GetReadyExt(Driver& driver, std::int32_t number, std::int32_t ignored, std::int32_t* channel);

}  // namespace vorn::ops
