// vornctl: the command-line tool of the vorn library. It reaches the library
// only through its public exports (vorn/vorn.h), as any application does.
#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "command_line.h"
#include "interrupt.h"
#include "results.h"
#include "rig_command_line.h"
#include "subcommands.h"
#include "view_command.h"

namespace {

using namespace vornctl;

// Returns the process's exit code; exceptions from the Run functions pass through to main, which
// reports them.
int Dispatch(const Options& options, const std::string& help) {
  switch (options.subcommand) {
    case Subcommand::Help: std::fputs(help.c_str(), stdout); return 0;
    case Subcommand::Version: return RunVersion();
    case Subcommand::Monitor: return RunMonitor(options);
    case Subcommand::Demo: return RunDemo(options);
    case Subcommand::Discover: return RunDiscover(options);
    case Subcommand::Status: return RunStatus(options);
    case Subcommand::Info: return RunInfo(options);
    case Subcommand::Acquire: return RunAcquire(options);
    case Subcommand::Output: return RunOutput(options);
    case Subcommand::Dio: return RunDio(options);
    case Subcommand::Command: return RunCommand(options);
  }
  // Reached only when the value matches no case; 2 is the exit code of a usage error.
  return 2;
}

// Exit code 2 sets a wrong command line apart from a failed run, for which ReportFailure gives 1
// or 130.
int UsageFailure(const std::string& message) {
  std::fprintf(stderr, "vornctl: %s\n(vornctl --help shows the usage)\n", message.c_str());
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  // Lines reach a pipe as they are printed, so a reader can follow.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const std::vector<std::string> args(argv + 1, argv + argc);
  // Rig and view command lines are recognised from the raw arguments and return here, so
  // ParseCommandLine does not see them.
  if (IsRigCommandLine(args)) return RunRigCommandLine(args);
  if (IsViewCommand(args)) {
    InstallInterruptHandlers();
    return RunViewCommand(args);
  }
  Options options;
  std::string help;
  try {
    options = ParseCommandLine(std::vector<std::string>(argv + 1, argv + argc), help);
  } catch (const UsageError& e) {
    return UsageFailure(e.what());
  }
  // Comes before Dispatch, so the first stop signal during a run only sets the flag that loops
  // poll, and the device can still be stopped and closed.
  InstallInterruptHandlers();
  try {
    return Dispatch(options, help);
  } catch (const UsageError& e) {
    return UsageFailure(e.what());
  } catch (const std::exception&) {
    // Must be called inside this handler, because it rethrows the exception in flight to learn its
    // type.
    return ReportFailure();
  }
}
