// Events across real processes: an event used as a lock by several
// processes, timed waits and the auto-reset state, and back-to-back signals
// releasing as many waiters.
#include "kernel_posix_fixture.h"

namespace vorn::platform {
namespace {

// ---- an event used as a lock by several processes ------------------------------

struct LockCase {
  const char* label;
  int processes;
  int threadsPerProcess;
  int iterations;
};

void PrintTo(const LockCase& c, std::ostream* os) { *os << c.label; }

class EventAsLock : public KernelTest, public ::testing::WithParamInterface<LockCase> {};

// Each pass by a worker thread adds one to a shared total with a separate load and store, so two
// holders at once would show up as an overlap or as a total that is too low.
TEST_P(EventAsLock, NeverTwoHoldersAtOnceAndNoUpdateLost) {
  const LockCase& c = GetParam();
  // Created signalled, the event holds one token, which stands for a free lock: the first
  // successful wait takes it, and the holder's SignalEvent gives it back.
  EventHandle lock = MakeEvent("Lock", true);
  MappingHandle counters = MakeMapping("Counters");
  ASSERT_TRUE(lock && counters);
  ViewHandle view(MapView(counters.get(), Placement::Anywhere));
  ASSERT_TRUE(view);

  Helpers workers = SpawnSeveral(c.processes);
  for (auto& worker : workers) {
    // Send does not wait for an answer, so the processes compete for the lock at the same time.
    // Call would run them one after another and test nothing between processes.
    worker->Send("lock-worker Lock Counters " + std::to_string(c.iterations) + " " +
                 std::to_string(c.threadsPerProcess));
  }
  for (auto& worker : workers) {
    // The worker answers only after joining its threads, so this limit covers the whole run of
    // iterations and is longer than the default for a single reply.
    EXPECT_EQ(worker->Reply(120000), "done 0 0") << "overlaps and time-outs of one process";
  }
  // The word at 64 is the helper's total. FourProcesses expects 4 * 1 * 3000 = 12000; two holders
  // that both read 7 would both store 8 and leave the sum one short.
  EXPECT_EQ(WordAt(view.get(), 64).load(),
            static_cast<std::uint32_t>(c.processes * c.threadsPerProcess * c.iterations));
  EXPECT_EQ(WordAt(view.get(), 0).load(), 0u) << "nobody is inside at the end";
  // The last holder's signal left one token. The first wait takes it and the second must find
  // none, which also proves that the many signals did not pile up.
  EXPECT_EQ(WaitEvent(lock.get(), 0), WaitResult::Obtained) << "the lock is free at the end";
  EXPECT_EQ(WaitEvent(lock.get(), 0), WaitResult::TimedOut);
}

INSTANTIATE_TEST_SUITE_P(Kernel, EventAsLock,
                         ::testing::Values(LockCase{"FourProcesses", 4, 1, 3000},
                                           LockCase{"TwoProcessesOfThreeThreads", 2, 3, 2000},
                                           LockCase{"OneProcessOfFourThreads", 1, 4, 3000}),
                         [](const auto& info) { return std::string(info.param.label); });

// ---- timed waits and the auto-reset state ------------------------------------

struct WaitStep {
  bool signal;  // a signal, or a wait
  std::uint32_t timeoutMs;
  WaitResult expected;  // of a wait
};

// The time-out and result are fillers here, because the test loop goes on to the next step before
// reading them.
constexpr WaitStep Signal() { return {true, 0, WaitResult::Obtained}; }
constexpr WaitStep Wait(std::uint32_t timeoutMs, WaitResult expected) { return {false, timeoutMs, expected}; }
constexpr auto kObtained = WaitResult::Obtained;
constexpr auto kTimedOut = WaitResult::TimedOut;

struct WaitCase {
  const char* label;
  bool initiallySignalled;
  std::vector<WaitStep> steps;
};

void PrintTo(const WaitCase& c, std::ostream* os) { *os << c.label; }

// The event holds at most one token. In SecondSignalWithoutWaiterChangesNothing two signals meet
// no waiter, so the first wait obtains and the second times out. In TimedOutWaiterLeavesNoClaim
// the same must hold after a wait that gave up: had it stayed counted as a waiter, a signal could
// be spent on it or an extra token kept.
const WaitCase kWaitCases[] = {
    {"NotSignalledTimesOut", false, {Wait(0, kTimedOut), Wait(30, kTimedOut)}},
    {"SignalledIsObtainedOnce", true, {Wait(0, kObtained), Wait(0, kTimedOut), Wait(30, kTimedOut)}},
    {"SignalledIsObtainedWithoutLimit", true, {Wait(kWaitForever, kObtained), Wait(0, kTimedOut)}},
    {"SignalThenTimedWait", false, {Signal(), Wait(30, kObtained), Wait(30, kTimedOut)}},
    {"SecondSignalWithoutWaiterChangesNothing", false, {Signal(), Signal(), Wait(0, kObtained), Wait(0, kTimedOut)}},
    {"SignalOnSignalledChangesNothing", true, {Signal(), Wait(0, kObtained), Wait(20, kTimedOut)}},
    {"TimedOutWaiterLeavesNoClaim",
     false,
     {Wait(30, kTimedOut), Signal(), Signal(), Wait(0, kObtained), Wait(0, kTimedOut)}},
};

enum class Signaller { ThisProcess, OtherProcess };

void PrintTo(Signaller signaller, std::ostream* os) {
  *os << (signaller == Signaller::ThisProcess ? "signalled here" : "signalled elsewhere");
}

class EventWaits : public KernelTest, public ::testing::WithParamInterface<std::tuple<WaitCase, Signaller>> {};

TEST_P(EventWaits, StepsGiveTheExpectedResults) {
  const auto& [c, signaller] = GetParam();
  EventHandle event = MakeEvent("Waited", c.initiallySignalled);
  ASSERT_TRUE(event);
  // Stays null when this process signals; the loop below picks the signalling side by that.
  std::unique_ptr<HelperProcess> other;
  if (signaller == Signaller::OtherProcess) {
    other = Spawn();
    ASSERT_EQ(other->Call("open-event Waited"), "ok");
  }
  for (std::size_t i = 0; i < c.steps.size(); ++i) {
    const WaitStep& step = c.steps[i];
    if (step.signal) {
      if (other) {
        // Waiting for the "ok" means the signal has been given before the next step runs, so a
        // following Wait(0, ...) does not race with the other process.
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
      EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(step.timeoutMs)) << "step " << i;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Kernel, EventWaits,
                         ::testing::Combine(::testing::ValuesIn(kWaitCases),
                                            ::testing::Values(Signaller::ThisProcess, Signaller::OtherProcess)),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param).label) +
                                  (std::get<1>(info.param) == Signaller::ThisProcess ? "_SignalledHere"
                                                                                     : "_SignalledElsewhere");
                         });

// ---- quick signals release as many waiters -----------------------------------

struct ReleaseCase {
  const char* label;
  int waiters;
  int signals;
  // When true, the timeout text below is not used, since ThreadWaiters has a fixed limit of its
  // own.
  bool threads;  // waiters are threads of this process, else helper processes
  const char* timeout;
};

void PrintTo(const ReleaseCase& c, std::ostream* os) { *os << c.label; }

class EventRelease : public KernelTest, public ::testing::WithParamInterface<ReleaseCase> {};

// Waiters as threads of this process, each with its own handle.
class ThreadWaiters {
 public:
  ThreadWaiters(const std::string& name, int count) {
    for (int i = 0; i < count; ++i) {
      // The name is captured by value because the thread can outlive the constructor's argument.
      // The counters are already initialised when the constructor body starts threads.
      threads_.emplace_back([this, name] {
        EventHandle own(OpenNamedEvent(Wide(name).c_str()));
        // The limit lets the destructor's join return even when a test stops early and leaves
        // waiters without a signal.
        if (own && WaitEvent(own.get(), 20000) == WaitResult::Obtained) {
          // Raised before finished_, so a reader that sees finished() == n also sees the successes
          // of those n threads. A failed open or a time-out raises finished_ alone.
          ++obtained_;
        }
        ++finished_;
      });
    }
  }
  // The threads use the counters through this, so they must be joined before the members go away.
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
  const auto waiting = [&](int n) {
    // Signals must not start until the waiters are registered: without a waiter two signals merge
    // into one token, and one waiter would be left blocked through the test's own fault.
    return Eventually([&] { return posix::RegisteredWaiters(event.get()) == static_cast<std::uint32_t>(n); });
  };
  // The waiters that must still be blocked after the first burst: 4 - 3 = 1 for
  // FourThreadsThreeSignals, 0 when the counts match, and then the second burst sends nothing.
  const int rest = c.waiters - c.signals;
  if (c.threads) {
    ThreadWaiters waiters("Release", c.waiters);
    ASSERT_TRUE(waiting(c.waiters));
    SignalTimes(event.get(), c.signals);
    EXPECT_TRUE(Eventually([&] { return waiters.finished() == c.signals; }));
    EXPECT_EQ(waiters.obtained(), c.signals);
    EXPECT_TRUE(waiting(rest));
    // A wait of zero does not block, so it takes a surplus token if there is one and otherwise
    // leaves the remaining waiters as they were.
    EXPECT_EQ(WaitEvent(event.get(), 0), WaitResult::TimedOut) << "no token beyond those given";
    SignalTimes(event.get(), rest);
    EXPECT_TRUE(Eventually([&] { return waiters.finished() == c.waiters; }));
    EXPECT_EQ(waiters.obtained(), c.waiters);
  } else {
    Helpers waiters = SpawnSeveral(c.waiters);
    for (auto& waiter : waiters) {
      ASSERT_EQ(waiter->Call("open-event Release"), "ok");
      // Sent without waiting for the reply, which comes only once the wait ends.
      waiter->Send(std::string("wait Release ") + c.timeout);
    }
    ASSERT_TRUE(waiting(c.waiters));
    SignalTimes(event.get(), c.signals);
    // Which helpers wake first does not matter; only the number of "obtained" answers is compared.
    // Too few answers give a shorter vector and fail the comparison.
    EXPECT_EQ(FirstReplies(waiters, static_cast<std::size_t>(c.signals)),
              std::vector<std::string>(static_cast<std::size_t>(c.signals), "obtained"));
    EXPECT_TRUE(waiting(rest));
    EXPECT_EQ(WaitEvent(event.get(), 0), WaitResult::TimedOut) << "no token beyond those given";
    SignalTimes(event.get(), rest);
    // Helpers released by the first burst have sent their one answer already and stay silent, so
    // these replies come from the remaining waiters.
    EXPECT_EQ(FirstReplies(waiters, static_cast<std::size_t>(rest)),
              std::vector<std::string>(static_cast<std::size_t>(rest), "obtained"));
  }
  EXPECT_EQ(posix::RegisteredWaiters(event.get()), 0u);
  EXPECT_EQ(WaitEvent(event.get(), 0), WaitResult::TimedOut);
}

INSTANTIATE_TEST_SUITE_P(Kernel, EventRelease,
                         ::testing::Values(ReleaseCase{"TwoProcessesTwoSignals", 2, 2, false, "forever"},
                                           ReleaseCase{"ThreeProcessesTwoSignals", 3, 2, false, "20000"},
                                           ReleaseCase{"TwoThreadsTwoSignals", 2, 2, true, ""},
                                           ReleaseCase{"FourThreadsThreeSignals", 4, 3, true, ""}),
                         [](const auto& info) { return std::string(info.param.label); });

// A process that dies while waiting cannot withdraw its registration. The signal that follows must
// still reach a living waiter instead of being used up by the dead one.
TEST_F(KernelTest, SignalMeantForAKilledWaiterGoesToTheNextWaiter) {
  EventHandle event = MakeEvent("Orphan", false);
  ASSERT_TRUE(event);
  auto waiter = Spawn();
  ASSERT_EQ(waiter->Call("open-event Orphan"), "ok");
  waiter->Send("wait Orphan forever");
  // Killing the helper before it has registered would test an ordinary signal without waiters
  // instead.
  ASSERT_TRUE(Eventually([&] { return posix::RegisteredWaiters(event.get()) == 1; }));
  // Kill also reaps the process, so it is certainly gone when the signal is given.
  waiter->Kill();
  SignalEvent(event.get());
  EXPECT_EQ(WaitEvent(event.get(), 0), WaitResult::Obtained);
  // Exactly one token came from the one signal.
  EXPECT_EQ(WaitEvent(event.get(), 0), WaitResult::TimedOut);
}

}  // namespace
}  // namespace vorn::platform
