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

}  // namespace vorn::engine
