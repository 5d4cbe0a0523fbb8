#include "engine/connect_steps.h"

namespace vorn::engine {

namespace {

constexpr int kAttempts = 2;
constexpr std::uint32_t kErrorPauseMs = 2000;

}  // namespace

void RunConnectSteps(Worker& worker, std::int32_t& stop) {
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    const int error = worker.link.ConnectLink(worker.table.SlotAddress[worker.slot].bytes);
    if (error == 0) break;
    Store(worker.table.LinkStatus[worker.slot], error | kConnectFailedFlag);
  }
  if (Load(worker.table.LinkStatus[worker.slot]) != 0) {
    Store(worker.table.LinkStatus[worker.slot], 0);
    worker.Pause(stop, kErrorPauseMs);
  }
}

}  // namespace vorn::engine
