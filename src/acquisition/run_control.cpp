// StopDSP: resets the driver's run flags and exclusive-access flags of a
// device without talking to it.
#include "driver/call_frame.h"
#include "driver/operations.h"
#include "record/device_data.h"

namespace vorn::ops {

std::uint32_t StopDSP(Driver& driver, std::int32_t number, std::int32_t timeout) {
  return RunFrame(driver, number, timeout, rules::kRecord, nullptr, [&](Frame& frame) -> std::uint32_t {
    SharedRecord& shared = frame.table.Record[frame.slot];
    for (std::size_t i = 0; i < 4; ++i) {
      SharedField<char>(shared, offsetof(DeviceData, deviceText) + i).store(0);
    }
    VORN_SHARED_FIELD(shared, adcRunning).store(0);
    VORN_SHARED_FIELD(shared, dacRunning).store(0);
    VORN_SHARED_FIELD(shared, accessWord).fetch_and(0x00FF);
    return ResultOk;
  });
}

}  // namespace vorn::ops
