// The worker threads' look at the link's waiting bytes.
#pragma once

#include <cstdint>

#include "engine/worker.h"

namespace vorn::engine {

// Bytes waiting on the link now (0 when the query fails).
std::uint32_t BytesWaitingNow(Worker& worker);

}  // namespace vorn::engine
