/*
 * Runs a simulator as a child process for the length of one demo. The constructor finds the
 * program, makes a temporary radio directory, forks and executes, then reads the child's standard
 * output through a pipe until the ready line shows. Stop asks the child to end, kills it if it
 * lingers, closes the pipe and deletes the directory. The fields pid_, output_ and radio_ each
 * mark a resource still held and are reset once it is released, so Stop may run again from the
 * destructor without harm.
 */
#include "demo_simulator.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <vector>

#include "interrupt.h"

namespace vornctl {

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// AwaitReady's time-out message spells this limit out as "10 s", so change both together.
constexpr int kReadyPatienceMs = 10000;
constexpr int kStopPatienceMs = 5000;
constexpr const char* kProgramName = "vorn-devsim";

// The regular-file test matters because a directory also passes access with X_OK.
bool IsExecutable(const std::string& path) {
  struct stat st {};
  return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

std::string OwnDirectory() {
  std::error_code error;
  const fs::path self = fs::read_symlink("/proc/self/exe", error);
  return error ? std::string() : self.parent_path().string();
}

// A VORN_DEVSIM that is set but not executable is an error; the search does not fall back to the
// other places.
std::string FindProgram() {
  if (const char* named = std::getenv("VORN_DEVSIM"); named != nullptr && *named != '\0') {
    if (!IsExecutable(named)) {
      throw std::runtime_error(std::string("VORN_DEVSIM names ") + named + ", which is not an executable program");
    }
    return named;
  }
  std::vector<std::string> candidates;
  if (const std::string own = OwnDirectory(); !own.empty()) {
    candidates.push_back(own + "/" + kProgramName);
    candidates.push_back(own + "/../devsim/" + kProgramName);
  }
  if (const char* path = std::getenv("PATH")) {
    std::string list = path;
    // An empty PATH entry means the current directory: "/a::/b" yields /a, . and /b. The <= lets a
    // trailing colon yield its last empty entry too.
    for (std::size_t start = 0; start <= list.size();) {
      const std::size_t end = std::min(list.find(':', start), list.size());
      const std::string dir = list.substr(start, end - start);
      candidates.push_back((dir.empty() ? std::string(".") : dir) + "/" + kProgramName);
      start = end + 1;
    }
  }
  for (const std::string& candidate : candidates) {
    if (IsExecutable(candidate)) return fs::path(candidate).lexically_normal().string();
  }
  throw std::runtime_error(
      "vorn-devsim not found beside vornctl, in the build tree or on PATH; set VORN_DEVSIM to its path, or set "
      "VORN_BTH_SIM to a radio that a running vorn-devsim serves");
}

// mkdtemp replaces the X's inside the string itself, so path holds the real name afterwards.
std::string NewRadioDirectory() {
  std::string path = (fs::temp_directory_path() / "vornctl-demo-XXXXXX").string();
  if (::mkdtemp(path.data()) == nullptr) throw std::runtime_error("cannot make a temporary radio directory");
  return path;
}

// Waits until the simulator says it serves its devices ("vorn-devsim:
// control ..." is its last line at start-up). Answers "" or what went wrong;
// `pid` becomes -1 when the simulator has ended and been waited for.
std::string AwaitReady(int output, pid_t& pid) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(kReadyPatienceMs);
  std::string text;
  while (true) {
    // The closing newline shows that the line has arrived whole, as a read may end in the middle
    // of one.
    if (text.find("vorn-devsim: control") != std::string::npos && text.back() == '\n') return "";
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return "vorn-devsim did not come up within 10 s";
    if (Interrupted()) return "interrupted";
    pollfd p{output, POLLIN, 0};
    // Waiting at most 100 ms at a time lets the loop notice an interrupt soon, even while the
    // simulator prints nothing.
    const int ready = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 100)));
    if (ready <= 0) continue;
    char buffer[512];
    const ssize_t n = ::read(output, buffer, sizeof buffer);
    if (n > 0) {
      text.append(buffer, static_cast<std::size_t>(n));
      continue;
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    pid = -1;
    return "vorn-devsim ended before it served its device (" +
           (WIFEXITED(status) ? "exit status " + std::to_string(WEXITSTATUS(status)) : std::string("killed")) + ")";
  }
}

}  // namespace

DemoSimulator::DemoSimulator(Family family) {
  program_ = FindProgram();
  radio_ = NewRadioDirectory();
  address_ = family == Family::Adc4848 ? "00A0B0C04848" : "00A0B0C00705";
  const std::string device = std::string("family=") + ApiOf(family).name + ",address=" + address_ +
                             ",name=vorn-devsim demo " + ApiOf(family).name;
  std::vector<std::string> args = {program_, "--radio", radio_, "--device", device};
  std::vector<char*> argv;
  // These pointers lead into args, which must stay unchanged and alive until execv.
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);

  int pipeFds[2];
  // Both pipe ends close at exec, but the child's dup2 copy on standard output does not inherit
  // that flag and stays open.
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) {
    fs::remove_all(radio_);
    throw std::runtime_error("cannot make a pipe for vorn-devsim");
  }
  const pid_t parent = ::getpid();
  // Before exec only async-signal-safe calls: the strings are ready.
  pid_ = ::fork();
  if (pid_ == 0) {
    // A group of its own keeps the terminal's Ctrl-C from it (vornctl stops
    // it in order); the death signal stops it if vornctl is killed.
    ::setpgid(0, 0);
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    // If vornctl died before prctl took effect, no death signal would come; a changed parent pid
    // reveals that.
    if (::getppid() != parent) ::_exit(127);
    ::signal(SIGPIPE, SIG_DFL);
    const int devNull = ::open("/dev/null", O_RDONLY);
    if (devNull >= 0) ::dup2(devNull, STDIN_FILENO);
    ::dup2(pipeFds[1], STDOUT_FILENO);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(pipeFds[1]);
  if (pid_ < 0) {
    ::close(pipeFds[0]);
    fs::remove_all(radio_);
    throw std::runtime_error("cannot start vorn-devsim");
  }
  output_ = pipeFds[0];
  SetEmergencyCleanup(pid_, radio_, radio_ + "/" + address_ + ".device", radio_ + "/devsim.control");
  const std::string problem = AwaitReady(output_, pid_);
  // A constructor that throws gets no destructor call, so the cleanup has to happen here.
  if (!problem.empty()) {
    Stop();
    if (problem == "interrupted") throw InterruptedError();
    throw std::runtime_error(problem);
  }
}

DemoSimulator::~DemoSimulator() { Stop(); }

// Polls every 10 ms, up to 500 times, before resorting to SIGKILL. With no child left to stop it
// answers true.
bool DemoSimulator::Stop() {
  bool clean = true;
  if (pid_ > 0) {
    clean = false;
    if (::kill(pid_, SIGTERM) == 0) {
      for (int waited = 0; waited < kStopPatienceMs && !clean; waited += 10) {
        const pid_t done = ::waitpid(pid_, nullptr, WNOHANG);
        // A negative answer means there is no such child to wait for, which counts as ended.
        clean = done == pid_ || done < 0;
        if (!clean) ::usleep(10000);
      }
    }
    if (!clean) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    SetEmergencyCleanup(-1, "", "", "");
    pid_ = -1;
  }
  if (output_ >= 0) {
    ::close(output_);
    output_ = -1;
  }
  if (!radio_.empty()) {
    // The error_code form reports a failed removal without throwing filesystem_error, as the
    // destructor also comes through here.
    std::error_code ignored;
    fs::remove_all(radio_, ignored);
    radio_.clear();
  }
  return clean;
}

}  // namespace vornctl
