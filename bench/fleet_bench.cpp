// Twenty open devices streaming at 532 packets/s each, against twenty bare
// blocking recv loops on the same kind of stream in the same run.
//
// A process opens slot 0 of each family, so the twenty devices are ten child
// processes of this benchmark, each with its own namespace, radio and
// simulator of two devices (a 4848 and an Osc). Each child counts its own
// worker threads (wake-ups and CPU, from /proc/self/task) over the span the
// parent names, and writes the figures to a file; meanwhile the parent runs
// the twenty bare loops against twenty devices of one simulator of its own.
// The simulators' CPU is in neither figure. Every figure is printed, none is
// asserted.
#include <sys/stat.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "driver/device_table.h"
#include "own_settings.h"
#include "record/device_data.h"
#include "sim_radio.h"
#include "stream_accounting.h"
#include "summary.h"
#include "test_seam.h"
#include "vorn/vorn.h"

namespace {

using Clock = std::chrono::steady_clock;
using vorn::testing::DevsimProcess;
using namespace vorn::bench;

constexpr std::int32_t kTimeout = 1000;
constexpr std::int32_t kLinkTimeout = 10000;
constexpr int kProcesses = 10;
// Two loops per child, 2 * 10 = 20, to match the two devices each child opens.
constexpr int kBareLoops = 2 * kProcesses;
// Parent and children each sleep for this span on their own clock, so both sides use the same
// constant.
constexpr double kSpanSeconds = 5;
constexpr int kSettleMs = 1000;  // after the streams started, before the span

bool Exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// Bounded wait for a file another process makes.
bool AwaitFile(const std::string& path, int patienceMs) {
  // The patience is counted in sleeps, so 60000 gives up to 6000 looks 10 ms apart. The look after
  // the loop catches a file that appears during the last sleep, and makes a patience of 0 a single
  // check.
  for (int waited = 0; waited < patienceMs; waited += 10) {
    if (Exists(path)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return Exists(path);
}

// The temporary stream closes at the end of the statement. Waiters test only that the file exists,
// never what is in it.
void Touch(const std::string& path) { std::ofstream(path) << "1\n"; }

// ---- one child: two devices of its own ----------------------------------------------

struct FamilyCalls {
  vorn::FamilyId id;
  const char* devsimName;
  decltype(&VornOpen_4848) open;
  decltype(&VornClose_4848) close;
  decltype(&VornGetData_4848) getData;
  decltype(&VornStart_4848) start;
  decltype(&VornStop_4848) stop;
};

const FamilyCalls kFamilies[] = {
    {vorn::FamilyId::Adc4848, "4848", VornOpen_4848, VornClose_4848, VornGetData_4848, VornStart_4848, VornStop_4848},
    {vorn::FamilyId::Osc, "osc", VornOpen_Osc, VornClose_Osc, VornGetData_Osc, VornStart_Osc, VornStop_Osc},
};

// Takes slot 0 of one family from switched off to streaming. The calls depend on their order, and
// the first unexpected answer ends it with false, leaving whatever was opened to the caller's
// clean-up.
bool OpenAndStart(const FamilyCalls& family) {
  // For the 0xFF call ResultRefused is the expected answer; even ResultOk counts as a failure
  // here.
  if (family.open(0, 0, 0, 0xFF) != ResultRefused || family.open(0, 0, 0, 1) != ResultOk) return false;
  if (family.open(0, kLinkTimeout, kTimeout, 0) != ResultOk) return false;
  DeviceData record{};
  if (family.getData(0, kTimeout, &record) != ResultOk) return false;
  record.ioSelect = 0;
  return family.start(0, kTimeout, &record) == ResultOk;
}

// The count runs on from before the span, so callers take two readings and use the difference.
std::uint64_t PacketCountNow(const FamilyCalls& family) {
  vorn::DeviceTable& table = vorn::testing::TableOf(family.id);
  return VORN_SHARED_FIELD(table.slots[0].Record, adcPacketCount).load();
}

// args: the directory of the run's marker files and this child's number.
// Writes "<wake-ups> <cpu ns> <packets> <seconds>" to result-<n>, or
// "failed"; exit code 0 when it measured.
VORN_CHILD_ROUTINE(fleet_member) {
  const std::string directory = args.at(0);
  const std::string number = args.at(1);
  ::unsetenv("VORN_NAMESPACE");
  ::unsetenv("VORN_BTH_SIM");
  vorn::testing::UseOwnNamespace("fleet-bench-" + number);
  if (!vorn::testing::UseOwnRadio()) return 1;
  DevsimProcess sim({"family=4848,address=000000000001", "family=osc,address=000000000002"}, {"--rate", "532"});
  // Taken once the simulator is up and before the first open, so that the difference afterwards
  // holds the threads the opens brought and not the child's main thread. Taken any later, it would
  // hide workers from the count.
  const std::set<int> before = ThreadIds();
  const bool started = sim.running() && OpenAndStart(kFamilies[0]) && OpenAndStart(kFamilies[1]);
  const std::set<int> workers = ThreadsSince(before);
  // Means that the set-up is over, not that it worked: a child whose devices failed to start makes
  // the file too, so the parent need not sit out its 60 s for it.
  Touch(directory + "/ready-" + number);
  // Written under a .part name and renamed once closed, so the parent, which waits for the final
  // name, cannot read a half-written line.
  std::ofstream result(directory + "/result-" + number + ".part");
  if (started && AwaitFile(directory + "/begin", 60000)) {
    // CPU and wake-ups spent on opening and settling are already in this first reading and drop
    // out of the difference.
    const ThreadCounts counts = CountsOf(workers);
    const std::uint64_t packets = PacketCountNow(kFamilies[0]) + PacketCountNow(kFamilies[1]);
    const Clock::time_point began = Clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(kSpanSeconds));
    const double seconds = std::chrono::duration<double>(Clock::now() - began).count();
    const ThreadCounts spent = Difference(CountsOf(workers), counts);
    const std::uint64_t got = PacketCountNow(kFamilies[0]) + PacketCountNow(kFamilies[1]) - packets;
    result << spent.wakeups << ' ' << spent.cpuNs << ' ' << got << ' ' << seconds << '\n';
  } else {
    result << "failed\n";
  }
  result.close();
  ::rename((directory + "/result-" + number + ".part").c_str(), (directory + "/result-" + number).c_str());
  // Runs after the result is published, so the parent does not wait for the closing, and also
  // after a failed start, which may have left one family open.
  for (const FamilyCalls& family : kFamilies) {
    DeviceData record{};
    family.getData(0, kTimeout, &record);
    family.stop(0, kTimeout, &record);
    family.close(0, kTimeout);
  }
  return started ? 0 : 2;
}

struct MemberFigures {
  bool ok = false;
  ThreadCounts counts;
  double packets = 0;
};

MemberFigures ReadResult(const std::string& path) {
  MemberFigures figures;
  std::ifstream in(path);
  double seconds = 0;
  // The text "failed" stops the first extraction, which leaves ok false. The child's seconds are
  // read only to prove the line complete.
  figures.ok = static_cast<bool>(in >> figures.counts.wakeups >> figures.counts.cpuNs >> figures.packets >> seconds);
  return figures;
}

// ---- the benchmark -----------------------------------------------------------------

std::string MakeRunDirectory() {
  // mkdtemp writes the final name over the six X's in place, hence the writable string; an empty
  // result means failure.
  std::string name = (std::filesystem::temp_directory_path() / "vorn-fleet-XXXXXX").string();
  return ::mkdtemp(name.data()) != nullptr ? name : "";
}

void RemoveRunDirectory(const std::string& directory) { std::filesystem::remove_all(directory); }

void BM_TwentyDevicesAgainstBareLoops(benchmark::State& state) {
  std::vector<std::string> devices;
  // Addresses 1 to 20, the same numbers PortOf gets below to find each loop's device.
  for (int i = 1; i <= kBareLoops; ++i) devices.push_back("family=4848,address=" + vorn::testing::AddressText(i));
  DevsimProcess sim(devices, {"--rate", "532"});
  if (!sim.running()) return state.SkipWithError("the bare loops' simulator did not start");
  const std::string directory = MakeRunDirectory();
  if (directory.empty()) return state.SkipWithError("no directory for the run");
  std::vector<int> children;
  for (int n = 0; n < kProcesses; ++n) {
    children.push_back(vorn::testing::SpawnChild("fleet_member", {directory, std::to_string(n)}));
  }
  // A late child does not end the run; it only changes the wording of the summary.
  bool allReady = true;
  for (int n = 0; n < kProcesses; ++n)
    allReady = AwaitFile(directory + "/ready-" + std::to_string(n), 60000) && allReady;
  std::vector<std::unique_ptr<BareLoop>> loops;
  for (int i = 1; i <= kBareLoops; ++i) loops.push_back(std::make_unique<BareLoop>(PortOf(i)));
  std::this_thread::sleep_for(std::chrono::milliseconds(kSettleMs));
  for (auto _ : state) {
    std::set<int> bareThreads;
    for (const auto& loop : loops) bareThreads.insert(loop->tid());
    const ThreadCounts bareBefore = CountsOf(bareThreads);
    std::uint64_t barePacketsBefore = 0;
    for (const auto& loop : loops) barePacketsBefore += loop->packets();
    // Releases all the children at once, after the bare loops' first readings. They poll every 10
    // ms, so their spans begin up to about that much later than the parent's.
    Touch(directory + "/begin");
    const Clock::time_point began = Clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(kSpanSeconds));
    const double seconds = std::chrono::duration<double>(Clock::now() - began).count();
    const ThreadCounts bare = Difference(CountsOf(bareThreads), bareBefore);
    std::uint64_t barePackets = 0;
    for (const auto& loop : loops) barePackets += loop->packets();
    barePackets -= barePacketsBefore;

    ThreadCounts driver;
    double packets = 0;
    int measured = 0;
    for (int n = 0; n < kProcesses; ++n) {
      const std::string path = directory + "/result-" + std::to_string(n);
      // A child with no result or a failed one is left out, and the sums then cover only 2 *
      // measured devices, without scaling up.
      if (!AwaitFile(path, 20000)) continue;
      const MemberFigures figures = ReadResult(path);
      if (!figures.ok) continue;
      driver += figures.counts;
      packets += figures.packets;
      ++measured;
    }
    // Nanoseconds / 1e9 * 100 is / 1e7: 5e8 ns over 5 s gives 50 / 5 = 10 % of one core.
    const double driverPct = static_cast<double>(driver.cpuNs) / 1e7 / seconds;
    const double barePct = static_cast<double>(bare.cpuNs) / 1e7 / seconds;
    const double ratio = barePct > 0 ? driverPct / barePct : 0;
    state.SetIterationTime(seconds);
    state.counters["cpu_ratio"] = ratio;
    state.counters["processes_measured"] = measured;
    Summary(
        "20 devices streaming at 532 packets/s each for %.1f s (%d of %d processes, %s, measured; %zu of %d"
        " bare loops connected): the devices' worker threads %.2f %% of a core, %llu wake-ups for %.0f"
        " packets (%.3f per packet); the bare loops %.2f %% of a core, %llu wake-ups for %llu packets;"
        " CPU ratio %.3f (goal <= 0.6)",
        seconds, measured, kProcesses, allReady ? "all ready" : "not all ready",
        static_cast<std::size_t>(std::count_if(loops.begin(), loops.end(), [](const auto& l) { return l->ok(); })),
        kBareLoops, driverPct, static_cast<unsigned long long>(driver.wakeups), packets,
        packets > 0 ? static_cast<double>(driver.wakeups) / packets : 0.0, barePct,
        static_cast<unsigned long long>(bare.wakeups), static_cast<unsigned long long>(barePackets), ratio);
  }
  // Ends the loops while the simulator they read from is still alive.
  loops.clear();
  // The children use the run directory, so they are waited for before it is removed.
  for (const int child : children) vorn::testing::WaitChild(child, 30000);
  RemoveRunDirectory(directory);
}
// One iteration only: a child measures once after the begin file appears and then leaves, so a
// second round would find the old results.
BENCHMARK(BM_TwentyDevicesAgainstBareLoops)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

// The children are this same program started again, so the child check comes first; otherwise a
// child would run the benchmarks itself.
int main(int argc, char** argv) {
  int exitCode = 0;
  if (vorn::testing::RunChildIfAsked(argc, argv, exitCode)) return exitCode;
  return RunOnOwnRadio("fleet-bench", argc, argv);
}
