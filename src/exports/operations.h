// The operations behind the exports: one function per operation, given the
// family's driver and the export's own arguments, declared by the floor that
// defines it. exports.cpp makes both families' exports from the list; each
// operation of the list must be declared exactly as the list gives it, or the
// build fails here.
#pragma once

#include <cstdint>
#include <type_traits>

#include "acquisition/acquisition_operations.h"
#include "control/control_operations.h"
#include "driver/driver.h"
#include "lifecycle/lifecycle_operations.h"
#include "record/record_operations.h"
#include "vorn/vorn.h"
#include "vorn/vorn_operations.h"

#define VORN_UNPACK(...) __VA_ARGS__

namespace vorn::ops {

#define VORN_CHECK_OPERATION(name, parameters, arguments)                                            \
  static_assert(std::is_same_v<decltype(&name), std::uint32_t (*)(Driver&, VORN_UNPACK parameters)>, \
                #name " is declared as the operation list gives it");
VORN_COMMON_OPERATIONS(VORN_CHECK_OPERATION)
VORN_OSC_ONLY_OPERATIONS(VORN_CHECK_OPERATION)
VORN_DATA_ADDRESS_OPERATIONS(VORN_CHECK_OPERATION)
VORN_JOURNAL_OPERATIONS(VORN_CHECK_OPERATION)
#undef VORN_CHECK_OPERATION

}  // namespace vorn::ops
