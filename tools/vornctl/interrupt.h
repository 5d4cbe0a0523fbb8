// Ctrl-C (SIGINT), SIGTERM and SIGHUP ask vornctl to stop: the library call
// in progress finishes (each is bounded by its time-out), an acquisition
// ends early and keeps what it has, the device is stopped and closed, the
// demo's simulator is stopped, and vornctl exits with 130. A second signal
// ends vornctl at once, after stopping the simulator and removing its radio
// directory.
#pragma once

#include <sys/types.h>

#include <stdexcept>
#include <string>

namespace vornctl {

inline constexpr int kInterruptedExit = 130;

void InstallInterruptHandlers();
bool Interrupted();

// Thrown where an interrupt ends the work before anything is kept.
class InterruptedError : public std::runtime_error {
 public:
  InterruptedError() : std::runtime_error("interrupted") {}
};

// Throws InterruptedError once a stop has been asked for.
void ThrowIfInterrupted();

// Sleeps `ms` milliseconds, or less when a stop is asked for.
void SleepMs(int ms);

// What the second signal must clean up: the simulator's process and its
// radio directory with the files it keeps there. Cleared with pid -1.
void SetEmergencyCleanup(pid_t simulator, const std::string& radio, const std::string& deviceFile,
                         const std::string& controlFile);

}  // namespace vornctl
