// Bounded waits on a device's link, seen through a family's exports as an
// application sees it: the link noticed down, and the device working again.
// Each answers how long it took, for the tests that print their recovery
// times, or nothing when `bound` passed first.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>

#include "vorn/vorn.h"

namespace vorn::testing {

// A family's GetReady and GetInfo (both families' have the same form).
using GetReadyExport = decltype(&VornGetReady_4848);
using GetInfoExport = decltype(&VornGetInfo_4848);

// Polls `done` every `step` until it holds or `bound` has passed.
std::optional<std::chrono::milliseconds> AwaitWithin(std::chrono::milliseconds bound, const std::function<bool()>& done,
                                                     std::chrono::milliseconds step = std::chrono::milliseconds(20));

// Until GetReady of `slot` answers that the link is down (polled every 5 ms).
std::optional<std::chrono::milliseconds> AwaitLinkDown(GetReadyExport getReady, std::int32_t slot,
                                                       std::chrono::milliseconds bound);

// Until the device of `slot` works again: GetReady answers ready and a
// GetInfo with `timeout` into `record` answers 0 (polled every 100 ms).
std::optional<std::chrono::milliseconds> AwaitLinkWorking(GetReadyExport getReady, GetInfoExport getInfo,
                                                          std::int32_t slot, std::int32_t timeout,
                                                          std::chrono::milliseconds bound, DeviceData& record);

}  // namespace vorn::testing
