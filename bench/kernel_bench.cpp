// Kernel services: the cost of taking and releasing an uncontended event (the
// driver's locks, most of the time), of handing the lock back and forth
// between two processes, and of waking a process that has gone to sleep in
// its wait. Reports only; the goals are under 100 ns for the first and under
// 20 us per hand-off for the others.
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <string>

#include "platform/kernel.h"

extern char** environ;

namespace {

using namespace vorn::platform;

constexpr std::uint32_t kPartnerPatienceMs = 10000;
constexpr const char kPartnerArgument[] = "--hand-off-partner";

// How this program was started, to start the partner the same way.
char* g_program = nullptr;

void BM_UncontendedTakeAndRelease(benchmark::State& state) {
  Event* lock = CreateNamedEvent(L"BenchLock", true);
  if (lock == nullptr) {
    state.SkipWithError("cannot create the event");
    return;
  }
  for (auto _ : state) {
    WaitEvent(lock, kWaitForever);
    SignalEvent(lock);
  }
  CloseEvent(lock);
}
BENCHMARK(BM_UncontendedTakeAndRelease);

// The other side of the hand-off: takes "ping", gives "pong", until killed
// or left waiting too long.
int RunPartner() {
  Event* ping = OpenNamedEvent(L"BenchPing");
  Event* pong = OpenNamedEvent(L"BenchPong");
  if (ping == nullptr || pong == nullptr) {
    return 1;
  }
  SignalEvent(pong);  // ready
  while (WaitEvent(ping, kPartnerPatienceMs) == WaitResult::Obtained) {
    SignalEvent(pong);
  }
  return 0;
}

pid_t SpawnPartner() {
  char argument[sizeof kPartnerArgument];
  std::memcpy(argument, kPartnerArgument, sizeof kPartnerArgument);
  char* argv[] = {g_program, argument, nullptr};
  pid_t pid = -1;
  return posix_spawnp(&pid, g_program, nullptr, nullptr, argv, environ) == 0 ? pid : -1;
}

// Starts the partner and waits until it has both events open; -1 on failure.
pid_t StartPartner(Event* ping, Event* pong) {
  const pid_t partner = ping != nullptr && pong != nullptr ? SpawnPartner() : -1;
  if (partner > 0 && WaitEvent(pong, kPartnerPatienceMs) != WaitResult::Obtained) {
    kill(partner, SIGKILL);
    waitpid(partner, nullptr, 0);
    return -1;
  }
  return partner;
}

void StopPartner(pid_t partner, Event* ping, Event* pong) {
  if (partner > 0) {
    kill(partner, SIGKILL);
    waitpid(partner, nullptr, 0);
  }
  CloseEvent(ping);
  CloseEvent(pong);
}

// One iteration is a round trip: the lock goes to the partner and comes back,
// two hand-offs; the counter reports the time of one.
void BM_HandOffBetweenProcesses(benchmark::State& state) {
  Event* ping = CreateNamedEvent(L"BenchPing", false);
  Event* pong = CreateNamedEvent(L"BenchPong", false);
  const pid_t partner = StartPartner(ping, pong);
  if (partner < 0) {
    state.SkipWithError("no partner process");
  } else {
    for (auto _ : state) {
      SignalEvent(ping);
      if (WaitEvent(pong, kPartnerPatienceMs) != WaitResult::Obtained) {
        state.SkipWithError("the partner stopped answering");
        break;
      }
    }
    state.counters["per_hand_off"] = benchmark::Counter(static_cast<double>(state.iterations()) * 2,
                                                        benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  }
  StopPartner(partner, ping, pong);
}
BENCHMARK(BM_HandOffBetweenProcesses)->UseRealTime();

// The same round trip, but only after the partner has waited long enough to
// be asleep in the kernel: the cost of a wake-up rather than of a spin.
void BM_HandOffToASleepingProcess(benchmark::State& state) {
  Event* ping = CreateNamedEvent(L"BenchPing", false);
  Event* pong = CreateNamedEvent(L"BenchPong", false);
  const pid_t partner = StartPartner(ping, pong);
  if (partner < 0) {
    state.SkipWithError("no partner process");
  }
  for (auto _ : state) {
    if (partner < 0) {
      break;
    }
    SleepMs(1);  // the partner's spin is long over
    const auto start = std::chrono::steady_clock::now();
    SignalEvent(ping);
    if (WaitEvent(pong, kPartnerPatienceMs) != WaitResult::Obtained) {
      state.SkipWithError("the partner stopped answering");
      break;
    }
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  StopPartner(partner, ping, pong);
}
BENCHMARK(BM_HandOffToASleepingProcess)->UseManualTime();

}  // namespace

int main(int argc, char** argv) {
  g_program = argv[0];
  if (argc == 2 && std::strcmp(argv[1], kPartnerArgument) == 0) {
    return RunPartner();
  }
  // A namespace of its own, inherited by the partner.
  const std::string ns = "bench" + std::to_string(getpid()) + "-";
  setenv("VORN_NAMESPACE", ns.c_str(), 0);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
    return 1;
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
