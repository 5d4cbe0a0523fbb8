// LinkSupervisorThread: the fourth worker thread of a 4848 device. At a slow
// pace set by LinkTimeout it checks the device by reading its parameters;
// when the check fails, or a command send has failed, it closes the link,
// pairs the device again, reconnects, writes the configuration back and
// restarts acquisition that was running at the last good check.
#pragma once

#include <cstdint>

#include "engine/worker.h"

namespace vorn::engine {

// The exit code of a supervisor that gave the device up.
inline constexpr std::uint32_t kSupervisorGaveUp = 4444;

std::uint32_t LinkSupervisorThread(WorkerStart& start);

}  // namespace vorn::engine
