// The subcommands of vornctl. Each answers the exit status; a failed library
// call is thrown as CallFailed, an interrupt before anything was kept as
// InterruptedError, wrong input found late (a waveform file) as UsageError.
#pragma once

#include "command_line.h"

namespace vornctl {

int RunVersion();
int RunDemo(const Options& options);
int RunDiscover(const Options& options);
int RunStatus(const Options& options);
int RunInfo(const Options& options);
int RunAcquire(const Options& options);
int RunMonitor(const Options& options);
int RunOutput(const Options& options);
int RunDio(const Options& options);
int RunCommand(const Options& options);

}  // namespace vornctl
