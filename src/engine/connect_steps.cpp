/*
 * Connects on the calling worker's thread and returns no result; a recorded error is cleared
 * before the pause.
 */
#include "engine/connect_steps.h"

namespace vorn::engine {

namespace {

constexpr int kAttempts = 2;
constexpr std::uint32_t kErrorPauseMs = 2000;

}  // namespace

void RunConnectSteps(Worker& worker, std::int32_t& stop) {
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    const int error = worker.link.ConnectLink(worker.state.Address.bytes);
    if (error == 0) break;
    Store(worker.state.LinkStatus, error | kConnectFailedFlag);
  }
  // Also true when the second attempt succeeded after a failed first: success does not reset the
  // status.
  if (Load(worker.state.LinkStatus) != 0) {
    Store(worker.state.LinkStatus, 0);
    worker.Pause(stop, kErrorPauseMs);
  }
}

}  // namespace vorn::engine
