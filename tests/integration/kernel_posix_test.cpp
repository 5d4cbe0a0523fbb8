// The Linux kernel services across real processes: events used as locks by
// several processes, timed waits, releases of several waiters, mappings seen
// by other processes, object and table lifetimes, processes killed while
// holding objects, isolation from other users, foreign headers and names,
// namespaces, fork, threads and time.
//
// Helpers are separate processes (posix_spawn of kernel_posix_helper) driven
// one command per line over a pipe. Every test runs with its own
// VORN_NAMESPACE and hands it to its helpers.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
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
#include "platform/posix/object_directory.h"
#include "platform/posix/object_header.h"
#include "platform/posix/object_names.h"

// The process's environment as POSIX defines it: an array of "NAME=value" strings ended by a null
// pointer, which EnvironmentWithNamespace walks.
extern char** environ;

namespace vorn::platform {
namespace {

// The limit for one helper reply and for a child's exit. It is longer than the 20000 ms the tests
// give to a bounded wait, so a wait that times out is still reported as a reply and not as a
// silent helper.
constexpr int kReplyTimeoutMs = 30000;
constexpr int kConditionTimeoutMs = 20000;

// ---- helper processes ---------------------------------------------------------

std::vector<std::string> EnvironmentWithNamespace(const std::string& ns) {
    std::vector<std::string> environment;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        // 15 is the length of "VORN_NAMESPACE=" with its equals sign, so a variable whose name
        // only begins the same way is kept. The inherited entry is dropped before the new one is
        // added, because with two entries the helper might find the old one.
        if (std::strncmp(*entry, "VORN_NAMESPACE=", 15) != 0) {
            environment.emplace_back(*entry);
        }
    }
    environment.push_back("VORN_NAMESPACE=" + ns);
    return environment;
}

// Reaps the child, killing it if it has not exited within the time-out.
// Returns its exit code, or -1 when it was killed or died of a signal.
int Reap(pid_t pid, int timeoutMs) {
    // The steady clock is used so that a change of the system time cannot shorten or stretch the
    // limit.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    int status = 0;
    // With WNOHANG, waitpid returns 0 while the child is still running, so the loop polls every 2
    // ms. A blocking wait could not keep to the time-out.
    while (waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            kill(pid, SIGKILL);
            // SIGKILL cannot be ignored, so this blocking wait ends soon. It also collects the
            // child, which would otherwise stay as a zombie.
            waitpid(pid, &status, 0);
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Owns one helper process and the two pipes to it. Commands go to its standard input and replies
// come back from its standard output, one line each, so a test can place steps of several
// processes in a fixed order: once Call returns, the helper has answered that command. Send and
// Reply are separate for commands that block, such as a wait. Copying is disabled because two
// owners would close and reap the same process twice.
class HelperProcess {
public:
    explicit HelperProcess(const std::string& ns) {
        int toChild[2];
        int fromChild[2];
        // Close-on-exec keeps these descriptors out of helpers that are spawned later. If a later
        // helper inherited the write end of this one's input, closing toChild_ would not give this
        // helper its end of input.
        if (pipe2(toChild, O_CLOEXEC) != 0 || pipe2(fromChild, O_CLOEXEC) != 0) {
            ADD_FAILURE() << "pipe: " << std::strerror(errno);
            return;
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // The duplicates made by dup2 do not carry the close-on-exec flag, so the child keeps
        // exactly these two ends, as its standard input and output.
        posix_spawn_file_actions_adddup2(&actions, toChild[0], STDIN_FILENO);
        posix_spawn_file_actions_adddup2(&actions, fromChild[1], STDOUT_FILENO);
        std::vector<std::string> environment = EnvironmentWithNamespace(ns);
        std::vector<char*> envp;
        for (std::string& entry : environment) {
            // These pointers refer to the strings in environment, so that vector must stay
            // unchanged until posix_spawn has returned.
            envp.push_back(entry.data());
        }
        envp.push_back(nullptr);
        char program[] = VORN_KERNEL_HELPER;
        char* argv[] = {program, nullptr};
        const int rc = posix_spawn(&pid_, program, &actions, nullptr, argv, envp.data());
        posix_spawn_file_actions_destroy(&actions);
        // The parent must drop its copies of the child's ends. With fromChild[1] still open here,
        // the end of the helper's output would never be seen, and Reply would run to its time-out
        // instead of returning "<ended>".
        close(toChild[0]);
        close(fromChild[1]);
        toChild_ = toChild[1];
        fromChild_ = fromChild[0];
        // posix_spawn returns the error number instead of setting errno. The process id is put
        // back to -1 so that the destructor does not wait for a child that was never made.
        if (rc != 0) {
            pid_ = -1;
            ADD_FAILURE() << "posix_spawn: " << std::strerror(rc);
        }
    }

    // The order matters: the input is closed first so that the helper can leave by itself, then it
    // is reaped, and the output is closed last so that a helper still writing is not cut off.
    // After Finish or Kill the process id is -1 and only the descriptors that are left get closed.
    ~HelperProcess() {
        if (toChild_ >= 0) {
            close(toChild_);  // end of input: the helper exits
        }
        if (pid_ > 0) {
            Reap(pid_, kReplyTimeoutMs);
        }
        if (fromChild_ >= 0) {
            close(fromChild_);
        }
    }

    HelperProcess(const HelperProcess&) = delete;
    HelperProcess& operator=(const HelperProcess&) = delete;

    void Send(const std::string& command) {
        const std::string line = command + "\n";
        // The fixture ignores SIGPIPE, so writing to a helper that has died returns an error and
        // is reported here as a test failure instead of ending the whole test process.
        if (write(toChild_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
            ADD_FAILURE() << "helper " << pid_ << " did not take: " << command;
        }
    }

    // True when a whole reply line (or the end of output) is waiting.
    bool HasReply(int timeoutMs) {
        // One read may bring several lines. A line that is already buffered has to be found before
        // poll is asked, because poll knows only what is still in the pipe.
        if (buffered_.find('\n') != std::string::npos) {
            return true;
        }
        pollfd ready{fromChild_, POLLIN, 0};
        if (poll(&ready, 1, timeoutMs) <= 0) {
            return false;
        }
        char chunk[256];
        const ssize_t got = read(fromChild_, chunk, sizeof chunk);
        // The end of output counts as a reply, so a caller that is waiting stops at once. Reply
        // tells the two apart through ended_ and returns "<ended>".
        if (got <= 0) {
            ended_ = true;
            return true;
        }
        buffered_.append(chunk, static_cast<std::size_t>(got));
        // The chunk may hold only part of a line. The second look does not wait, so the time-out
        // given by the caller is spent once: either the newline is there now, or more bytes are
        // ready, or the answer is false.
        return HasReply(0);
    }

    // Takes one line out of the buffer and leaves what follows it for the next call. It returns
    // "<no reply>" after the time-out, with a failure recorded, and "<ended>" when the output
    // ended without a full line. Neither text equals an answer the tests expect, so a comparison
    // fails too.
    std::string Reply(int timeoutMs = kReplyTimeoutMs) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (buffered_.find('\n') == std::string::npos && !ended_) {
            if (std::chrono::steady_clock::now() > deadline) {
                ADD_FAILURE() << "helper " << pid_ << " gave no reply in time";
                return "<no reply>";
            }
            // Its result is not needed, since the loop condition looks at the buffer itself.
            // Waiting in slices of 50 ms lets the deadline be checked even when the helper stays
            // silent.
            HasReply(50);
        }
        const std::size_t end = buffered_.find('\n');
        if (end == std::string::npos) {
            return "<ended>";
        }
        std::string line = buffered_.substr(0, end);
        buffered_.erase(0, end + 1);
        return line;
    }

    // Sends and then waits for the answer. With a command that blocks, such as a wait without
    // limit, the test itself would be stuck here until the reply time-out, so those commands go
    // through Send.
    std::string Call(const std::string& command) {
        Send(command);
        return Reply();
    }

    // Normal exit: the helper runs its exit handlers.
    int Finish() {
        Send("exit");
        close(toChild_);
        // Both members are reset so that the destructor neither closes the descriptor again, when
        // its number may belong to another file, nor reaps a process that is already gone.
        toChild_ = -1;
        const int code = Reap(pid_, kReplyTimeoutMs);
        pid_ = -1;
        return code;
    }

    void Kill() {
        kill(pid_, SIGKILL);
        // The wait is more than tidying up: when it returns, the kernel has closed the dead
        // process's descriptors and so dropped the locks that hung on them. Without it the next
        // step could still find the victim holding its objects. The pipe ends stay open until the
        // destructor runs.
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

    pid_t pid() const { return pid_; }

private:
    // -1 stands for no process: before a successful spawn, and again after Finish or Kill.
    pid_t pid_ = -1;
    int toChild_ = -1;
    int fromChild_ = -1;
    // Output that has been read but not yet returned, possibly ending in the middle of a line.
    std::string buffered_;
    bool ended_ = false;
};

using Helpers = std::vector<std::unique_ptr<HelperProcess>>;

// Replies of the helpers that answer, until `count` have or time runs out.
std::vector<std::string> FirstReplies(Helpers& helpers, std::size_t count) {
    // The helpers are asked in turn, so the test need not know which of the waiters a signal
    // released. Each helper gives at most one reply in a call. The list comes back shorter than
    // count when time runs out, and the comparison in the test then fails.
    std::vector<std::string> replies;
    // This record starts afresh with every call. A helper that answered in an earlier call has had
    // its line removed by Reply, so it stays silent here unless it was given another command.
    std::vector<bool> answered(helpers.size(), false);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kReplyTimeoutMs);
    while (replies.size() < count && std::chrono::steady_clock::now() < deadline) {
        for (std::size_t i = 0; i < helpers.size() && replies.size() < count; ++i) {
            // Waiting 1 ms for each helper keeps the round short. Once HasReply is true, the Reply
            // below returns without waiting.
            if (!answered[i] && helpers[i]->HasReply(1)) {
                answered[i] = true;
                replies.push_back(helpers[i]->Reply());
            }
        }
    }
    return replies;
}

// Polls a condition that another process or thread will make true. The condition is tested before
// the clock, so it is evaluated at least once even if the deadline has passed. It returns false
// instead of failing the test, which leaves the kind of check to the caller.
bool Eventually(const std::function<bool()>& condition, int timeoutMs = kConditionTimeoutMs) {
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
// A view is a bare address, so its handle is a unique_ptr to void. That type works only with a
// deleter of its own, since the default one cannot delete through void.
struct ViewUnmapper {
    void operator()(void* view) const { UnmapView(view); }
};
using EventHandle = std::unique_ptr<Event, EventCloser>;
using MappingHandle = std::unique_ptr<Mapping, MappingCloser>;
using ViewHandle = std::unique_ptr<void, ViewUnmapper>;

// Turns each char into one wide character without decoding. That is right for ASCII only, so the
// tests of other characters use wide literals instead.
std::wstring Wide(const std::string& text) {
    return std::wstring(text.begin(), text.end());
}

EventHandle MakeEvent(const std::string& name, bool signalled) {
    return EventHandle(CreateNamedEvent(Wide(name).c_str(), signalled));
}

MappingHandle MakeMapping(const std::string& name) {
    return MappingHandle(CreateNamedMapping(Wide(name).c_str()));
}

// Gives atomic access to a 32-bit word in plain shared memory, so that values stored by one
// process are read whole by another. The offset must be a multiple of 4, because atomic_ref needs
// an aligned object, and it must lie inside the mapping or table.
std::atomic_ref<std::uint32_t> WordAt(void* base, std::size_t offset) {
    return std::atomic_ref<std::uint32_t>(
        *reinterpret_cast<std::uint32_t*>(static_cast<char*>(base) + offset));
}

// Gives a result as the word the helpers also use in their replies, which makes a failed
// comparison readable. Anything that is not Obtained becomes "timedout".
const char* Outcome(WaitResult result) {
    return result == WaitResult::Obtained ? "obtained" : "timedout";
}

// Counts this process's runs of the table initialiser; like the helper's, it
// also counts them in the table itself and sets two initial values.
std::atomic<int> g_tableInitRuns{0};

// Offset 0 is increased and not set, so a second run on the same table would show as 2 there, in
// whichever process it happened. The process-wide counter tells apart a run in this process from
// one in a helper. The stores at 4 and 8 give the tests known starting values.
void InitialiseTestTable(void* table) {
    ++g_tableInitRuns;
    WordAt(table, 0).fetch_add(1);
    WordAt(table, 4).store(1000);
    WordAt(table, 8).store(30000);
}

// ---- the fixture: a namespace of the test's own ------------------------------

std::string UniqueNamespace() {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = std::string(info->test_suite_name()) + "." + info->name();
    // The digest is taken before characters are replaced and before the name is cut. Two tests
    // that share their first 32 characters, or differ only in a replaced one, therefore still get
    // different prefixes.
    const std::size_t digest = std::hash<std::string>{}(name);
    for (char& c : name) {
        // Names of parameterised suites contain a slash, as in "Kernel/EventAsLock", which could
        // not be part of a file name.
        if (!posix::IsNameCharacter(static_cast<unsigned char>(c))) {
            c = '_';
        }
    }
    char tail[16];
    // The cast keeps the low 32 bits of the digest, so there are always eight hexadecimal digits,
    // and with the final zero they fit in the 16 bytes.
    std::snprintf(tail, sizeof tail, "%08x", static_cast<unsigned>(digest));
    return "k" + std::to_string(getpid()) + "-" + name.substr(0, 32) + "-" + tail + "-";
}

std::string DirectoryPath() {
    return posix::ObjectDirectoryPath().text;
}

bool PathExists(const std::string& path) {
    struct stat st {};
    // lstat looks at the entry itself, so a symbolic link counts as existing whether or not its
    // target does.
    return lstat(path.c_str(), &st) == 0;
}

// Gives each test a namespace for its objects and the means to look at them from outside. Path and
// Exists go to the file system and not through the library, so a test can tell whether an object
// is really gone. Helpers made by Spawn receive the same prefix and so meet the test's own
// objects.
class KernelTest : public ::testing::Test {
protected:
    void SetUp() override {
        signal(SIGPIPE, SIG_IGN);
        g_tableInitRuns = 0;
        // This has to come before the first call that needs the prefix, because the backend keeps
        // the value it reads first.
        setenv("VORN_NAMESPACE", UniqueNamespace().c_str(), 1);
        // The prefix the backend applies: read once per process, so when
        // several tests share a process they share its first namespace.
        ns_ = std::string(posix::NamespacePrefix());
    }

    std::string Path(const std::string& name) const { return DirectoryPath() + "/" + ns_ + name; }
    bool Exists(const std::string& name) const { return PathExists(Path(name)); }
    std::unique_ptr<HelperProcess> Spawn() const { return std::make_unique<HelperProcess>(ns_); }

    Helpers SpawnSeveral(int count) const {
        Helpers helpers;
        for (int i = 0; i < count; ++i) {
            helpers.push_back(Spawn());
        }
        return helpers;
    }

    // The prefix in force, which need not be the one just set. Paths and helpers must use this
    // one, or they would look for objects under a name the backend does not use.
    std::string ns_;
};

// ---- an event used as a lock by several processes ------------------------------

struct LockCase {
    const char* label;
    int processes;
    int threadsPerProcess;
    int iterations;
};

void PrintTo(const LockCase& c, std::ostream* os) {
    *os << c.label;
}

class EventAsLock : public KernelTest, public ::testing::WithParamInterface<LockCase> {};

// An auto-reset event works as a lock when it starts signalled: a successful wait takes the single
// token and a signal gives it back. The workers change counters in a shared mapping while they
// hold it. A lost update would leave the total too low, and an overlap is reported by the worker
// that saw it.
TEST_P(EventAsLock, NeverTwoHoldersAtOnceAndNoUpdateLost) {
    const LockCase& c = GetParam();
    EventHandle lock = MakeEvent("Lock", true);
    MappingHandle counters = MakeMapping("Counters");
    ASSERT_TRUE(lock && counters);
    ViewHandle view(MapView(counters.get(), Placement::Anywhere));
    ASSERT_TRUE(view);

    Helpers workers = SpawnSeveral(c.processes);
    for (auto& worker : workers) {
        // All workers are started before any reply is read. With Call they would run one after the
        // other, and processes would never compete for the lock.
        worker->Send("lock-worker Lock Counters " + std::to_string(c.iterations) + " " +
                     std::to_string(c.threadsPerProcess));
    }
    for (auto& worker : workers) {
        // The limit is raised to two minutes because one reply covers a worker's whole run.
        // Reading in order costs nothing, since the line of a faster worker waits in its pipe.
        EXPECT_EQ(worker->Reply(120000), "done 0 0") << "overlaps and time-outs of one process";
    }
    EXPECT_EQ(WordAt(view.get(), 64).load(),
              static_cast<std::uint32_t>(c.processes * c.threadsPerProcess * c.iterations));
    EXPECT_EQ(WordAt(view.get(), 0).load(), 0u) << "nobody is inside at the end";
    EXPECT_EQ(WaitEvent(lock.get(), 0), WaitResult::Obtained) << "the lock is free at the end";
    // The wait above took the token, so this one must fail. A second success would mean that some
    // release had left an extra token behind.
    EXPECT_EQ(WaitEvent(lock.get(), 0), WaitResult::TimedOut);
}

INSTANTIATE_TEST_SUITE_P(
    Kernel, EventAsLock,
    ::testing::Values(LockCase{"FourProcesses", 4, 1, 3000},
                      LockCase{"TwoProcessesOfThreeThreads", 2, 3, 2000},
                      LockCase{"OneProcessOfFourThreads", 1, 4, 3000}),
    [](const auto& info) { return std::string(info.param.label); });

// ---- timed waits and the auto-reset state ------------------------------------

struct WaitStep {
    bool signal;          // a signal, or a wait
    std::uint32_t timeoutMs;
    WaitResult expected;  // of a wait
};

constexpr WaitStep Signal() {
    return {true, 0, WaitResult::Obtained};
}
// A time-out of 0 only tests the state and does not block. The short non-zero values also exercise
// the path that really waits.
constexpr WaitStep Wait(std::uint32_t timeoutMs, WaitResult expected) {
    return {false, timeoutMs, expected};
}
constexpr auto kObtained = WaitResult::Obtained;
constexpr auto kTimedOut = WaitResult::TimedOut;

struct WaitCase {
    const char* label;
    bool initiallySignalled;
    std::vector<WaitStep> steps;
};

void PrintTo(const WaitCase& c, std::ostream* os) {
    *os << c.label;
}

// Each row is a script played in order on a new event. An auto-reset event holds at most one
// token, so two signals without a waiter satisfy one wait and not two. In the last row a waiter
// has timed out before the two signals; if it were still registered, one of them could be kept for
// it and the final wait would wrongly succeed.
const WaitCase kWaitCases[] = {
    {"NotSignalledTimesOut", false, {Wait(0, kTimedOut), Wait(30, kTimedOut)}},
    {"SignalledIsObtainedOnce", true, {Wait(0, kObtained), Wait(0, kTimedOut), Wait(30, kTimedOut)}},
    {"SignalledIsObtainedWithoutLimit", true, {Wait(kWaitForever, kObtained), Wait(0, kTimedOut)}},
    {"SignalThenTimedWait", false, {Signal(), Wait(30, kObtained), Wait(30, kTimedOut)}},
    {"SecondSignalWithoutWaiterChangesNothing", false,
     {Signal(), Signal(), Wait(0, kObtained), Wait(0, kTimedOut)}},
    {"SignalOnSignalledChangesNothing", true, {Signal(), Wait(0, kObtained), Wait(20, kTimedOut)}},
    {"TimedOutWaiterLeavesNoClaim", false,
     {Wait(30, kTimedOut), Signal(), Signal(), Wait(0, kObtained), Wait(0, kTimedOut)}},
};

enum class Signaller { ThisProcess, OtherProcess };

void PrintTo(Signaller signaller, std::ostream* os) {
    *os << (signaller == Signaller::ThisProcess ? "signalled here" : "signalled elsewhere");
}

class EventWaits
    : public KernelTest,
      public ::testing::WithParamInterface<std::tuple<WaitCase, Signaller>> {};

// Runs a row twice over: once with signals from this process and once from a helper, while the
// waits always happen here. Both must give the same results, since the state lives in shared
// memory and not in the handle.
TEST_P(EventWaits, StepsGiveTheExpectedResults) {
    const auto& [c, signaller] = GetParam();
    EventHandle event = MakeEvent("Waited", c.initiallySignalled);
    ASSERT_TRUE(event);
    std::unique_ptr<HelperProcess> other;
    if (signaller == Signaller::OtherProcess) {
        other = Spawn();
        // The helper opens the event and does not create it, so a success also shows that it found
        // the one made here.
        ASSERT_EQ(other->Call("open-event Waited"), "ok");
    }
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
        const WaitStep& step = c.steps[i];
        if (step.signal) {
            if (other) {
                // The answer is awaited before the next step, so the signal has been given by the
                // time this process waits.
                ASSERT_EQ(other->Call("signal Waited"), "ok");
            } else {
                SignalEvent(event.get());
            }
            continue;
        }
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(Outcome(WaitEvent(event.get(), step.timeoutMs)), Outcome(step.expected)) << "step " << i;
        if (step.expected == kTimedOut) {
            // The contract's lower bound: a time-out is not given early.
            EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(step.timeoutMs))
                << "step " << i;
        }
    }
}

// Seven scripts and two signallers give 14 cases.
INSTANTIATE_TEST_SUITE_P(
    Kernel, EventWaits,
    ::testing::Combine(::testing::ValuesIn(kWaitCases),
                       ::testing::Values(Signaller::ThisProcess, Signaller::OtherProcess)),
    [](const auto& info) {
        return std::string(std::get<0>(info.param).label) +
               (std::get<1>(info.param) == Signaller::ThisProcess ? "_SignalledHere" : "_SignalledElsewhere");
    });

// ---- quick signals release as many waiters -----------------------------------

struct ReleaseCase {
    const char* label;
    int waiters;
    int signals;
    bool threads;  // waiters are threads of this process, else helper processes
    const char* timeout;
};

void PrintTo(const ReleaseCase& c, std::ostream* os) {
    *os << c.label;
}

class EventRelease : public KernelTest, public ::testing::WithParamInterface<ReleaseCase> {};

// Waiters as threads of this process, each with its own handle.
class ThreadWaiters {
public:
    // The threads start inside the constructor and use both counters, which is sound because
    // members are initialised before the constructor's body runs. The name is captured by value,
    // since the parameter's life ends before the threads do.
    ThreadWaiters(const std::string& name, int count) {
        for (int i = 0; i < count; ++i) {
            threads_.emplace_back([this, name] {
                EventHandle own(OpenNamedEvent(Wide(name).c_str()));
                if (own && WaitEvent(own.get(), 20000) == WaitResult::Obtained) {
                    // Counted before finished_, so once finished() has reached a number,
                    // obtained() already includes the successes among those threads. The test
                    // relies on this when it reads the two one after the other.
                    ++obtained_;
                }
                ++finished_;
            });
        }
    }
    // Joins before the counters are destroyed, because the threads still write to them. The join
    // always comes to an end, since each wait is limited to 20 seconds.
    ~ThreadWaiters() {
        for (auto& thread : threads_) {
            thread.join();
        }
    }
    int obtained() const { return obtained_.load(); }
    int finished() const { return finished_.load(); }

private:
    std::vector<std::thread> threads_;
    std::atomic<int> obtained_{0};
    std::atomic<int> finished_{0};
};

void SignalTimes(Event* event, int times) {
    for (int i = 0; i < times; ++i) {
        SignalEvent(event);
    }
}

TEST_P(EventRelease, BackToBackSignalsReleaseAsManyWaiters) {
    const ReleaseCase& c = GetParam();
    EventHandle event = MakeEvent("Release", false);
    ASSERT_TRUE(event);
    // Signals may be given only when all waiters are registered. With fewer, two signals could
    // fall together into the one token an event holds, and the test would fail by chance.
    const auto waiting = [&](int n) {
        return Eventually([&] { return posix::RegisteredWaiters(event.get()) == static_cast<std::uint32_t>(n); });
    };
    // For four waiters and three signals one is left. In the rows with as many signals as waiters
    // this is 0, and the second round then gives no signal and expects an empty list.
    const int rest = c.waiters - c.signals;
    if (c.threads) {
        ThreadWaiters waiters("Release", c.waiters);
        ASSERT_TRUE(waiting(c.waiters));
        SignalTimes(event.get(), c.signals);
        EXPECT_TRUE(Eventually([&] { return waiters.finished() == c.signals; }));
        EXPECT_EQ(waiters.obtained(), c.signals);
        EXPECT_TRUE(waiting(rest));
        // A wait without blocking by the test itself would pick up a surplus token. It times out
        // at once, so it does not leave an extra waiter registered for the second round.
        EXPECT_EQ(WaitEvent(event.get(), 0), WaitResult::TimedOut) << "no token beyond those given";
        SignalTimes(event.get(), rest);
        EXPECT_TRUE(Eventually([&] { return waiters.finished() == c.waiters; }));
        EXPECT_EQ(waiters.obtained(), c.waiters);
    } else {
        Helpers waiters = SpawnSeveral(c.waiters);
        for (auto& waiter : waiters) {
            ASSERT_EQ(waiter->Call("open-event Release"), "ok");
            waiter->Send(std::string("wait Release ") + c.timeout);
        }
        ASSERT_TRUE(waiting(c.waiters));
        SignalTimes(event.get(), c.signals);
        // Which helpers answer first is left open. Only the number of replies and their text are
        // compared.
        EXPECT_EQ(FirstReplies(waiters, static_cast<std::size_t>(c.signals)),
                  std::vector<std::string>(static_cast<std::size_t>(c.signals), "obtained"));
        EXPECT_TRUE(waiting(rest));
        EXPECT_EQ(WaitEvent(event.get(), 0), WaitResult::TimedOut) << "no token beyond those given";
        SignalTimes(event.get(), rest);
        // The helpers released in the first round are asked again but have nothing more to say, so
        // these replies come from the ones that were left.
        EXPECT_EQ(FirstReplies(waiters, static_cast<std::size_t>(rest)),
                  std::vector<std::string>(static_cast<std::size_t>(rest), "obtained"));
    }
    EXPECT_EQ(posix::RegisteredWaiters(event.get()), 0u);
    EXPECT_EQ(WaitEvent(event.get(), 0), WaitResult::TimedOut);
}

INSTANTIATE_TEST_SUITE_P(
    Kernel, EventRelease,
    ::testing::Values(ReleaseCase{"TwoProcessesTwoSignals", 2, 2, false, "forever"},
                      ReleaseCase{"ThreeProcessesTwoSignals", 3, 2, false, "20000"},
                      ReleaseCase{"TwoThreadsTwoSignals", 2, 2, true, ""},
                      ReleaseCase{"FourThreadsThreeSignals", 4, 3, true, ""}),
    [](const auto& info) { return std::string(info.param.label); });

// A waiter killed by SIGKILL has no chance to withdraw its registration, so the event still counts
// it when the signal is given. The signal must not be lost with the dead process: the next wait
// takes it, and it is there only once.
TEST_F(KernelTest, SignalMeantForAKilledWaiterGoesToTheNextWaiter) {
    EventHandle event = MakeEvent("Orphan", false);
    ASSERT_TRUE(event);
    auto waiter = Spawn();
    ASSERT_EQ(waiter->Call("open-event Orphan"), "ok");
    waiter->Send("wait Orphan forever");
    // Without this the helper might be killed before it has registered, and the test would show
    // only a plain signal followed by a wait.
    ASSERT_TRUE(Eventually([&] { return posix::RegisteredWaiters(event.get()) == 1; }));
    waiter->Kill();
    SignalEvent(event.get());
    EXPECT_EQ(WaitEvent(event.get(), 0), WaitResult::Obtained);
    EXPECT_EQ(WaitEvent(event.get(), 0), WaitResult::TimedOut);
}

// ---- one namespace for events, mappings and tables -----------------------------

enum class Kind { Event, Mapping, Table };

void PrintTo(Kind kind, std::ostream* os) {
    *os << (kind == Kind::Event ? "event" : kind == Kind::Mapping ? "mapping" : "table");
}
// What the helper tries on the name. A table cannot be tried this way, since callers name it by
// family number.
enum class SecondOpen { CreateEvent, OpenEvent, CreateMapping };

struct KindCase {
    const char* label;
    Kind first;
    SecondOpen second;
    // Whether the second request must succeed, which is so only when both sides mean the same
    // kind.
    bool opens;
};

void PrintTo(const KindCase& c, std::ostream* os) {
    *os << c.label;
}

class ObjectKinds : public KernelTest, public ::testing::WithParamInterface<KindCase> {};

// The first object is made and held by this process, so a refusal cannot be explained by a
// left-over. Its file must still be there afterwards: a refused request may neither replace nor
// remove what it found.
TEST_P(ObjectKinds, NameTakenByAnotherKindIsRefused) {
    const KindCase& c = GetParam();
    const std::string name = c.first == Kind::Table ? "Vorn4848Table" : "Taken";
    EventHandle event;
    MappingHandle mapping;
    if (c.first == Kind::Event) {
        event = MakeEvent(name, true);
        ASSERT_TRUE(event);
    } else if (c.first == Kind::Mapping) {
        mapping = MakeMapping(name);
        ASSERT_TRUE(mapping);
    } else {
        // A null initialiser is accepted here and the attach still gives a table, because only the
        // name matters to this test.
        ASSERT_NE(AttachSharedTable(0, 64, 1, nullptr), nullptr);
    }
    auto other = Spawn();
    const char* command = c.second == SecondOpen::CreateEvent  ? "create-event "
                          : c.second == SecondOpen::OpenEvent ? "open-event "
                                                               : "create-mapping ";
    EXPECT_EQ(other->Call(command + name + (c.second == SecondOpen::CreateEvent ? " 0" : "")),
              c.opens ? "ok" : "null");
    if (c.opens && c.first == Kind::Event) {
        // The event starts signalled, yet the create-event row asks for a non-signalled one.
        // Success shows that creating an existing event opens it as it is and does not reset it.
        EXPECT_EQ(other->Call("wait " + name + " 0"), "obtained") << "opened with its current state";
    }
    EXPECT_TRUE(Exists(name)) << "the first object is untouched";
    if (c.first == Kind::Table) {
        DetachSharedTable(0);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Kernel, ObjectKinds,
    ::testing::Values(KindCase{"EventThenCreateEvent", Kind::Event, SecondOpen::CreateEvent, true},
                      KindCase{"EventThenOpenEvent", Kind::Event, SecondOpen::OpenEvent, true},
                      KindCase{"EventThenCreateMapping", Kind::Event, SecondOpen::CreateMapping, false},
                      KindCase{"MappingThenCreateEvent", Kind::Mapping, SecondOpen::CreateEvent, false},
                      KindCase{"MappingThenOpenEvent", Kind::Mapping, SecondOpen::OpenEvent, false},
                      KindCase{"MappingThenCreateMapping", Kind::Mapping, SecondOpen::CreateMapping, true},
                      KindCase{"TableThenCreateEvent", Kind::Table, SecondOpen::CreateEvent, false},
                      KindCase{"TableThenCreateMapping", Kind::Table, SecondOpen::CreateMapping, false}),
    [](const auto& info) { return std::string(info.param.label); });

struct NameCase {
    const char* label;
    std::wstring name;
};

void PrintTo(const NameCase& c, std::ostream* os) {
    *os << c.label;
}

class ObjectNames : public KernelTest, public ::testing::WithParamInterface<NameCase> {};

// Every entry point that takes a name is tried, since each of them builds a file name from it. A
// null name must be refused in the same way as a wrong one, without being read.
TEST_P(ObjectNames, NameOutsideTheAlphabetIsRefused) {
    const std::wstring& name = GetParam().name;
    EXPECT_EQ(CreateNamedEvent(name.c_str(), false), nullptr);
    EXPECT_EQ(OpenNamedEvent(name.c_str()), nullptr);
    EXPECT_EQ(CreateNamedMapping(name.c_str()), nullptr);
    EXPECT_EQ(CreateNamedEvent(nullptr, false), nullptr);
    EXPECT_TRUE(PathExists(DirectoryPath() + "/" + posix::kDirectoryLockName))
        << "the directory's lock file is never taken for an object";
}

// The characters outside ASCII test two ways of going wrong: U+00E9 fits in one byte, while U+4E00
// has a zero low byte and would end the name if it were cut down. The slash would lead into
// another directory.
INSTANTIATE_TEST_SUITE_P(
    Kernel, ObjectNames,
    ::testing::Values(NameCase{"Empty", L""}, NameCase{"Slash", L"a/b"}, NameCase{"Space", L"a b"},
                      NameCase{"Backslash", L"a\\b"}, NameCase{"NonAscii", L"Vorn\u00e9"},
                      NameCase{"WideOnly", L"Vorn\u4e00"}, NameCase{"TooLong", std::wstring(256, L'n')}),
    [](const auto& info) { return std::string(info.param.label); });

TEST_F(KernelTest, LongestNameFitsAndDirectoryEntriesAreNotNames) {
    // The limit holds for the whole file name, so the prefix is taken off first. The longest name
    // allowed must work and one more character must be refused, not cut, since cutting would let
    // two different names meet in one object.
    const std::size_t room = posix::kMaxFileNameLength - ns_.size();
    EventHandle longest(CreateNamedEvent(std::wstring(room, L'n').c_str(), false));
    EXPECT_TRUE(longest);
    EXPECT_EQ(CreateNamedEvent(std::wstring(room + 1, L'n').c_str(), false), nullptr);
    // With an empty prefix these would name the directory or its lock file.
    if (ns_.empty()) {
        EXPECT_EQ(CreateNamedEvent(L".lock", false), nullptr);
        EXPECT_EQ(CreateNamedEvent(L"..", false), nullptr);
    }
}

// Opening through a link would let a name lead to any file the link points at. The link here
// points at a real, valid event, so the header check could not be what refuses it; the link itself
// must be.
TEST_F(KernelTest, LinkInPlaceOfAnObjectIsNotFollowed) {
    EventHandle target = MakeEvent("Target", true);
    ASSERT_TRUE(target);
    ASSERT_EQ(symlink(Path("Target").c_str(), Path("Linked").c_str()), 0);
    EXPECT_EQ(CreateNamedEvent(L"Linked", false), nullptr);
    EXPECT_EQ(OpenNamedEvent(L"Linked"), nullptr);
    // The event was made signalled, and the two refused calls may not have taken that state.
    EXPECT_EQ(WaitEvent(target.get(), 0), WaitResult::Obtained) << "the target is untouched";
    unlink(Path("Linked").c_str());
}

// ---- headers of another layout -----------------------------------------------

struct HeaderField {
    const char* label;
    // Where the field lies in the file. The header is at its start, so the offset within the
    // struct is also the offset in the file.
    std::size_t offset;
    std::uint64_t value;
    std::size_t bytes;
};

void PrintTo(const HeaderField& c, std::ostream* os) {
    *os << c.label;
}

// One wrong field for each row, with the rest of the header left as the library wrote it. A check
// that skipped one of these fields would let exactly one row through. The Type value is a valid
// type that belongs to neither of the two kinds tested.
const HeaderField kForeignFields[] = {
    {"Magic", offsetof(posix::ObjectHeader, magic), 0x0BADF00Du, 4},
    {"HeaderVersion", offsetof(posix::ObjectHeader, headerVersion), posix::kHeaderVersion + 1, 4},
    {"Type", offsetof(posix::ObjectHeader, type), static_cast<std::uint32_t>(posix::ObjectType::Table), 4},
    {"LayoutVersion", offsetof(posix::ObjectHeader, layoutVersion), 7, 4},
    {"PayloadSize", offsetof(posix::ObjectHeader, payloadBytes), 4096, 8},
};

// Writes past the library straight into an object's file, without truncating it, so all other
// bytes stay. An ASSERT here leaves only this function; the test that called it goes on with its
// failure recorded.
void OverwriteFile(const std::string& path, std::size_t offset, const void* bytes, std::size_t size) {
    const int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0) << path;
    EXPECT_EQ(pwrite(fd, bytes, size, static_cast<off_t>(offset)), static_cast<ssize_t>(size));
    close(fd);
}

class ForeignHeader
    : public KernelTest,
      public ::testing::WithParamInterface<std::tuple<HeaderField, Kind>> {};

// Tries the spoilt object from a second process and from this one, because the refusal must not
// depend on who already has it open. After that the last handle is closed and the file must go,
// whatever the header says.
TEST_P(ForeignHeader, HeldObjectOfAnotherLayoutIsRefused) {
    const auto& [field, kind] = GetParam();
    EventHandle event;
    MappingHandle mapping;
    if (kind == Kind::Event) {
        event = MakeEvent("Foreign", false);
        ASSERT_TRUE(event);
    } else {
        mapping = MakeMapping("Foreign");
        ASSERT_TRUE(mapping);
    }
    // Done while the object is held. An unheld file with a foreign header is a left-over, and
    // create replaces it instead of refusing.
    OverwriteFile(Path("Foreign"), field.offset, &field.value, field.bytes);

    auto other = Spawn();
    const std::string open = kind == Kind::Event ? "create-event Foreign 0" : "create-mapping Foreign";
    EXPECT_EQ(other->Call(open), "null") << "another process";
    if (kind == Kind::Event) {
        EXPECT_EQ(other->Call("open-event Foreign"), "null");
        EXPECT_EQ(CreateNamedEvent(L"Foreign", false), nullptr) << "this process";
    } else {
        EXPECT_EQ(CreateNamedMapping(L"Foreign"), nullptr) << "this process";
    }
    EXPECT_TRUE(Exists("Foreign")) << "a refused opener removes nothing";
    event.reset();
    mapping.reset();
    EXPECT_FALSE(Exists("Foreign")) << "the last holder removes it";
}

INSTANTIATE_TEST_SUITE_P(
    Kernel, ForeignHeader,
    ::testing::Combine(::testing::ValuesIn(kForeignFields), ::testing::Values(Kind::Event, Kind::Mapping)),
    [](const auto& info) {
        return std::string(std::get<0>(info.param).label) +
               (std::get<1>(info.param) == Kind::Event ? "_Event" : "_Mapping");
    });

// A file nobody holds, as a process of another layout could leave it: bytes
// 0xAB everywhere, an event word with every bit set.
void PlantLeftOver(const std::string& path, std::size_t size) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0) << path;
    const std::vector<unsigned char> bytes(size, 0xAB);
    // The fill gives every header field a wrong value at once. A left-over that was reused without
    // being cleared would also show in its contents.
    EXPECT_EQ(write(fd, bytes.data(), size), static_cast<ssize_t>(size));
    const std::uint32_t allBits = 0xFFFFFFFFu;
    // With every bit set, a reused event word would read as signalled and as having waiters. The
    // test checks both after the create.
    EXPECT_EQ(pwrite(fd, &allBits, sizeof allBits, posix::kEventWordOffset), 4);
    close(fd);
}

TEST_F(KernelTest, UnheldLeftOverOfAnotherLayoutIsReplacedByCreate) {
    // The sweep belongs to a process's first use of the directory. It has to be over before the
    // files are planted, or they would be removed by it and create would find nothing to replace.
    EventHandle first = MakeEvent("FirstUse", false);  // the directory exists and was swept
    ASSERT_TRUE(first);
    PlantLeftOver(Path("OldEvent"), posix::kHeaderBytes);
    // Header and payload have their full length, so the size alone does not give the file away.
    PlantLeftOver(Path("OldMapping"), posix::kPayloadOffset + kMappingBytes);
    PlantLeftOver(Path("OldOpened"), posix::kHeaderBytes);

    EventHandle event = MakeEvent("OldEvent", false);
    ASSERT_TRUE(event);
    EXPECT_EQ(WaitEvent(event.get(), 0), WaitResult::TimedOut) << "a fresh, non-signalled event";
    EXPECT_EQ(posix::RegisteredWaiters(event.get()), 0u);

    MappingHandle mapping = MakeMapping("OldMapping");
    ASSERT_TRUE(mapping);
    ViewHandle view(MapView(mapping.get(), Placement::Anywhere));
    ASSERT_TRUE(view);
    for (std::size_t offset : {std::size_t{0}, kMappingBytes / 2, kMappingBytes - 4}) {
        EXPECT_EQ(WordAt(view.get(), offset).load(), 0u) << "offset " << offset;
    }

    // Open and create part here: create puts a new object in place of a left-over, while open has
    // nothing to offer and must return null, as it would for a name that does not exist.
    EXPECT_EQ(OpenNamedEvent(L"OldOpened"), nullptr) << "open never takes a left-over";
    EXPECT_FALSE(Exists("OldOpened")) << "and removes it";
}

// ---- mappings ---------------------------------------------------------------

const std::size_t kProbeOffsets[] = {0, 4092, 4096, kMappingBytes / 2, kMappingBytes - 4};

// Checks both directions at every offset: this process writes and the helper reads, then the
// helper writes and this process reads. The helper uses "any" placement while this view lies below
// 4 GiB, so the two addresses need not agree, and only the contents count.
TEST_F(KernelTest, MappingWritesAreSeenByAnotherProcess) {
    MappingHandle mapping = MakeMapping("Shared");
    ASSERT_TRUE(mapping);
    ViewHandle view(MapView(mapping.get(), Placement::Low4GiB));
    ASSERT_TRUE(view);
    auto other = Spawn();
    ASSERT_EQ(other->Call("create-mapping Shared"), "ok");
    ASSERT_EQ(other->Call("map Shared any"), "ok");
    std::uint32_t value = 0x11110000;
    for (std::size_t offset : kProbeOffsets) {
        EXPECT_EQ(WordAt(view.get(), offset).load(), 0u) << "new mappings are zero-filled";
        // The value is increased before it is stored, so no two offsets receive the same number,
        // and an offset that was mixed up with another is noticed.
        WordAt(view.get(), offset).store(++value);
        EXPECT_EQ(other->Call("read Shared " + std::to_string(offset)), std::to_string(value));
        EXPECT_EQ(other->Call("write Shared " + std::to_string(offset) + " " + std::to_string(value * 3)), "ok");
        EXPECT_EQ(WordAt(view.get(), offset).load(), value * 3) << "offset " << offset;
    }
}

TEST_F(KernelTest, SeveralViewsOfOneMappingShareItsContents) {
    MappingHandle mapping = MakeMapping("Views");
    ASSERT_TRUE(mapping);
    ViewHandle low(MapView(mapping.get(), Placement::Low4GiB));
    ViewHandle anywhere(MapView(mapping.get(), Placement::Anywhere));
    ViewHandle again(MapView(mapping.get(), Placement::Low4GiB));
    ASSERT_TRUE(low && anywhere && again);
    // Two requests with the same placement must give separate views. If they shared one address,
    // unmapping the first would take away the second.
    EXPECT_NE(low.get(), again.get());
#if defined(__x86_64__)
    for (void* view : {low.get(), again.get()}) {
        // The bound applies to the end of the view, so that every byte in it, not just the first,
        // has an address that fits in 32 bits.
        EXPECT_LE(reinterpret_cast<std::uintptr_t>(view) + kMappingBytes, std::uintptr_t{1} << 32);
    }
#endif
    WordAt(low.get(), kMappingBytes - 4).store(0xC0FFEE);
    EXPECT_EQ(WordAt(anywhere.get(), kMappingBytes - 4).load(), 0xC0FFEEu);
    EXPECT_EQ(WordAt(again.get(), kMappingBytes - 4).load(), 0xC0FFEEu);
    UnmapView(nullptr);  // harmless
}

// Handle and view are separate holds on one object. The holder gives up its handle first and keeps
// the view, and the mapping must live on for itself and for others who ask for the name. The value
// 4321 tells the kept mapping from a new one, which would read 0.
TEST_F(KernelTest, ViewKeepsItsMappingAliveAfterTheHandleIsClosed) {
    auto holder = Spawn();
    ASSERT_EQ(holder->Call("create-mapping Kept"), "ok");
    ASSERT_EQ(holder->Call("map Kept any"), "ok");
    ASSERT_EQ(holder->Call("write Kept 8 4321"), "ok");
    ASSERT_EQ(holder->Call("close-mapping Kept"), "ok");
    EXPECT_TRUE(Exists("Kept"));
    auto other = Spawn();
    ASSERT_EQ(other->Call("create-mapping Kept"), "ok");
    ASSERT_EQ(other->Call("map Kept any"), "ok");
    EXPECT_EQ(other->Call("read Kept 8"), "4321") << "the same mapping, not a new one";
    EXPECT_EQ(other->Call("unmap Kept"), "ok");
    EXPECT_EQ(other->Call("close-mapping Kept"), "ok");
    EXPECT_TRUE(Exists("Kept")) << "the first process's view still holds it";
    EXPECT_EQ(holder->Call("unmap Kept"), "ok");
    EXPECT_FALSE(Exists("Kept"));
}

// A mapping commits memory only for the pages written: an open device does
// not take 16 MiB of shared memory for each ring it may never fill.
TEST_F(KernelTest, MappingCommitsOnlyThePagesWritten) {
    const auto committed = [&] {
        struct stat st {};
        // The blocks in use are counted, since the file's nominal size would be the full mapping
        // from the start. On failure the value is as large as possible, so the first bound cannot
        // pass by mistake.
        return stat(Path("Sparse").c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_blocks) * 512 : ~0ull;
    };
    MappingHandle mapping = MakeMapping("Sparse");
    ASSERT_TRUE(mapping);
    ViewHandle view(MapView(mapping.get(), Placement::Anywhere));
    ASSERT_TRUE(view);
    const std::uint64_t fresh = committed();
    EXPECT_LE(fresh, 64u * 1024) << "a new mapping commits its header, not its " << kMappingBytes << " bytes";
    for (std::size_t offset : {kMappingBytes / 4, kMappingBytes / 2, kMappingBytes - 4}) {
        WordAt(view.get(), offset).store(7);
    }
    const std::uint64_t written = committed();
    // The unsigned sum leaves no room for a failed first count: the check above has already tied
    // it to at most 64 KiB.
    EXPECT_GE(written, fresh + 3 * 4096) << "each page written is committed";
    EXPECT_LE(written, fresh + 3 * 64u * 1024);
    EXPECT_EQ(WordAt(view.get(), 4096).load(), 0u) << "pages not written read as zeros";
}

// Creating a mapping must find out that there is no room and return null. On tmpfs a file can be
// made larger than the space behind it, and the process would then be killed by SIGBUS when it
// touches a page that cannot be provided.
TEST_F(KernelTest, MappingThatDoesNotFitIsNotCreated) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root for a private, small /dev/shm";
    }
    auto confined = Spawn();
    const std::string mounted = confined->Call("small-shm 8");
    if (mounted != "ok") {
        GTEST_SKIP() << "no private mount namespace here: " << mounted;
    }
    EXPECT_EQ(confined->Call("create-mapping TooBig"), "null") << "16 MiB do not fit in 8";
    // The helper does the look-up, since it is the one that sees the small file system. ENOENT
    // shows that the failed create has removed its half-made file.
    EXPECT_EQ(confined->Call("probe-open " + Path("TooBig")), "ENOENT") << "nothing left behind";
    EXPECT_EQ(confined->Call("create-event StillFits 0"), "ok");
    EXPECT_EQ(confined->Call("probe-open " + Path("StillFits")), "opened");
}

// ---- lifetime ------------------------------------------------------------------

TEST_F(KernelTest, ObjectOutlivesItsCreatorWhileAnotherProcessHoldsIt) {
    auto creator = Spawn();
    ASSERT_EQ(creator->Call("create-event Life 1"), "ok");
    ASSERT_EQ(creator->Call("create-mapping LifeData"), "ok");
    ASSERT_EQ(creator->Call("map LifeData any"), "ok");
    ASSERT_EQ(creator->Call("write LifeData 0 77"), "ok");
    auto holder = Spawn();
    ASSERT_EQ(holder->Call("open-event Life"), "ok");
    ASSERT_EQ(holder->Call("create-mapping LifeData"), "ok");
    // A normal exit with nothing closed beforehand. The creator's hold ends, but the names must
    // stay because the holder has both objects open.
    EXPECT_EQ(creator->Finish(), 0);

    EXPECT_TRUE(Exists("Life"));
    EXPECT_TRUE(Exists("LifeData"));
    auto visitor = Spawn();
    EXPECT_EQ(visitor->Call("open-event Life"), "ok");
    EXPECT_EQ(visitor->Call("close-event Life"), "ok");
    EXPECT_EQ(holder->Call("wait Life 0"), "obtained") << "the state the creator left";
    // The holder maps the data only now, after the creator has gone, so the contents must have
    // lived in the object and not in the creator's view.
    EXPECT_EQ(holder->Call("map LifeData any"), "ok");
    EXPECT_EQ(holder->Call("read LifeData 0"), "77");
    EXPECT_EQ(holder->Finish(), 0);

    EXPECT_FALSE(Exists("Life"));
    EXPECT_FALSE(Exists("LifeData"));
    EXPECT_EQ(OpenNamedEvent(L"Life"), nullptr);
}

// ---- the shared table ----------------------------------------------------------

TEST_F(KernelTest, TableIsInitialisedOnceAndAfreshAfterEveryHolderLeft) {
    auto first = Spawn();
    auto second = Spawn();
    // The arguments are the family, the size in bytes and the layout version, in the order
    // AttachSharedTable takes them.
    ASSERT_EQ(first->Call("attach 0 64 1"), "ok");
    EXPECT_EQ(first->Call("table-read 0 0"), "1") << "initialiser ran once";
    EXPECT_EQ(first->Call("table-read 0 4"), "1000");
    EXPECT_EQ(first->Call("table-write 0 12 5"), "ok");
    ASSERT_EQ(second->Call("attach 0 64 1"), "ok");
    EXPECT_EQ(second->Call("table-read 0 0"), "1") << "not again for the second process";
    EXPECT_EQ(second->Call("table-read 0 12"), "5");
    EXPECT_EQ(second->Call("table-read 0 8"), "30000");
    EXPECT_TRUE(Exists("Vorn4848Table"));

    EXPECT_EQ(first->Call("detach 0"), "ok");
    EXPECT_EQ(second->Call("table-read 0 12"), "5") << "still held by the second";
    // Two ways of leaving are tried: the first helper has detached before its exit, while this one
    // exits still attached. Either must end the hold, or the table would not be gone afterwards.
    EXPECT_EQ(second->Finish(), 0) << "leaves without detaching";
    EXPECT_EQ(first->Finish(), 0);
    EXPECT_FALSE(Exists("Vorn4848Table"));

    void* table = AttachSharedTable(0, 64, 1, InitialiseTestTable);
    ASSERT_NE(table, nullptr);
    // The counter was set to 0 by the fixture, and the helpers' runs happen in their own
    // processes. A 1 here means that this attach itself made the table.
    EXPECT_EQ(g_tableInitRuns.load(), 1);
    EXPECT_EQ(WordAt(table, 0).load(), 1u);
    EXPECT_EQ(WordAt(table, 4).load(), 1000u);
    EXPECT_EQ(WordAt(table, 12).load(), 0u) << "nothing of the previous table";
    DetachSharedTable(0);
    EXPECT_FALSE(Exists("Vorn4848Table"));
}

TEST_F(KernelTest, TableOfAnotherLayoutIsRefusedWhileHeldAndReplacedWhenNot) {
    auto holder = Spawn();
    ASSERT_EQ(holder->Call("attach 1 64 1"), "ok");
    EXPECT_EQ(AttachSharedTable(1, 64, 2, InitialiseTestTable), nullptr) << "another layout version";
    EXPECT_EQ(AttachSharedTable(1, 128, 1, InitialiseTestTable), nullptr) << "another size";
    // Neither refused attach may run the initialiser, which would overwrite values in use by the
    // holder.
    EXPECT_EQ(g_tableInitRuns.load(), 0);
    EXPECT_EQ(holder->Call("table-read 1 0"), "1") << "the holder's table is untouched";
    holder->Kill();  // a left-over nobody holds

    // The same request was refused above. The only thing that has changed is that the holder is
    // dead, so the layout protects a table for as long as someone holds it.
    void* table = AttachSharedTable(1, 64, 2, InitialiseTestTable);
    ASSERT_NE(table, nullptr);
    EXPECT_EQ(g_tableInitRuns.load(), 1);
    EXPECT_EQ(WordAt(table, 0).load(), 1u);
    auto reader = Spawn();
    EXPECT_EQ(reader->Call("attach 1 64 1"), "null") << "now layout 1 is the stranger";
    EXPECT_EQ(reader->Call("attach 1 64 2"), "ok");
    EXPECT_EQ(reader->Call("table-read 1 0"), "1");
    DetachSharedTable(1);
}

TEST_F(KernelTest, TableAttachedTwiceIsHeldUntilTheLastDetach) {
    void* table = AttachSharedTable(0, 256, 3, InitialiseTestTable);
    ASSERT_NE(table, nullptr);
    // A second attach with the same arguments returns the same address and adds a hold, so every
    // successful attach needs a detach of its own.
    EXPECT_EQ(AttachSharedTable(0, 256, 3, InitialiseTestTable), table);
    EXPECT_EQ(AttachSharedTable(0, 256, 4, InitialiseTestTable), nullptr) << "the same process, another layout";
    EXPECT_EQ(g_tableInitRuns.load(), 1);
    WordAt(table, 16).store(99);
    DetachSharedTable(0);
    auto other = Spawn();
    ASSERT_EQ(other->Call("attach 0 256 3"), "ok");
    // Read by another process, so the table must still be there under its name and not just in
    // this process's memory.
    EXPECT_EQ(other->Call("table-read 0 16"), "99") << "one detach of two keeps it";
    EXPECT_EQ(other->Call("detach 0"), "ok");
    DetachSharedTable(0);
    EXPECT_FALSE(Exists("Vorn4848Table"));
    DetachSharedTable(0);  // one detach too many changes nothing
    // Each family has a table and a name of its own, so work on family 0 must not create the other
    // one.
    EXPECT_FALSE(Exists("VornOscTable")) << "the other family was never made";
}

// One request for a table of layout 1, and whether it must be granted. The label becomes part of
// the test's name, so it has to be unique and made of letters, digits or underscores.
struct TableArguments {
    const char* label;
    int family;
    std::size_t size;
    bool accepted;
};

void PrintTo(const TableArguments& c, std::ostream* os) {
    *os << c.label;
}

class TableArgumentsTest : public KernelTest, public ::testing::WithParamInterface<TableArguments> {};

TEST_P(TableArgumentsTest, FamilyAndSizeAreChecked) {
    const TableArguments& c = GetParam();
    void* table = AttachSharedTable(c.family, c.size, 1, InitialiseTestTable);
    EXPECT_EQ(table != nullptr, c.accepted);
    if (table != nullptr) {
        // Writes the last word, which for family 1 with 4096 bytes lies at offset 4092. A table
        // mapped too short would crash here.
        WordAt(table, c.size - 4).store(1);  // the whole size is usable
        DetachSharedTable(c.family);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Kernel, TableArgumentsTest,
    ::testing::Values(TableArguments{"Capacity", 0, kSharedTableCapacity, true},
                      TableArguments{"OverCapacity", 0, kSharedTableCapacity + 1, false},
                      TableArguments{"Empty", 1, 0, false},
                      TableArguments{"FamilyOne", 1, 4096, true},
                      TableArguments{"NegativeFamily", -1, 64, false},
                      TableArguments{"ThirdFamily", 2, 64, false}),
    [](const auto& info) { return std::string(info.param.label); });

// ---- processes killed while holding objects -------------------------------------

const char* const kHeldObjects[] = {"Killed", "KilledData", "Vorn4848Table"};

// Gives a process one object of each kind. The creator makes the event signalled; a second process
// must open it instead, which shows that they share it. ASSERT leaves only this function, so
// callers wrap it in ASSERT_NO_FATAL_FAILURE to stop as well.
void HoldEverything(HelperProcess& process, bool create) {
    ASSERT_EQ(process.Call(create ? "create-event Killed 1" : "open-event Killed"), "ok");
    ASSERT_EQ(process.Call("create-mapping KilledData"), "ok");
    ASSERT_EQ(process.Call("map KilledData any"), "ok");
    ASSERT_EQ(process.Call("write KilledData 0 99"), "ok");
    ASSERT_EQ(process.Call("attach 0 64 1"), "ok");
}

TEST_F(KernelTest, KilledHolderLeavesNothingOnceTheOthersAreGone) {
    auto victim = Spawn();
    auto survivor = Spawn();
    ASSERT_NO_FATAL_FAILURE(HoldEverything(*victim, true));
    ASSERT_NO_FATAL_FAILURE(HoldEverything(*survivor, false));
    // The victim made the objects, yet its death may not touch them while the survivor holds them.
    // They must go when the survivor leaves, although the victim never closed anything.
    victim->Kill();
    EXPECT_EQ(survivor->Call("wait Killed 0"), "obtained");
    EXPECT_EQ(survivor->Call("read KilledData 0"), "99");
    for (const char* name : kHeldObjects) {
        EXPECT_TRUE(Exists(name)) << name;
    }
    EXPECT_EQ(survivor->Finish(), 0);
    for (const char* name : kHeldObjects) {
        EXPECT_FALSE(Exists(name)) << name;
    }
}

TEST_F(KernelTest, ObjectsOfAKilledLastHolderAreSweptByTheNextProcess) {
    auto victim = Spawn();
    ASSERT_NO_FATAL_FAILURE(HoldEverything(*victim, true));
    for (const char* name : kHeldObjects) {
        // Shows that the names were there before the kill, so that their absence later is the
        // sweep's doing.
        ASSERT_TRUE(Exists(name)) << name;
    }
    victim->Kill();
    auto next = Spawn();
    // The name has nothing to do with the dead process's objects. They must vanish just because a
    // new process starts to use the directory, without anyone asking for them.
    EXPECT_EQ(next->Call("create-event Unrelated 0"), "ok") << "its first use of the directory";
    for (const char* name : kHeldObjects) {
        EXPECT_FALSE(Exists(name)) << name;
    }
}

TEST_F(KernelTest, ObjectsOfAKilledLastHolderAreReplacedByTheNextCreate) {
    EventHandle first = MakeEvent("FirstUse", false);  // the directory exists and was swept
    ASSERT_TRUE(first);
    auto victim = Spawn();
    // The helper creates the same three objects in this process's namespace, after this process
    // has done its sweep. They can therefore only be dealt with one by one, when their names are
    // asked for.
    ASSERT_NO_FATAL_FAILURE(HoldEverything(*victim, true));
    ASSERT_EQ(victim->Call("create-event KilledOpened 1"), "ok");
    victim->Kill();

    EXPECT_EQ(OpenNamedEvent(L"KilledOpened"), nullptr) << "nobody holds it: it is gone";
    EXPECT_FALSE(Exists("KilledOpened"));
    EventHandle event = MakeEvent("Killed", false);
    ASSERT_TRUE(event);
    // The dead process left the event signalled. A time-out shows that the old state did not carry
    // over, just as the zero read below shows it for the mapping, where 99 had been written.
    EXPECT_EQ(WaitEvent(event.get(), 0), WaitResult::TimedOut) << "new, not the dead one's signalled event";
    MappingHandle mapping = MakeMapping("KilledData");
    ViewHandle view(MapView(mapping.get(), Placement::Anywhere));
    ASSERT_TRUE(view);
    EXPECT_EQ(WordAt(view.get(), 0).load(), 0u);
    void* table = AttachSharedTable(0, 64, 1, InitialiseTestTable);
    ASSERT_NE(table, nullptr);
    EXPECT_EQ(g_tableInitRuns.load(), 1);
    DetachSharedTable(0);
}

// ---- other users -----------------------------------------------------------------

constexpr unsigned kNobody = 65534;

// The mask keeps the permission and special bits and drops the file type. A missing path gives 0,
// which no check expects, so it fails the comparison.
mode_t ModeOf(const std::string& path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

uid_t OwnerOf(const std::string& path) {
    struct stat st {};
    // The largest user number stands for a failed look-up, so a missing path cannot be taken for
    // one owned by root, whose number is 0.
    return lstat(path.c_str(), &st) == 0 ? st.st_uid : static_cast<uid_t>(-1);
}

// The test must run as root, since only root can turn a helper into another user. The helper's
// attempts go straight to the files and the directory, so it is the permissions that have to stop
// it and not a check in the library.
TEST_F(KernelTest, AnotherUserCannotOpenTheObjects) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root to run a child as another user";
    }
    EventHandle event = MakeEvent("Private", true);
    MappingHandle mapping = MakeMapping("PrivateData");
    ASSERT_TRUE(event && mapping);
    EXPECT_EQ(ModeOf(DirectoryPath()), 0700u);
    EXPECT_EQ(OwnerOf(DirectoryPath()), 0u);
    EXPECT_EQ(ModeOf(Path("Private")), 0600u);
    EXPECT_EQ(ModeOf(Path("PrivateData")), 0600u);

    auto stranger = Spawn();
    ASSERT_EQ(stranger->Call("become " + std::to_string(kNobody)), "ok");
    // EACCES and not ENOENT: the directory has mode 0700, so the stranger cannot even learn
    // whether the name exists.
    EXPECT_EQ(stranger->Call("probe-open " + Path("Private")), "EACCES");
    EXPECT_EQ(stranger->Call("probe-open " + Path("PrivateData")), "EACCES");
    EXPECT_EQ(stranger->Call("probe-list " + DirectoryPath()), "EACCES");
    EXPECT_EQ(stranger->Call("open-event Private"), "null") << "its own directory has no such event";
    EXPECT_EQ(WaitEvent(event.get(), 0), WaitResult::Obtained) << "still signalled: nobody touched it";
}

// What a case finds at the directory's path before the library looks.
enum class Planted {
    Nothing,
    OwnedByAnotherUser,
    GroupReadable,
    WorldWritable,
    LinkToPrivateDirectory,
    RegularFile,
};

struct DirectoryCase {
    const char* label;
    Planted planted;
    // Root is exempt from permission checks, so its rows show that the library looks at owner and
    // mode itself and does not rely on a failed open.
    bool asRoot;  // the player stays root, else it becomes kPlayer
    const char* umask;
    bool usable;
};

void PrintTo(const DirectoryCase& c, std::ostream* os) {
    *os << c.label;
}

constexpr unsigned kPlayer = 64000;
constexpr unsigned kSomeoneElse = 64001;

// Each case runs in a helper with a private /dev/shm of its own, so what it
// plants there is seen by nobody else and goes away with the helper.
class ObjectDirectoryCheck : public KernelTest, public ::testing::WithParamInterface<DirectoryCase> {
protected:
    // Gives the helper command that sets up a case, or an empty text when nothing is to be
    // planted. Here player is the user whose directory is tested, so all plants but one belong to
    // that user, and only the mode or the kind of file is wrong.
    static std::string PlantCommand(Planted planted, const std::string& path, unsigned player) {
        const std::string owner = std::to_string(player);
        switch (planted) {
        case Planted::Nothing: return "";
        case Planted::OwnedByAnotherUser: return "plant-dir " + path + " " + std::to_string(kSomeoneElse) + " 0700";
        case Planted::GroupReadable: return "plant-dir " + path + " " + owner + " 0750";
        case Planted::WorldWritable: return "plant-dir " + path + " " + owner + " 0777";
        case Planted::LinkToPrivateDirectory: return "plant-link " + path + " " + owner;
        case Planted::RegularFile: return "plant-file " + path + " " + owner;
        }
        return "";
    }
};

// The steps depend on their order. The private /dev/shm comes first so that the plant lands there,
// the plant comes next while the helper is still root and can give files to others, and only then
// does it change user and set its umask. After that, all three kinds of object must agree on
// whether the directory can be used.
TEST_P(ObjectDirectoryCheck, OnlyAPrivateDirectoryOfTheUserIsUsed) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root to play other users and plant their directories";
    }
    const DirectoryCase& c = GetParam();
    auto player = Spawn();
    const std::string mounted = player->Call("small-shm 64");
    if (mounted != "ok") {
        GTEST_SKIP() << "no private mount namespace here: " << mounted;
    }
    const unsigned user = c.asRoot ? 0 : kPlayer;
    // The path is put together here for the player's user number, since DirectoryPath() would give
    // the one for the user running the test.
    const std::string path = "/dev/shm/vorn-" + std::to_string(user);
    const std::string plant = PlantCommand(c.planted, path, user);
    if (!plant.empty()) {
        ASSERT_EQ(player->Call(plant), "ok");
    }
    if (!c.asRoot) {
        ASSERT_EQ(player->Call("become " + std::to_string(kPlayer)), "ok");
    }
    if (c.umask[0] != '\0') {
        ASSERT_EQ(player->Call(std::string("umask ") + c.umask), "ok");
    }
    const std::string expected = c.usable ? "ok" : "null";
    EXPECT_EQ(player->Call("create-event Probe 0"), expected);
    EXPECT_EQ(player->Call("create-mapping ProbeData"), expected);
    EXPECT_EQ(player->Call("attach 0 64 1"), expected);
    if (c.usable) {
        const std::string owner = " " + std::to_string(user);
        // The modes must not depend on the umask. Under 0277 a plain creation would turn 0700 into
        // 0500 and 0600 into 0400, yet 700 and 600 are expected in that row as well.
        EXPECT_EQ(player->Call("stat " + path), "700" + owner);
        EXPECT_EQ(player->Call("stat " + path + "/" + ns_ + "Probe"), "600" + owner);
        EXPECT_EQ(player->Call("stat " + path + "/" + ns_ + "ProbeData"), "600" + owner);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Kernel, ObjectDirectoryCheck,
    ::testing::Values(DirectoryCase{"MadeByTheLibrary", Planted::Nothing, false, "", true},
                      DirectoryCase{"MadeByTheLibraryForRoot", Planted::Nothing, true, "", true},
                      DirectoryCase{"MadeUnderATightUmask", Planted::Nothing, false, "0277", true},
                      DirectoryCase{"OwnedByAnotherUser", Planted::OwnedByAnotherUser, false, "", false},
                      // Root could use it; only the owner check refuses it.
                      DirectoryCase{"RootsOwnedByAnotherUser", Planted::OwnedByAnotherUser, true, "", false},
                      DirectoryCase{"GroupReadable", Planted::GroupReadable, false, "", false},
                      DirectoryCase{"WorldWritable", Planted::WorldWritable, false, "", false},
                      DirectoryCase{"RootsWorldWritable", Planted::WorldWritable, true, "", false},
                      DirectoryCase{"SymlinkToAPrivateDirectory", Planted::LinkToPrivateDirectory, false, "", false},
                      DirectoryCase{"RootsSymlinkToAPrivateDirectory", Planted::LinkToPrivateDirectory, true, "", false},
                      DirectoryCase{"RegularFile", Planted::RegularFile, false, "", false}),
    [](const auto& info) { return std::string(info.param.label); });

// With XDG_RUNTIME_DIR naming a private directory of the user, the objects
// live in its "vorn" directory, and what another user planted at the
// /dev/shm path does not matter; a runtime directory that is not the user's
// own private one is passed over for the /dev/shm path.
struct RuntimeDirectoryCase {
    const char* label;
    // With kSomeoneElse the mode is still 0700, so only the owner can be the reason for passing
    // the directory over.
    unsigned runtimeOwner;  // kPlayer or kSomeoneElse
    const char* runtimeMode;
    bool plantedAtShm;  // another user's directory at /dev/shm/vorn-<uid>
    bool usable;
    bool inRuntime;  // the objects are in $XDG_RUNTIME_DIR/vorn
};

void PrintTo(const RuntimeDirectoryCase& c, std::ostream* os) {
    *os << c.label;
}

class RuntimeDirectory : public KernelTest, public ::testing::WithParamInterface<RuntimeDirectoryCase> {};

// Follows the choice between two places. A good runtime directory wins even with a bad one at the
// /dev/shm path. A bad runtime directory is not an error but leads to the /dev/shm path, where the
// usual checks still apply and may refuse.
TEST_P(RuntimeDirectory, APrivateRuntimeDirectoryOfTheUserIsUsedFirst) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root to play other users and plant their directories";
    }
    const RuntimeDirectoryCase& c = GetParam();
    auto player = Spawn();
    const std::string mounted = player->Call("small-shm 64");
    if (mounted != "ok") {
        GTEST_SKIP() << "no private mount namespace here: " << mounted;
    }
    const std::string shm = "/dev/shm/vorn-" + std::to_string(kPlayer);
    const std::string runtime = "/dev/shm/run-" + std::to_string(kPlayer);
    if (c.plantedAtShm) {
        ASSERT_EQ(player->Call("plant-dir " + shm + " " + std::to_string(kSomeoneElse) + " 0700"), "ok");
    }
    ASSERT_EQ(player->Call("plant-dir " + runtime + " " + std::to_string(c.runtimeOwner) + " " + c.runtimeMode), "ok");
    // The variable is set before the first command that needs an object, so the helper already has
    // it when the directory is chosen.
    ASSERT_EQ(player->Call("setenv XDG_RUNTIME_DIR " + runtime), "ok");
    ASSERT_EQ(player->Call("become " + std::to_string(kPlayer)), "ok");
    const std::string expected = c.usable ? "ok" : "null";
    EXPECT_EQ(player->Call("create-event Probe 0"), expected);
    EXPECT_EQ(player->Call("attach 0 64 1"), expected);
    if (c.usable) {
        const std::string owner = " " + std::to_string(kPlayer);
        // For user 64000 the objects are expected either in /dev/shm/run-64000/vorn or in
        // /dev/shm/vorn-64000. The stat calls prove which of the two was taken.
        const std::string directory = c.inRuntime ? runtime + "/vorn" : shm;
        EXPECT_EQ(player->Call("stat " + directory), "700" + owner);
        EXPECT_EQ(player->Call("stat " + directory + "/" + ns_ + "Probe"), "600" + owner);
    }
}

// In the last row the runtime directory has mode 0755 and is passed over, and the /dev/shm path
// belongs to user 64001. No place is left, so the objects must be refused.
INSTANTIATE_TEST_SUITE_P(
    Kernel, RuntimeDirectory,
    ::testing::Values(
        RuntimeDirectoryCase{"AnotherUsersShmDirectoryWithAPrivateRuntimeDirectory", kPlayer, "0700", true, true, true},
        RuntimeDirectoryCase{"APrivateRuntimeDirectoryAlone", kPlayer, "0700", false, true, true},
        RuntimeDirectoryCase{"AnOpenRuntimeDirectoryIsPassedOver", kPlayer, "0755", false, true, false},
        RuntimeDirectoryCase{"AnotherUsersRuntimeDirectoryIsPassedOver", kSomeoneElse, "0700", false, true, false},
        RuntimeDirectoryCase{"PassedOverToAnotherUsersShmDirectoryIsRefused", kPlayer, "0755", true, false, false}),
    [](const auto& info) { return std::string(info.param.label); });

// ---- VORN_NAMESPACE ---------------------------------------------------------------

struct NamespaceCase {
    const char* label;
    std::string value;
    bool valid;
};

void PrintTo(const NamespaceCase& c, std::ostream* os) {
    *os << c.label;
}

class Namespaces : public KernelTest, public ::testing::WithParamInterface<NamespaceCase> {};

// An invalid prefix must make every kind of object fail. Going on without a prefix instead would
// let processes that asked to be kept apart meet in one namespace.
TEST_P(Namespaces, OnlyAPortablePrefixOfAtMost64IsApplied) {
    const NamespaceCase& c = GetParam();
    // Built directly and not through Spawn, which would pass on the test's own prefix instead of
    // the one in the row.
    HelperProcess process(c.value);
    // The prefixes in the rows are fixed texts, so the process id in the name keeps two runs of
    // the tests at the same time from sharing an object.
    const std::string name = "NsProbe" + std::to_string(getpid());
    EXPECT_EQ(process.Call("namespace-valid"), c.valid ? "1" : "0");
    EXPECT_EQ(process.Call("create-event " + name + " 0"), c.valid ? "ok" : "null");
    EXPECT_EQ(process.Call("create-mapping " + name + "Data"), c.valid ? "ok" : "null");
    if (c.valid) {
        // For the prefix "Az09_.-" and process 1234 the file is "Az09_.-NsProbe1234", with nothing
        // put between prefix and name.
        EXPECT_TRUE(PathExists(DirectoryPath() + "/" + c.value + name)) << "prefix + name";
    } else {
        EXPECT_EQ(process.Call("open-event " + name), "null");
        EXPECT_EQ(process.Call("attach 0 64 1"), "null");
    }
}

INSTANTIATE_TEST_SUITE_P(
    Kernel, Namespaces,
    ::testing::Values(NamespaceCase{"Slash", "a/b", false}, NamespaceCase{"Space", "a b", false},
                      NamespaceCase{"NonAscii", "ns\xc3\xa9", false},
                      NamespaceCase{"SixtyFiveCharacters", std::string(65, 'n'), false},
                      NamespaceCase{"SixtyFourCharacters", std::string(64, 'n'), true},
                      NamespaceCase{"Empty", "", true}, NamespaceCase{"EveryKindOfCharacter", "Az09_.-", true}),
    [](const auto& info) { return std::string(info.param.label); });

// ---- fork -----------------------------------------------------------------------

// Runs `child` in a forked child and returns its exit code.
int InForkedChild(const std::function<int()>& child) {
    const pid_t pid = fork();
    if (pid == 0) {
        // _exit leaves without running exit handlers or destructors. The child has a copy of the
        // test's handles and of GoogleTest's state, and a normal exit would act on them a second
        // time.
        _exit(child());
    }
    return pid < 0 ? -1 : Reap(pid, kReplyTimeoutMs);
}

TEST_F(KernelTest, ChildClosingAnInheritedHandleLeavesTheParentHolding) {
    EventHandle event = MakeEvent("Inherited", false);
    ASSERT_TRUE(event);
    // The plain pointer is enough because fork copies the address space, so it means the same
    // object in the child. The child closes it by hand, and its copy of the EventHandle is never
    // destroyed.
    Event* inherited = event.get();
    EXPECT_EQ(InForkedChild([inherited] {
                  SignalEvent(inherited);  // the handle still works in the child
                  CloseEvent(inherited);
                  return 0;
              }),
              0);
    // The child's close may end only the child's own use. The parent's hold, the file and the
    // signal given in the child must all still be there.
    EXPECT_TRUE(Exists("Inherited"));
    EXPECT_EQ(WaitEvent(event.get(), 0), WaitResult::Obtained) << "the child's signal";
    auto other = Spawn();
    EXPECT_EQ(other->Call("open-event Inherited"), "ok");
}

// A child inherits its parent's open file descriptions; if it kept them, an
// object of a parent that died would stay held for as long as the child lives.
TEST_F(KernelTest, ForkedChildDoesNotKeepTheObjectsOfItsDeadParent) {
    EventHandle first = MakeEvent("FirstUse", false);  // the directory exists and was swept
    ASSERT_TRUE(first);
    int release[2];
    ASSERT_EQ(pipe2(release, O_CLOEXEC), 0);
    // Three processes take part: the test, a middle process that creates the event, and its child,
    // which lives on after the middle one has ended. InForkedChild reaps the middle one, so its
    // death is certain before the event is looked up.
    const int parentCode = InForkedChild([&release] {
        if (CreateNamedEvent(L"Orphaned", true) == nullptr) {
            return 1;
        }
        const pid_t lingering = fork();
        if (lingering == 0) {
            char byte = 0;
            // Blocks until the test sends a byte, which keeps this process alive during the
            // checks. Closing the pipe would not wake it, because it has inherited the write end
            // too.
            _exit(read(release[0], &byte, 1) == 1 ? 0 : 1);
        }
        return lingering > 0 ? 0 : 2;  // then _exit, as if killed: no exit handlers
    });
    ASSERT_EQ(parentCode, 0);
    auto other = Spawn();
    EXPECT_EQ(other->Call("open-event Orphaned"), "null") << "nobody holds it any more";
    EXPECT_FALSE(Exists("Orphaned"));
    // Sent only after the checks, since the lingering process has to be alive while they run. It
    // then leaves by itself.
    EXPECT_EQ(write(release[1], "x", 1), 1);
    close(release[0]);
    close(release[1]);
}

// ---- threads and time ------------------------------------------------------------

struct ThreadRecord {
    std::uint32_t argument = 0;
    std::atomic<std::uint32_t> seen{0};
    std::atomic<int>* finished = nullptr;
};

std::uint32_t RecordArgument(void* argument) {
    auto* record = static_cast<ThreadRecord*>(argument);
    record->seen.store(record->argument);
    // Counted last, so when the test sees all eight, every seen value has already been stored.
    record->finished->fetch_add(1);
    return 0;
}

// Starts eight threads with arguments 100 to 107 and compares each record with its own number,
// which would show two threads being handed the same argument.
TEST(KernelThreads, EveryStartedThreadRunsItsProcedureWithItsArgument) {
    std::atomic<int> finished{0};
    ThreadRecord records[8];
    for (std::uint32_t i = 0; i < 8; ++i) {
        records[i].argument = 100 + i;
        records[i].finished = &finished;
        ASSERT_TRUE(StartThread(RecordArgument, &records[i]));
    }
    ASSERT_TRUE(Eventually([&] { return finished.load() == 8; }));
    for (std::uint32_t i = 0; i < 8; ++i) {
        EXPECT_EQ(records[i].seen.load(), 100 + i);
    }
    EXPECT_FALSE(StartThread(nullptr, nullptr));
}

// Changed inside a signal handler, where little is allowed; a lock-free atomic may be used there.
std::atomic<int> g_alarms{0};

// A sleep that returns at its first interruption would last about 2 ms here instead of 60. SleepMs
// therefore has to go on with the time that is left each time a signal cuts it short.
TEST(KernelTime, SleepLastsItsTimeThroughInterruptingSignals) {
    struct sigaction onAlarm {};
    onAlarm.sa_handler = [](int) { ++g_alarms; };
    sigemptyset(&onAlarm.sa_mask);
    onAlarm.sa_flags = 0;  // no SA_RESTART: every alarm interrupts the sleep
    struct sigaction previous {};
    ASSERT_EQ(sigaction(SIGALRM, &onAlarm, &previous), 0);
    const itimerval every2ms{{0, 2000}, {0, 2000}};
    const itimerval stop{};
    setitimer(ITIMER_REAL, &every2ms, nullptr);
    const auto start = std::chrono::steady_clock::now();
    SleepMs(60);
    const auto slept = std::chrono::steady_clock::now() - start;
    // The timer is stopped before the old handler comes back. An alarm arriving after that would
    // meet the default action of SIGALRM, which ends the process.
    setitimer(ITIMER_REAL, &stop, nullptr);
    sigaction(SIGALRM, &previous, nullptr);
    // Without at least one alarm the sleep was never interrupted and the time check would prove
    // nothing.
    EXPECT_GT(g_alarms.load(), 0);
    EXPECT_GE(slept, std::chrono::milliseconds(60)) << "the contract: a pause of at least that long";
}

std::uint64_t FileTimeOf(std::chrono::system_clock::time_point when) {
    using Ticks = std::chrono::duration<std::int64_t, std::ratio<1, 10000000>>;
    // File times count steps of 100 ns from the start of 1601, and the system clock counts from
    // 1970. The constant is the distance between them, 11644473600 seconds in such steps, so one
    // second after the start of 1970 is 116444736010000000.
    return 116444736000000000ULL +
           static_cast<std::uint64_t>(std::chrono::duration_cast<Ticks>(when.time_since_epoch()).count());
}

// The value is taken between two readings of the system clock, so it needs no tolerance: a wrong
// epoch or unit puts it far outside the two.
TEST(KernelTime, SystemTimeIsTheFileTimeOfNow) {
    const std::uint64_t before = FileTimeOf(std::chrono::system_clock::now());
    const std::uint64_t now = SystemTimeAsFileTime();
    const std::uint64_t after = FileTimeOf(std::chrono::system_clock::now());
    EXPECT_LE(before, now);
    EXPECT_LE(now, after);
}

}  // namespace
}  // namespace vorn::platform
