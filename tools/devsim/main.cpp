// vorn-devsim: the device side of the wire protocol, for tests, demos and
// benchmarks. See UsageText (command_line.cpp) for the command line and the
// control channel, faults.h for the faults, parameter_reply.h for the words
// the device answers, waveform.h for the samples it streams and
// report_json.h for the report.
#include <poll.h>
#include <signal.h>

#include <atomic>
#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "control_client.h"
#include "command_line.h"
#include "posix_socket.h"
#include "simulator.h"

namespace {

using namespace vorn::devsim;

// The signal handlers and the quit command both end the run through this
// pipe; writing to a pipe is safe in a signal handler. Null while there is
// no pipe, so a late signal finds none.
std::atomic<const WakePipe*> gStopPipe{nullptr};

extern "C" void OnStopSignal(int) {
  if (const WakePipe* pipe = gStopPipe.load()) pipe->Wake();
}

void InstallSignalHandlers() {
  struct sigaction action {};
  action.sa_handler = OnStopSignal;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  sigaction(SIGHUP, &action, nullptr);
  // A host that vanishes mid-write must not end the simulator.
  signal(SIGPIPE, SIG_IGN);
}

void WaitForStop(const WakePipe& stop) {
  pollfd fd{stop.readFd(), POLLIN, 0};
  while (::poll(&fd, 1, -1) <= 0) {
  }
}

// Makes `pipe` the one the signal handlers wake, for as long as it lives.
class SignalledPipe {
 public:
  explicit SignalledPipe(const WakePipe& pipe) { gStopPipe = &pipe; }
  ~SignalledPipe() { gStopPipe = nullptr; }
  SignalledPipe(const SignalledPipe&) = delete;
  SignalledPipe& operator=(const SignalledPipe&) = delete;
};

int Run(const Options& options) {
  const WakePipe stop;
  const SignalledPipe signalled(stop);
  InstallSignalHandlers();
  Simulator simulator(options, [&stop] { stop.Wake(); });
  try {
    simulator.Start();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "vorn-devsim: %s\n", e.what());
    simulator.Stop();
    return 1;
  }
  for (const std::string& line : simulator.DeviceLines()) std::printf("vorn-devsim: device %s\n", line.c_str());
  std::printf("vorn-devsim: control %s\n", options.controlPath.c_str());
  std::fflush(stdout);
  WaitForStop(stop);
  simulator.Stop();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (!args.empty() && args[0] == "ctl") {
    return RunControlClient(std::vector<std::string>(args.begin() + 1, args.end()));
  }
  if (args.size() == 1 && args[0] == "--version") {
    std::printf("vorn-devsim %s\n", VORN_DEVSIM_VERSION);
    return 0;
  }
  Options options;
  try {
    options = ParseCommandLine(args);
  } catch (const UsageError& e) {
    std::fprintf(stderr, "vorn-devsim: %s\n(vorn-devsim --help shows the options)\n", e.what());
    return 2;
  }
  if (options.help) {
    std::fputs(UsageText(), stdout);
    return 0;
  }
  try {
    return Run(options);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "vorn-devsim: %s\n", e.what());
    return 1;
  }
}
