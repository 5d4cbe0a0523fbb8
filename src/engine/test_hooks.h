// Values the worker threads read where a test must reach a far-off state in a
// short time (the sequence word's wrap after 65535 packets, a drain that gives
// up after 40 s), or a moment no outside event can hit (between two steps of
// the handshake). The library itself never writes them: they keep the values
// given here.
#pragma once

#include <atomic>
#include <cstdint>

namespace vorn::engine::hooks {

// The output count each pass of the output thread starts from.
inline std::atomic<std::uint32_t> outputFirstCount{0};

// The polls of the receive thread's drain before it gives up: about 40 s at
// one poll every 2 ms.
inline std::atomic<std::uint32_t> drainPolls{20000};

// Called by the control thread, when set, once the device's answer to the
// handshake's ParamReadRequest is in and before the ParamWrite is built.
inline std::atomic<void (*)()> afterParameterRead{nullptr};

// Called by the link supervisor, when set, once it has restored the record of
// an acquisition it starts again and before its Start.
inline std::atomic<void (*)()> beforeRestart{nullptr};

}  // namespace vorn::engine::hooks
