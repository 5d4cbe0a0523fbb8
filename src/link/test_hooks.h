// Moments of the link that no outside event can hit, for the tests: right
// after a counted packet has gone out, while a close of one generation has
// found it current, and in the pause after an answer was read. The library itself never sets them.
#pragma once

#include <atomic>

namespace vorn::link::hooks {

// Called by SendCounted, when set, once its packet has been written and
// before the call returns.
inline std::atomic<void (*)()> afterCountedSend{nullptr};

// Called by CloseLinkOfGeneration, when set, once it has found the link to be
// of the generation it closes and before it takes the socket.
inline std::atomic<void (*)()> onGenerationFound{nullptr};

// Called, when set, by the reader of an AckPacket at the start of the pause
// that follows it.
inline std::atomic<void (*)()> duringAnswerPause{nullptr};

}  // namespace vorn::link::hooks
