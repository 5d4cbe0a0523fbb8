// A moment of the link's send path that no outside event can hit, for the
// tests: right after a counted packet has gone out. The library itself never
// sets it.
#pragma once

#include <atomic>

namespace vorn::link::hooks {

// Called by SendCounted, when set, once its packet has been written and
// before the call returns.
inline std::atomic<void (*)()> afterCountedSend{nullptr};

}  // namespace vorn::link::hooks
