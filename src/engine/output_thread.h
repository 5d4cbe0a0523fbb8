// OutputThread: while output runs, reads the output ring cyclically and sends
// it to the device as numbered OutputPackets. While input acquisition is
// stopped it sends 20 packets and holds; once input runs it streams without
// limit.
#pragma once

#include <cstdint>

#include "engine/worker.h"

namespace vorn::engine {

// `start.view` is the thread's own view of the output ring; `start.buffer`
// its staging area.
std::uint32_t OutputThread(WorkerStart& start);

}  // namespace vorn::engine
