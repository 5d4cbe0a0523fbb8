// The exports of both families, made from the one list of operations. Each
// runs its operation on its own family's driver and never lets an exception
// out: a failure is a result code.
#include "exports/operations.h"

namespace vorn {
namespace {

template <typename Operation>
std::uint32_t Guarded(Operation&& operation) noexcept {
  try {
    return operation();
  } catch (...) {
    // The core does not throw on purpose; an exception here can only be a
    // resource failure of the runtime, reported as the device being unusable.
    return ResultNotOpen;
  }
}

}  // namespace
}  // namespace vorn

#define VORN_FAMILY_4848 ::vorn::FamilyId::Adc4848
#define VORN_FAMILY_Osc ::vorn::FamilyId::Osc

#define VORN_DEFINE_EXPORT(family, name, parameters, arguments)                                             \
  extern "C" VORN_API std::uint32_t VORN_CALL Vorn##name##_##family parameters {                            \
    return ::vorn::Guarded(                                                                                 \
        [&] { return ::vorn::ops::name(::vorn::DriverFor(VORN_FAMILY_##family), VORN_UNPACK arguments); }); \
  }
#define VORN_DEFINE_4848(name, parameters, arguments) VORN_DEFINE_EXPORT(4848, name, parameters, arguments)
#define VORN_DEFINE_OSC(name, parameters, arguments) VORN_DEFINE_EXPORT(Osc, name, parameters, arguments)

VORN_COMMON_OPERATIONS(VORN_DEFINE_4848)
VORN_COMMON_OPERATIONS(VORN_DEFINE_OSC)
VORN_OSC_ONLY_OPERATIONS(VORN_DEFINE_OSC)
VORN_DATA_ADDRESS_OPERATIONS(VORN_DEFINE_4848)
VORN_DATA_ADDRESS_OPERATIONS(VORN_DEFINE_OSC)
VORN_JOURNAL_OPERATIONS(VORN_DEFINE_4848)
VORN_JOURNAL_OPERATIONS(VORN_DEFINE_OSC)
