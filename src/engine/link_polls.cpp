#include "engine/link_polls.h"

#include "platform/bluetooth.h"
#include "platform/kernel.h"

namespace vorn::engine {

std::uint32_t BytesWaitingNow(Worker& worker) {
  std::uint32_t waiting = 0;
  // A failed query is read as nothing waiting: the poll goes on.
  if (platform::BytesWaiting(worker.link.socket(), waiting) != 0) return 0;
  return waiting;
}

PollEnd AwaitBytes(Worker& worker, std::int32_t& stop, std::uint32_t bytes, const PollLimits& limits) {
  for (std::uint32_t waited = 0;; waited += limits.stepMs) {
    if (Load(stop) == 1) return PollEnd::Stopped;
    if (limits.whileConnectedOnly && worker.link.m_bConnected.load() == 0) return PollEnd::LinkClosed;
    if (BytesWaitingNow(worker) >= bytes) return PollEnd::Ready;
    if (limits.limitMs != 0 && waited >= limits.limitMs) return PollEnd::TimedOut;
    platform::SleepMs(limits.stepMs);
  }
}

}  // namespace vorn::engine
