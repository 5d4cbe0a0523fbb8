// The operations behind the exports: one function per operation, given the
// family's driver and the export's own arguments. exports.cpp makes both
// families' exports from this list.
#pragma once

#include <cstdint>

#include "driver/driver.h"
#include "vorn/vorn.h"
#include "vorn/vorn_operations.h"

#define VORN_UNPACK(...) __VA_ARGS__

namespace vorn::ops {

#define VORN_DECLARE_OPERATION(name, parameters, arguments) std::uint32_t name(Driver& driver, VORN_UNPACK parameters);
VORN_COMMON_OPERATIONS(VORN_DECLARE_OPERATION)
VORN_OSC_ONLY_OPERATIONS(VORN_DECLARE_OPERATION)
VORN_DATA_ADDRESS_OPERATIONS(VORN_DECLARE_OPERATION)
VORN_JOURNAL_OPERATIONS(VORN_DECLARE_OPERATION)
#undef VORN_DECLARE_OPERATION

}  // namespace vorn::ops
