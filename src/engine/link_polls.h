// Waits of the worker threads on the link: for bytes to arrive, for the
// device's stream to end. Every one of them ends on the thread's stop
// request, and the ones that wait for the device also after a time limit.
#pragma once

#include <cstdint>

#include "engine/worker.h"

namespace vorn::engine {

enum class PollEnd { Ready, Stopped, TimedOut, LinkClosed };

struct PollLimits {
  std::uint32_t stepMs = 1;
  std::uint32_t limitMs = 0;           // 0: no limit but the stop request
  bool whileConnectedOnly = false;     // end when the link is no longer connected
};

// Polls FIONREAD until at least `bytes` are waiting.
PollEnd AwaitBytes(Worker& worker, std::int32_t& stop, std::uint32_t bytes, const PollLimits& limits);

// Bytes waiting on the link now (0 when the query fails).
std::uint32_t BytesWaitingNow(Worker& worker);

}  // namespace vorn::engine
