// Threads and time: every started thread runs its procedure, sleeps last
// through signals, the system time as a file time.
#include "kernel_posix_fixture.h"

namespace vorn::platform {
namespace {

// ---- threads and time ------------------------------------------------------------

struct ThreadRecord {
  std::uint32_t argument = 0;
  // Starts at 0, which no test argument equals (they run from 100 to 107), so a thread that never
  // stored its argument shows up.
  std::atomic<std::uint32_t> seen{0};
  // Not owned: it points at the counter the test shares among its records.
  std::atomic<int>* finished = nullptr;
};

std::uint32_t RecordArgument(void* argument) {
  auto* record = static_cast<ThreadRecord*>(argument);
  record->seen.store(record->argument);
  // The count rises after the store, so whoever reads 8 finds all eight seen values written. It is
  // also the thread's last use of the record, which lives on the test's stack.
  record->finished->fetch_add(1);
  return 0;
}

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

// Global because sa_handler takes a plain function pointer, which a capturing lambda cannot
// become.
std::atomic<int> g_alarms{0};

TEST(KernelTime, SleepLastsItsTimeThroughInterruptingSignals) {
  struct sigaction onAlarm {};
  onAlarm.sa_handler = [](int) { ++g_alarms; };
  sigemptyset(&onAlarm.sa_mask);
  onAlarm.sa_flags = 0;  // no SA_RESTART: every alarm interrupts the sleep
  struct sigaction previous {};
  ASSERT_EQ(sigaction(SIGALRM, &onAlarm, &previous), 0);
  // First alarm after 2000 microseconds, then one every 2000 microseconds: about 30 in a sleep of
  // 60 ms.
  const itimerval every2ms{{0, 2000}, {0, 2000}};
  const itimerval stop{};
  setitimer(ITIMER_REAL, &every2ms, nullptr);
  const auto start = std::chrono::steady_clock::now();
  SleepMs(60);
  const auto slept = std::chrono::steady_clock::now() - start;
  // The timer stops before the old handler returns; a late alarm under SIGALRM's default action
  // would end the process.
  setitimer(ITIMER_REAL, &stop, nullptr);
  sigaction(SIGALRM, &previous, nullptr);
  EXPECT_GT(g_alarms.load(), 0);
  EXPECT_GE(slept, std::chrono::milliseconds(60)) << "the contract: a pause of at least that long";
}

// Converts to 100 ns ticks and adds the file time of the system clock's epoch: one second after
// the epoch gives 116444736000000000 + 10000000 = 116444736010000000.
std::uint64_t FileTimeOf(std::chrono::system_clock::time_point when) {
  using Ticks = std::chrono::duration<std::int64_t, std::ratio<1, 10000000>>;
  return 116444736000000000ULL +
         static_cast<std::uint64_t>(std::chrono::duration_cast<Ticks>(when.time_since_epoch()).count());
}

TEST(KernelTime, SystemTimeIsTheFileTimeOfNow) {
  const std::uint64_t before = FileTimeOf(std::chrono::system_clock::now());
  const std::uint64_t now = SystemTimeAsFileTime();
  const std::uint64_t after = FileTimeOf(std::chrono::system_clock::now());
  // Equality is allowed, since readings within one 100 ns tick come out the same.
  EXPECT_LE(before, now);
  EXPECT_LE(now, after);
}

// The journal's two clocks: CLOCK_MONOTONIC and UTC in ns, each read between
// two readings of the same clock.
TEST(KernelTime, HostTimeIsTheMonotonicClockAndUtcInNanoseconds) {
  timespec before[2]{}, after[2]{};
  clock_gettime(CLOCK_MONOTONIC, &before[0]);
  clock_gettime(CLOCK_REALTIME, &before[1]);
  const HostTime now = HostTimeNow();
  clock_gettime(CLOCK_MONOTONIC, &after[0]);
  clock_gettime(CLOCK_REALTIME, &after[1]);
  auto ns = [](const timespec& t) { return static_cast<std::int64_t>(t.tv_sec) * 1000000000LL + t.tv_nsec; };
  EXPECT_LE(ns(before[0]), now.monotonicNs);
  EXPECT_LE(now.monotonicNs, ns(after[0]));
  EXPECT_LE(ns(before[1]), now.utcNs);
  EXPECT_LE(now.utcNs, ns(after[1]));
}

}  // namespace
}  // namespace vorn::platform
