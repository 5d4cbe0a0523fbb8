// ReceiveThread: moves the device's SamplePackets into the input ring while
// acquisition runs (filling gaps of lost packets with zeros) and empties the
// link of what is left of the stream after a stop.
#pragma once

#include <cstdint>

#include "engine/worker.h"

namespace vorn::engine {

// `start.view` is the thread's own view of the input ring; `start.buffer`
// its work buffer.
std::uint32_t ReceiveThread(WorkerStart& start);

}  // namespace vorn::engine
