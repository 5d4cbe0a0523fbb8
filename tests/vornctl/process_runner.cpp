/*
 * Starts programs with posix_spawn, collects their two output streams through pipes and bounds how
 * long they may run, next to helpers that look at processes, named objects and files. Spawn hands
 * a RunningProgram the process id and the two read ends. From then on ReadSome is the one place
 * that reads and closes them during the run, so Await and Wait both go through it and share the
 * text gathered so far. Wait reaps the process and clears the id, which the destructor and Signal
 * check before sending a signal.
 */
#include "process_runner.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "deadline.h"

extern char** environ;

namespace vorn::testing {

namespace {

using Clock = std::chrono::steady_clock;

// A changed name is dropped from the inherited entries first, then added back only if it has a
// value. So {"TMPDIR", "/x"} replaces the entry without a duplicate, and {"VORN_BTH_SIM", nullopt}
// leaves none.
std::vector<std::string> EnvironmentWith(const EnvironmentChanges& changes) {
  std::vector<std::string> entries;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    const std::string name = entry.substr(0, entry.find('='));
    if (changes.count(name) == 0) entries.push_back(entry);
  }
  for (const auto& [name, value] : changes) {
    if (value) entries.push_back(name + "=" + *value);
  }
  return entries;
}

// A pseudo-terminal: fds[0] the side this process reads, fds[1] the
// program's side.
bool OpenTerminal(int (&fds)[2]) {
  // O_NOCTTY keeps the terminal from becoming this process's controlling one. The program's side
  // can be opened only after grantpt and unlockpt.
  fds[0] = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (fds[0] < 0 || ::grantpt(fds[0]) != 0 || ::unlockpt(fds[0]) != 0) return false;
  const char* name = ::ptsname(fds[0]);
  fds[1] = name != nullptr ? ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC) : -1;
  return fds[1] >= 0;
}

pid_t Spawn(const std::vector<std::string>& argv, const EnvironmentChanges& changes, bool terminal, int& out,
            int& err) {
  int outPipe[2], errPipe[2];
  // Either way outPipe[0] is read here and outPipe[1] is written by the program. Error output
  // stays on a pipe even with a terminal. O_CLOEXEC keeps these descriptors out of the program,
  // which gets just the dup2 copies, as those lose the flag.
  if (terminal ? !OpenTerminal(outPipe) : ::pipe2(outPipe, O_CLOEXEC) != 0) return -1;
  if (::pipe2(errPipe, O_CLOEXEC) != 0) {
    ::close(outPipe[0]);
    ::close(outPipe[1]);
    return -1;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // A program that reads its standard input meets end of file at once instead of waiting on the
  // test's own input.
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, outPipe[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, errPipe[1], STDERR_FILENO);
  // posix_spawn wants mutable, null-terminated pointer arrays. The pointers lead into args and
  // environment, so neither may change until the call is done.
  std::vector<std::string> args = argv;
  std::vector<char*> argPointers;
  for (std::string& arg : args) argPointers.push_back(arg.data());
  argPointers.push_back(nullptr);
  std::vector<std::string> environment = EnvironmentWith(changes);
  std::vector<char*> envPointers;
  for (std::string& entry : environment) envPointers.push_back(entry.data());
  envPointers.push_back(nullptr);
  pid_t pid = -1;
  // The path is taken as given, with no search of PATH.
  if (::posix_spawn(&pid, args[0].c_str(), &actions, nullptr, argPointers.data(), envPointers.data()) != 0) pid = -1;
  // This process must also give up its copies of the write ends: while it held them, the read ends
  // would never report end of file.
  posix_spawn_file_actions_destroy(&actions);
  ::close(outPipe[1]);
  ::close(errPipe[1]);
  out = outPipe[0];
  err = errPipe[0];
  return pid;
}

}  // namespace

RunningProgram::RunningProgram(const std::vector<std::string>& argv, const EnvironmentChanges& changes, bool terminal) {
  pid_ = Spawn(argv, changes, terminal, out_, err_);
}

RunningProgram::~RunningProgram() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  if (out_ >= 0) ::close(out_);
  if (err_ >= 0) ::close(err_);
}

// Waits up to waitMs and does at most one read per stream. False means that both streams are
// closed; a wait that brought nothing still answers true.
bool RunningProgram::ReadSome(int waitMs) {
  pollfd fds[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
  const int nfds = (out_ >= 0 ? 1 : 0) + (err_ >= 0 ? 1 : 0);
  if (nfds == 0) return false;
  // With only error output left, its entry moves to the front, because poll looks at the first
  // nfds entries. That is why the code below tells the streams apart by descriptor and not by
  // index.
  if (out_ < 0) fds[0] = fds[1];
  if (::poll(fds, static_cast<nfds_t>(nfds), waitMs) <= 0) return true;
  for (int i = 0; i < nfds; ++i) {
    // A hang-up can set revents without POLLIN, and the read that follows is what finds the end of
    // file.
    if (fds[i].revents == 0) continue;
    char buffer[4096];
    const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
    std::string& text = fds[i].fd == out_ ? outText_ : errText_;
    if (n > 0) {
      text.append(buffer, static_cast<std::size_t>(n));
    } else {
      // End of file, or EIO from a terminal whose last writer has gone.
      int& fd = fds[i].fd == out_ ? out_ : err_;
      ::close(fd);
      fd = -1;
    }
  }
  return true;
}

// `output` and `fd` refer to members that ReadSome changes, so each turn sees the new text. Only
// lines ended by a newline count, and `scanned` moves past each one examined: in "a\nstarted\nfoo"
// a search for "started" stops with scanned at 10, and the next search begins at "foo".
bool RunningProgram::Await(const std::string& text, int patienceMs, const std::string& output, const int& fd,
                           std::size_t& scanned) {
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(patienceMs);
  while (true) {
    for (std::size_t end; (end = output.find('\n', scanned)) != std::string::npos; scanned = end + 1) {
      if (output.substr(scanned, end - scanned).find(text) != std::string::npos) {
        scanned = end + 1;
        return true;
      }
    }
    // Checked after the scan, so lines that came just before the stream closed are still found.
    if (fd < 0 || MillisecondsLeft(deadline) == 0) return false;
    ReadSome(std::min(MillisecondsLeft(deadline), 100));
  }
}

bool RunningProgram::AwaitLine(const std::string& text, int patienceMs) {
  return Await(text, patienceMs, outText_, out_, outScanned_);
}

bool RunningProgram::AwaitErrorLine(const std::string& text, int patienceMs) {
  return Await(text, patienceMs, errText_, err_, errScanned_);
}

void RunningProgram::Signal(int signal) const {
  if (pid_ > 0) ::kill(pid_, signal);
}

ProgramResult RunningProgram::Wait(int patienceMs) {
  ProgramResult result;
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(patienceMs);
  int status = 0;
  bool ended = pid_ <= 0;
  rusage usage{};
  while (!ended) {
    // Polling for the end alternates with reading, since a program that fills a pipe nobody reads
    // would block and never end.
    const pid_t done = ::wait4(pid_, &status, WNOHANG, &usage);
    if (done == pid_) {
      ended = true;
      break;
    }
    if (MillisecondsLeft(deadline) == 0) break;
    // Once both streams are closed ReadSome returns at once; the sleep keeps this loop from
    // spinning.
    if (!ReadSome(std::min(MillisecondsLeft(deadline), 20))) ::usleep(20000);
  }
  if (!ended) {
    result.overstayed = true;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, &status, 0);
  }
  // The process is reaped and its id may be reused, so neither Signal nor the destructor may send
  // to it any more.
  pid_ = -1;
  // What is left in the pipes (bounded: a grandchild may hold them open).
  const Clock::time_point drainEnd = Clock::now() + std::chrono::milliseconds(2000);
  while ((out_ >= 0 || err_ >= 0) && MillisecondsLeft(drainEnd) > 0) ReadSome(std::min(MillisecondsLeft(drainEnd), 50));
  // A program that catches SIGINT and exits with 130 gives exitCode 130 and signal 0; one that
  // SIGINT kills gives -1 and 2. After overstaying, signal stays 0 because the SIGKILL came from
  // here.
  result.exitCode = !result.overstayed && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  result.signal = !result.overstayed && WIFSIGNALED(status) ? WTERMSIG(status) : 0;
  result.peakKb = usage.ru_maxrss;
  result.out = outText_;
  result.err = errText_;
  return result;
}

ProgramResult RunProgram(const std::vector<std::string>& argv, const EnvironmentChanges& changes, int patienceMs) {
  RunningProgram program(argv, changes);
  if (!program.started()) {
    // exitCode keeps its default of -1, so a failed start cannot pass for success.
    ProgramResult failed;
    failed.err = "could not start " + argv[0];
    return failed;
  }
  return program.Wait(patienceMs);
}

ProgramResult RunProgramOnTerminal(const std::vector<std::string>& argv, const EnvironmentChanges& changes,
                                   int patienceMs) {
  RunningProgram program(argv, changes, true);
  if (!program.started()) {
    ProgramResult failed;
    failed.err = "could not start " + argv[0] + " on a terminal";
    return failed;
  }
  return program.Wait(patienceMs);
}

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

std::vector<std::string> ProcessesMentioning(const std::string& part) {
  std::vector<std::string> found;
  const std::string self = std::to_string(::getpid());
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
    const std::string pid = entry.path().filename().string();
    // Only the all-digit entries of /proc are processes.
    if (pid.find_first_not_of("0123456789") != std::string::npos || pid == self) continue;
    std::ifstream file(entry.path() / "cmdline", std::ios::binary);
    std::string line((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    // Arguments in cmdline are separated by null bytes; as spaces they can be printed, and `part`
    // may span two arguments.
    for (char& c : line) c = c == '\0' ? ' ' : c;
    if (line.find(part) != std::string::npos) found.push_back(pid + ": " + line);
  }
  return found;
}

std::vector<std::string> NamedObjectsOf(const std::string& prefix) {
  std::vector<std::string> found;
  // Where the library keeps them: a private XDG_RUNTIME_DIR of the user's
  // own comes first.
  std::string dir = "/dev/shm/vorn-" + std::to_string(::geteuid());
  struct stat runtime {};
  const char* xdg = std::getenv("XDG_RUNTIME_DIR");
  // lstat rejects a symbolic link, and the mode must be exactly 0700: the mask also covers the
  // set-id and sticky bits, so 01700 falls back to /dev/shm.
  if (xdg != nullptr && xdg[0] == '/' && ::lstat(xdg, &runtime) == 0 && S_ISDIR(runtime.st_mode) &&
      runtime.st_uid == ::geteuid() && (runtime.st_mode & 07777) == 0700) {
    dir = std::string(xdg) + "/vorn";
  }
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(dir, error)) {
    const std::string name = entry.path().filename().string();
    // rfind from position 0 can match only at the start, which makes this a prefix test.
    if (name.rfind(prefix, 0) == 0) found.push_back(name);
  }
  return found;
}

TempDir::TempDir() {
  std::string path = (std::filesystem::temp_directory_path() / "vornctl-test-XXXXXX").string();
  // mkdtemp writes the chosen name over the X's in place, hence the mutable local string.
  if (::mkdtemp(path.data()) == nullptr) throw std::runtime_error("no temporary directory");
  path_ = path;
}

TempDir::~TempDir() {
  // Errors are dropped, as an exception leaving a destructor would end the test program.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

// The order is whatever the directory gives, so sort before comparing more than one entry.
std::vector<std::string> TempDir::Entries() const {
  std::vector<std::string> entries;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(path_, error)) {
    entries.push_back(entry.path().filename().string());
  }
  return entries;
}

// A file that cannot be opened reads as an empty string.
std::string ReadFile(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

void WriteFile(const std::string& path, const std::string& text, bool executable) {
  // The temporary stream closes at the end of this statement, so the text is written out before
  // the mode changes or the caller runs the file.
  std::ofstream(path, std::ios::binary) << text;
  if (executable) ::chmod(path.c_str(), 0755);
}

}  // namespace vorn::testing
