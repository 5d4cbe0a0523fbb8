/*
 * Runs two child processes, a dbus-daemon and a Python mock on its bus, each tied to the lifetime
 * of a C++ object. The bus must come first: its constructor waits for the socket file and then
 * sets DBUS_SYSTEM_BUS_ADDRESS, which the mock inherits through environ when it is spawned. The
 * mock announces itself with a ready line on its stdout; its calls are then read from a log file
 * in the bus's directory, afresh for each query. A child that fails to start leaves pid_ at -1, so
 * callers check running().
 */
#include "mock_bluez.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "sim_radio.h"

extern char** environ;

namespace vorn::testing {
namespace {

using Clock = std::chrono::steady_clock;

bool Executable(const std::string& path) { return !path.empty() && ::access(path.c_str(), X_OK) == 0; }

// Starts `argv` with stdin and stdout on the given descriptors (-1: keep),
// ended with SIGTERM when this process dies. The pid, or -1.
pid_t Spawn(std::vector<std::string> args, int input, int output) {
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  // Taken before the fork: if the parent dies before the child's prctl takes effect, no death
  // signal comes, but getppid then differs from this value and the child exits.
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (::getppid() != parent) ::_exit(127);
    if (input >= 0) ::dup2(input, 0);
    if (output >= 0) ::dup2(output, 1);
    ::execve(argv[0], argv.data(), environ);
    ::_exit(127);
  }
  return pid;
}

// Blocks until the child is reaped, so no zombie stays. Resetting the pid to -1 makes a second
// call do nothing and turns running() false.
void Stop(pid_t& pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  ::waitpid(pid, nullptr, 0);
  pid = -1;
}

bool AwaitFile(const std::string& path) {
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(kPeerPatienceMs);
  struct stat info {};
  while (::stat(path.c_str(), &info) != 0) {
    if (Clock::now() > deadline) return false;
    ::usleep(5000);
  }
  return true;
}

// Reads from `fd` until a line "ready" came (true) or the time ran out.
bool AwaitReady(int fd) {
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(kPeerPatienceMs);
  std::string text;
  // Searches all the text so far, since one read may end inside the line. The deadline covers all
  // reads together.
  while (text.find("ready\n") == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    pollfd waiting{fd, POLLIN, 0};
    if (left <= 0 || ::poll(&waiting, 1, static_cast<int>(left)) <= 0) return false;
    char buffer[256];
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    // End of file means the child has gone, which ends the wait at once; this needs the parent's
    // own copy of the write end closed.
    if (got <= 0) return false;
    text.append(buffer, static_cast<std::size_t>(got));
  }
  return true;
}

const char kBusConfig[] = R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path=@DIR@/bus</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*"/>
    <allow receive_sender="*"/>
    <allow own="*"/>
    <allow user="*"/>
  </policy>
</busconfig>
)";

}  // namespace

std::string BusUnavailable() {
  return Executable(VORN_DBUS_DAEMON) ? "" : "dbus-daemon is not installed (scripts/install-deps installs it)";
}

PrivateBus::PrivateBus() {
  std::string path = (std::filesystem::temp_directory_path() / "vorn-bus-XXXXXX").string();
  if (::mkdtemp(path.data()) == nullptr) return;
  directory_ = path;
  std::string config = kBusConfig;
  config.replace(config.find("@DIR@"), 5, directory_);
  std::ofstream(directory_ + "/bus.conf") << config;
  pid_ = Spawn({VORN_DBUS_DAEMON, "--nofork", "--nopidfile", "--config-file=" + directory_ + "/bus.conf"}, -1, -1);
  // The address is published only after the socket file exists, so no client is pointed at a bus
  // that has no socket yet.
  if (pid_ <= 0 || !AwaitFile(directory_ + "/bus")) {
    Stop(pid_);
    return;
  }
  ::setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + directory_ + "/bus").c_str(), 1);
}

PrivateBus::~PrivateBus() {
  Stop(pid_);
  ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
  std::error_code ignored;
  if (!directory_.empty()) std::filesystem::remove_all(directory_, ignored);
}

MockBluez::MockBluez(const PrivateBus& bus, const MockOptions& options) {
  if (!bus.running()) return;
  // Counts across the whole process, so a second mock on the same bus gets a log of its own.
  static int instances = 0;
  log_ = bus.directory() + "/mock-" + std::to_string(++instances) + ".log";
  std::ofstream{log_};
  std::vector<std::string> args = {VORN_MOCK_PYTHON, VORN_MOCK_BLUEZ, "--radio", RadioDirectory(), "--log", log_,
                                   "--pairing",      options.pairing};
  if (!options.adapter) args.push_back("--no-adapter");
  if (options.probe) args.push_back("--probe");
  int input[2] = {-1, -1};
  int output[2] = {-1, -1};
  // dup2 clears close-on-exec on the copies, so the child keeps its stdin and stdout. Had it
  // inherited input[1] as well, it would hold its own stdin open and never see it end.
  if (::pipe2(input, O_CLOEXEC) != 0 || ::pipe2(output, O_CLOEXEC) != 0) return;
  pid_ = Spawn(args, input[0], output[1]);
  ::close(input[0]);
  ::close(output[1]);
  input_ = input[1];
  const bool ready = pid_ > 0 && AwaitReady(output[0]);
  ::close(output[0]);
  if (!ready) Stop(pid_);
}

MockBluez::~MockBluez() {
  if (input_ >= 0) ::close(input_);
  Stop(pid_);
}

std::vector<std::string> MockBluez::Calls() const {
  std::vector<std::string> lines;
  std::ifstream log(log_);
  for (std::string line; std::getline(log, line);) lines.push_back(line);
  return lines;
}

bool MockBluez::Saw(const std::string& line) const {
  const std::vector<std::string> lines = Calls();
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

}  // namespace vorn::testing
