// The connect steps the worker threads run when they find the family's link
// down: at most two attempts at the slot's device, a failure recorded in
// LinkStatus (the socket error with bit 0x40 set), then a pause of 2 s while
// a link error is pending. The thread goes on either way: a dead link shows
// at its first send or read.
#pragma once

#include <cstdint>

#include "engine/worker.h"
#include "vorn/vorn.h"

namespace vorn::engine {

inline constexpr std::int32_t kConnectFailedFlag = VornLinkConnectFailed;

// `stop` is the calling thread's stop request: it cuts the pause short.
void RunConnectSteps(Worker& worker, std::int32_t& stop);

}  // namespace vorn::engine
