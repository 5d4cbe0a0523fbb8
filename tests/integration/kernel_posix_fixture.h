// The fixture of the kernel tests across real processes: helper processes
// (posix_spawn of kernel_posix_helper) driven one command per line over a
// pipe, handles that close themselves, and a VORN_NAMESPACE of each test's
// own that it hands to its helpers.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/kernel.h"
#include "platform/posix/event_posix.h"
#include "platform/posix/object_directory_posix.h"
#include "platform/posix/object_header_posix.h"
#include "platform/posix/object_names_posix.h"

extern char** environ;

namespace vorn::platform {

// Longer than the 20000 ms waits that tests give their helpers, so a "timedout" answer arrives
// before Reply gives up.
constexpr int kReplyTimeoutMs = 30000;
constexpr int kConditionTimeoutMs = 20000;

// ---- helper processes ---------------------------------------------------------

inline std::vector<std::string> EnvironmentWithNamespace(const std::string& ns) {
  std::vector<std::string> environment;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    // The 15 characters include the equals sign, so a variable whose name merely starts the same
    // way is kept. Dropping the old entry avoids two values for one name in the child.
    if (std::strncmp(*entry, "VORN_NAMESPACE=", 15) != 0) {
      environment.emplace_back(*entry);
    }
  }
  environment.push_back("VORN_NAMESPACE=" + ns);
  return environment;
}

// Reaps the child, killing it if it has not exited within the time-out.
// Returns its exit code, or -1 when it was killed or died of a signal.
inline int Reap(pid_t pid, int timeoutMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  int status = 0;
  // With WNOHANG, waitpid returns 0 while the child still runs, so the loop polls until its state
  // changes or the deadline passes.
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      // SIGKILL cannot be caught, so this blocking wait ends soon; it collects the child so that
      // no zombie remains.
      waitpid(pid, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Owns one child and the two pipe ends that lead to it. Commands and replies are matched by order
// alone, so a test must read the reply to one command before it can take the next line as the
// answer to another.
class HelperProcess {
 public:
  explicit HelperProcess(const std::string& ns) {
    int toChild[2];
    int fromChild[2];
    // Close-on-exec keeps these ends out of helpers spawned later. A copy of the write end in
    // another helper would hold this one's input open, and closing toChild_ would no longer end
    // it.
    if (pipe2(toChild, O_CLOEXEC) != 0 || pipe2(fromChild, O_CLOEXEC) != 0) {
      ADD_FAILURE() << "pipe: " << std::strerror(errno);
      return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The duplicates on standard input and output do not carry the close-on-exec flag, so they
    // survive the exec while the originals are closed.
    posix_spawn_file_actions_adddup2(&actions, toChild[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, fromChild[1], STDOUT_FILENO);
    std::vector<std::string> environment = EnvironmentWithNamespace(ns);
    std::vector<char*> envp;
    for (std::string& entry : environment) {
      // These pointers lead into the strings of environment, which must stay unchanged and alive
      // until posix_spawn returns.
      envp.push_back(entry.data());
    }
    envp.push_back(nullptr);
    char program[] = VORN_KERNEL_HELPER;
    char* argv[] = {program, nullptr};
    const int rc = posix_spawn(&pid_, program, &actions, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    close(toChild[0]);
    // If the parent kept this write end, reading would not report end of output after the helper
    // died.
    close(fromChild[1]);
    toChild_ = toChild[1];
    fromChild_ = fromChild[0];
    // posix_spawn returns the error number itself rather than setting errno. With pid_ at -1 the
    // destructor has no child to reap.
    if (rc != 0) {
      pid_ = -1;
      ADD_FAILURE() << "posix_spawn: " << std::strerror(rc);
    }
  }

  ~HelperProcess() {
    if (toChild_ >= 0) {
      close(toChild_);  // end of input: the helper exits
    }
    if (pid_ > 0) {
      // The read end is still open here, so a helper finishing its last answer has a reader. One
      // that is blocked in an endless wait does not see the end of input and is killed at the
      // time-out.
      Reap(pid_, kReplyTimeoutMs);
    }
    if (fromChild_ >= 0) {
      close(fromChild_);
    }
  }

  HelperProcess(const HelperProcess&) = delete;
  HelperProcess& operator=(const HelperProcess&) = delete;

  // The newline completes the command for the helper's getline. SetUp ignores SIGPIPE, so writing
  // to a dead helper fails here instead of ending the test process.
  void Send(const std::string& command) {
    const std::string line = command + "\n";
    if (write(toChild_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
      ADD_FAILURE() << "helper " << pid_ << " did not take: " << command;
    }
  }

  // True when a whole reply line (or the end of output) is waiting.
  bool HasReply(int timeoutMs) {
    if (buffered_.find('\n') != std::string::npos) {
      return true;
    }
    pollfd ready{fromChild_, POLLIN, 0};
    if (poll(&ready, 1, timeoutMs) <= 0) {
      return false;
    }
    char chunk[256];
    const ssize_t got = read(fromChild_, chunk, sizeof chunk);
    // Zero means the helper closed its output, usually by exiting. This counts as a reply so that
    // callers stop waiting; Reply then returns "<ended>".
    if (got <= 0) {
      ended_ = true;
      return true;
    }
    buffered_.append(chunk, static_cast<std::size_t>(got));
    // Looks again without waiting, because the chunk may hold just part of a line. An incomplete
    // line stays in buffered_ for the next call.
    return HasReply(0);
  }

  std::string Reply(int timeoutMs = kReplyTimeoutMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (buffered_.find('\n') == std::string::npos && !ended_) {
      if (std::chrono::steady_clock::now() > deadline) {
        ADD_FAILURE() << "helper " << pid_ << " gave no reply in time";
        return "<no reply>";
      }
      // Short slices let the loop check its deadline even when the helper stays silent.
      HasReply(50);
    }
    const std::size_t end = buffered_.find('\n');
    if (end == std::string::npos) {
      return "<ended>";
    }
    std::string line = buffered_.substr(0, end);
    // One read can bring several lines: from "ok\nobtained\n" this call returns "ok" and leaves
    // "obtained\n" for the next.
    buffered_.erase(0, end + 1);
    return line;
  }

  std::string Call(const std::string& command) {
    Send(command);
    return Reply();
  }

  // Normal exit: the helper runs its exit handlers.
  int Finish() {
    Send("exit");
    close(toChild_);
    toChild_ = -1;
    const int code = Reap(pid_, kReplyTimeoutMs);
    // Together with toChild_ at -1 this keeps the destructor from closing or reaping a second
    // time.
    pid_ = -1;
    return code;
  }

  // The helper gets no chance to close handles or leave a wait. The blocking waitpid ensures that
  // it is gone on return.
  void Kill() {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int toChild_ = -1;
  int fromChild_ = -1;
  std::string buffered_;
  bool ended_ = false;
};

using Helpers = std::vector<std::unique_ptr<HelperProcess>>;

// Replies of the helpers that answer, until `count` have or time runs out.
inline std::vector<std::string> FirstReplies(Helpers& helpers, std::size_t count) {
  std::vector<std::string> replies;
  // Lets a helper contribute at most one reply, so one that has ended cannot fill several places.
  std::vector<bool> answered(helpers.size(), false);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kReplyTimeoutMs);
  while (replies.size() < count && std::chrono::steady_clock::now() < deadline) {
    for (std::size_t i = 0; i < helpers.size() && replies.size() < count; ++i) {
      // The 1 ms poll moves on quickly from silent helpers, so replies are taken roughly as they
      // arrive. A helper that has ended also counts and yields "<ended>".
      if (!answered[i] && helpers[i]->HasReply(1)) {
        answered[i] = true;
        replies.push_back(helpers[i]->Reply());
      }
    }
  }
  return replies;
}

// The condition is tested before the deadline, so one that already holds succeeds at once. It may
// run many times and should have no side effects.
inline bool Eventually(const std::function<bool()>& condition, int timeoutMs = kConditionTimeoutMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// ---- handles that close themselves ------------------------------------------

struct EventCloser {
  void operator()(Event* event) const { CloseEvent(event); }
};
struct MappingCloser {
  void operator()(Mapping* mapping) const { CloseMapping(mapping); }
};
struct ViewUnmapper {
  void operator()(void* view) const { UnmapView(view); }
};
using EventHandle = std::unique_ptr<Event, EventCloser>;
using MappingHandle = std::unique_ptr<Mapping, MappingCloser>;
using ViewHandle = std::unique_ptr<void, ViewUnmapper>;

// Widens char by char without decoding, which suits plain ASCII names.
inline std::wstring Wide(const std::string& text) { return std::wstring(text.begin(), text.end()); }

inline EventHandle MakeEvent(const std::string& name, bool signalled) {
  return EventHandle(CreateNamedEvent(Wide(name).c_str(), signalled));
}

inline MappingHandle MakeMapping(const std::string& name) {
  return MappingHandle(CreateNamedMapping(Wide(name).c_str()));
}

// The offset must keep the 32-bit word aligned, as atomic_ref requires; the offsets 0, 4, 8 and 64
// used here are multiples of four.
inline std::atomic_ref<std::uint32_t> WordAt(void* base, std::size_t offset) {
  return std::atomic_ref<std::uint32_t>(*reinterpret_cast<std::uint32_t*>(static_cast<char*>(base) + offset));
}

inline const char* Outcome(WaitResult result) { return result == WaitResult::Obtained ? "obtained" : "timedout"; }

// Counts this process's runs of the table initialiser; like the helper's, it
// also counts them in the table itself and sets two initial values.
inline std::atomic<int> g_tableInitRuns{0};

inline void InitialiseTestTable(void* table) {
  ++g_tableInitRuns;
  // Adds rather than stores, so a second run by any process sharing the table would show as 2.
  WordAt(table, 0).fetch_add(1);
  WordAt(table, 4).store(1000);
  WordAt(table, 8).store(30000);
}

// ---- the fixture: a namespace of the test's own ------------------------------

inline std::string UniqueNamespace() {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string name = std::string(info->test_suite_name()) + "." + info->name();
  // Hashed before characters are replaced and the name is cut, so names that end up with the same
  // 32 characters still get different tails, barring a hash collision. The process id separates
  // runs side by side.
  const std::size_t digest = std::hash<std::string>{}(name);
  for (char& c : name) {
    if (!IsPortableNameCharacter(static_cast<unsigned char>(c))) {
      c = '_';
    }
  }
  char tail[16];
  std::snprintf(tail, sizeof tail, "%08x", static_cast<unsigned>(digest));
  return "k" + std::to_string(getpid()) + "-" + name.substr(0, 32) + "-" + tail + "-";
}

inline std::string DirectoryPath() { return posix::ObjectDirectoryPath().text; }

inline bool PathExists(const std::string& path) {
  struct stat st {};
  // lstat looks at the entry itself, so a symbolic link counts as existing even when its target
  // does not.
  return lstat(path.c_str(), &st) == 0;
}

class KernelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Without this, a write to a helper that has died would kill the whole test process.
    signal(SIGPIPE, SIG_IGN);
    g_tableInitRuns = 0;
    // Must come before NamespacePrefix is first called, or the backend would not see this name.
    setenv("VORN_NAMESPACE", UniqueNamespace().c_str(), 1);
    // The prefix the backend applies: read once per process, so when
    // several tests share a process they share its first namespace.
    ns_ = std::string(posix::NamespacePrefix());
  }

  std::string Path(const std::string& name) const { return DirectoryPath() + "/" + ns_ + name; }
  bool Exists(const std::string& name) const { return PathExists(Path(name)); }
  // Passes the prefix actually in use rather than the current variable. In a later test of the
  // same process the two differ, and helpers given the variable's value would look for objects
  // under other names.
  std::unique_ptr<HelperProcess> Spawn() const { return std::make_unique<HelperProcess>(ns_); }

  Helpers SpawnSeveral(int count) const {
    Helpers helpers;
    for (int i = 0; i < count; ++i) {
      helpers.push_back(Spawn());
    }
    return helpers;
  }

  std::string ns_;
};

}  // namespace vorn::platform
