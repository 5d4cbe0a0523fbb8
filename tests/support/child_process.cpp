/*
 * Runs routines in real child processes by starting the running binary again. Registration fills a
 * map from name to routine; a spawn passes a flag, the name and the arguments on the command line,
 * and the new process finds the routine in its own map, so parent and child share no memory. The
 * parent then polls until the child ends or its time is up.
 */
#include "child_process.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <map>

extern char** environ;

namespace vorn::testing {

namespace {

constexpr const char* kChildFlag = "--vorn-child";

// Built on first call, because registrations run during static initialisation, when a global map
// might not exist yet.
std::map<std::string, ChildRoutine>& Routines() {
  static std::map<std::string, ChildRoutine> routines;
  return routines;
}

std::string SelfPath() {
  char path[4096];
  // readlink writes no terminator, so one byte is kept for it.
  const ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
  if (length <= 0) return {};
  path[length] = 0;
  return path;
}

}  // namespace

bool RegisterChild(const std::string& name, ChildRoutine routine) {
  Routines()[name] = std::move(routine);
  return true;
}

int SpawnChild(const std::string& name, const std::vector<std::string>& args) {
  std::vector<std::string> words{SelfPath(), kChildFlag, name};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // These pointers reach into `words`, which must stay unchanged until the spawn returns.
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
  return pid;
}

int WaitChild(int pid, int timeoutMs) {
  const ChildEnd end = WaitChildEnd(pid, timeoutMs);
  return end.exited ? end.code : -1;
}

ChildEnd WaitChildEnd(int pid, int timeoutMs) {
  // Time is counted in sleeps: a timeout of 25 checks at 0, 10 and 20, then kills.
  for (int waited = 0; waited <= timeoutMs; waited += 10) {
    int status = 0;
    const pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid) {
      if (WIFEXITED(status)) return {true, WEXITSTATUS(status), 0, false};
      return {false, -1, WIFSIGNALED(status) ? WTERMSIG(status) : 0, false};
    }
    // A failed wait, as for a pid already reaped, gives the defaults: not exited, code -1, not
    // timed out.
    if (done < 0) return {};
    const timespec pause{0, 10 * 1000 * 1000};
    nanosleep(&pause, nullptr);
  }
  kill(pid, SIGKILL);
  // Reaps the killed child, which would otherwise stay a zombie.
  waitpid(pid, nullptr, 0);
  return {false, -1, 0, true};
}

bool RunChildIfAsked(int argc, char** argv, int& exitCode) {
  if (argc < 3 || std::string(argv[1]) != kChildFlag) return false;
  const auto found = Routines().find(argv[2]);
  // An unknown name still counts as asked, and ends with 127.
  if (found == Routines().end()) {
    exitCode = 127;
    return true;
  }
  exitCode = found->second(std::vector<std::string>(argv + 3, argv + argc));
  return true;
}

}  // namespace vorn::testing
