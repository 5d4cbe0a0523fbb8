/*
 * Both link waits are one polling loop with different conditions and steps.
 */
#include "link_waits.h"

#include <thread>

namespace vorn::testing {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

std::optional<milliseconds> AwaitWithin(milliseconds bound, const std::function<bool()>& done, milliseconds step) {
  const Clock::time_point start = Clock::now();
  for (;;) {
    if (done()) return std::chrono::duration_cast<milliseconds>(Clock::now() - start);
    // The bound is looked at only after done has failed, so a bound of 0 still polls once, and a
    // wait can overrun by a step plus the time done takes.
    if (Clock::now() - start >= bound) return std::nullopt;
    std::this_thread::sleep_for(step);
  }
}

std::optional<milliseconds> AwaitLinkDown(GetReadyExport getReady, std::int32_t slot, milliseconds bound) {
  return AwaitWithin(
      bound, [&] { return getReady(slot) == StateLinkDown; }, milliseconds(5));
}

std::optional<milliseconds> AwaitLinkWorking(GetReadyExport getReady, GetInfoExport getInfo, std::int32_t slot,
                                             std::int32_t timeout, milliseconds bound, DeviceData& record) {
  // GetInfo is called only once GetReady answers ready, so record stays untouched by polls before
  // that.
  return AwaitWithin(
      bound, [&] { return getReady(slot) == StateReady && getInfo(slot, timeout, &record) == ResultOk; },
      milliseconds(100));
}

}  // namespace vorn::testing
