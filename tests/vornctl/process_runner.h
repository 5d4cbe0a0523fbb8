// Programs the vornctl tests run: vornctl itself, the examples, the build
// tools. Each runs with the test's environment and the changes asked for,
// its output captured, its time bounded: a program that overstays is
// killed and the run reports it.
#pragma once

#include <sys/types.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace vorn::testing {

// Upper bound of one program's run; reached only when something hangs.
inline constexpr int kProgramPatienceMs = 90000;

// Changes to the environment: a value sets the variable, nothing unsets it.
using EnvironmentChanges = std::map<std::string, std::optional<std::string>>;

struct ProgramResult {
  int exitCode = -1;  // -1 when killed by a signal or for overstaying
  bool overstayed = false;
  int signal = 0;   // the signal that ended it, if one did
  long peakKb = 0;  // its peak resident memory (ru_maxrss)
  std::string out;
  std::string err;
};

ProgramResult RunProgram(const std::vector<std::string>& argv, const EnvironmentChanges& changes = {},
                         int patienceMs = kProgramPatienceMs);

// The same with its standard output on a pseudo-terminal, as in a shell
// window (the terminal turns each "\n" into "\r\n").
ProgramResult RunProgramOnTerminal(const std::vector<std::string>& argv, const EnvironmentChanges& changes = {},
                                   int patienceMs = kProgramPatienceMs);

// A program left running while the test talks to it.
class RunningProgram {
 public:
  RunningProgram(const std::vector<std::string>& argv, const EnvironmentChanges& changes = {}, bool terminal = false);
  ~RunningProgram();  // kills it if it still runs
  RunningProgram(const RunningProgram&) = delete;
  RunningProgram& operator=(const RunningProgram&) = delete;

  bool started() const { return pid_ > 0; }
  // Reads its standard output (or error output) until a line holds `text`;
  // false when the program ended or `patienceMs` passed first.
  bool AwaitLine(const std::string& text, int patienceMs = kProgramPatienceMs);
  bool AwaitErrorLine(const std::string& text, int patienceMs = kProgramPatienceMs);
  void Signal(int signal) const;
  // Waits for the end and answers the result (with all output read).
  ProgramResult Wait(int patienceMs = kProgramPatienceMs);

 private:
  bool ReadSome(int waitMs);
  bool Await(const std::string& text, int patienceMs, const std::string& output, const int& fd, std::size_t& scanned);

  pid_t pid_ = -1;
  int out_ = -1;
  int err_ = -1;
  std::string outText_;
  std::string errText_;
  std::size_t outScanned_ = 0;
  std::size_t errScanned_ = 0;
};

// "ResultOk"-style searching helpers.
bool Contains(const std::string& text, const std::string& part);

// The command lines of the processes now running whose command line holds
// `part` (other than this test's own).
std::vector<std::string> ProcessesMentioning(const std::string& part);

// The named objects of the namespace `prefix` in this user's object
// directory.
std::vector<std::string> NamedObjectsOf(const std::string& prefix);

// A new private directory, removed with everything in it when this goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }
  // The entries it holds now.
  std::vector<std::string> Entries() const;

 private:
  std::string path_;
};

std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::string& text, bool executable = false);

}  // namespace vorn::testing
