// Ten 4848 devices open at once, idle and streaming, against one vorn-devsim
// that plays them all: driven from one process (each device on a link of its
// own), against ten processes with one device each. Reported per arrangement,
// over the same three seconds: the CPU time of the driving processes
// as % of one core, their wake-ups per second (voluntary context switches of
// all their threads: each is a thread that slept and was woken), their
// involuntary context switches per second, and the packets per second that
// reached the rings. The goal is for one process to cost no more than ten.
//
// Every driving process is this binary started again as a child: it opens
// its devices, starts them, and then sleeps in a read of a FIFO of its own
// until the parent says "begin" and "end", so that the measured span holds
// nothing but the library's work. Every figure is reported, none asserted.
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "own_settings.h"
#include "record/device_data.h"
#include "sim_radio.h"
#include "summary.h"

namespace {

using Clock = std::chrono::steady_clock;
using vorn::bench::RunBenchmarksAndPrintSummary;
using vorn::bench::Summary;
using vorn::testing::DevsimProcess;

constexpr int kDevices = 10;
#define VORN_BENCH_RATE "532"
constexpr const char* kRate = VORN_BENCH_RATE;
constexpr std::int32_t kTimeout = 1000;
constexpr std::int32_t kLinkTimeout = 10000;
constexpr int kMeasureMs = 3000;
constexpr int kSettleMs = 500;
// Bound of every wait between parent and children; reached only on a failure.
constexpr int kPatienceMs = 60000;

double Seconds(Clock::duration span) { return std::chrono::duration<double>(span).count(); }

std::string ControlPath(int child, const char* what) {
  return vorn::testing::RadioDirectory() + "/bench-child-" + std::to_string(child) + "." + what;
}

// ---- a driving child ---------------------------------------------------------------

DeviceData Record(int slot) {
  DeviceData record{};
  VornGetData_4848(slot, kTimeout, &record);
  return record;
}

bool OpenAndStart(int slot, bool stream) {
  if (VornOpen_4848(slot, kLinkTimeout, kTimeout, 0) != ResultOk) return false;
  DeviceData record = Record(slot);
  record.adcChannelMask = 1;
  if (VornPutInfo_4848(slot, kTimeout, &record) != ResultOk) return false;
  if (!stream) return true;
  record = Record(slot);
  record.ioSelect = 0;
  return VornStart_4848(slot, kTimeout, &record) == ResultOk;
}

void StopAndClose(int slot) {
  DeviceData record = Record(slot);
  record.ioSelect = 0;
  VornStop_4848(slot, kTimeout, &record);
  VornClose_4848(slot, kTimeout);
}

struct Usage {
  double cpuSeconds = 0;
  long voluntary = 0;
  long involuntary = 0;
  std::uint64_t packets = 0;
};

Usage UsageNow(const std::vector<int>& slots) {
  Usage u;
  timespec cpu{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &cpu);
  u.cpuSeconds = static_cast<double>(cpu.tv_sec) + static_cast<double>(cpu.tv_nsec) * 1e-9;
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);  // all threads of the process
  u.voluntary = usage.ru_nvcsw;
  u.involuntary = usage.ru_nivcsw;
  for (int slot : slots) u.packets += Record(slot).adcPacketCount;
  return u;
}

// Sleeps in the FIFO until the parent writes a byte: false on the bound.
bool AwaitWord(int fifo) {
  pollfd wait{fifo, POLLIN, 0};
  if (poll(&wait, 1, kPatienceMs) != 1) return false;
  char word = 0;
  return read(fifo, &word, 1) == 1;
}

void WriteFileAtomically(const std::string& path, const std::string& text) {
  { std::ofstream(path + ".part") << text; }
  std::rename((path + ".part").c_str(), path.c_str());
}

// args: the child's number, whether it switches the family on and
// discovers, whether its devices stream, then its slots.
VORN_CHILD_ROUTINE(drive) {
  const int child = std::stoi(args.at(0));
  if (args.at(1) == "switch-on") {
    if (VornOpen_4848(0, 0, 0, 0xFF) != ResultRefused || VornOpen_4848(0, 0, 0, 1) != ResultOk) return 2;
  }
  const bool stream = args.at(2) == "stream";
  std::vector<int> slots;
  for (std::size_t i = 3; i < args.size(); ++i) slots.push_back(std::stoi(args[i]));
  // Read and write, so that the open never waits for the parent and the FIFO
  // never reads as ended.
  const int fifo = open(ControlPath(child, "go").c_str(), O_RDWR | O_CLOEXEC);
  if (fifo < 0) return 3;
  bool ok = true;
  for (int slot : slots) ok = ok && OpenAndStart(slot, stream);
  WriteFileAtomically(ControlPath(child, "ready"), ok ? "ok\n" : "failed\n");
  Usage begin, end;
  if (ok && AwaitWord(fifo)) {
    begin = UsageNow(slots);
    if (AwaitWord(fifo)) end = UsageNow(slots);
  }
  for (int slot : slots) StopAndClose(slot);
  close(fifo);
  char line[160];
  std::snprintf(line, sizeof line, "%.6f %ld %ld %llu\n", end.cpuSeconds - begin.cpuSeconds,
                end.voluntary - begin.voluntary, end.involuntary - begin.involuntary,
                static_cast<unsigned long long>(end.packets - begin.packets));
  WriteFileAtomically(ControlPath(child, "result"), line);
  return ok ? 0 : 1;
}

// ---- the parent ----------------------------------------------------------------------

bool AwaitFile(const std::string& path) {
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(kPatienceMs);
  while (Clock::now() < deadline) {
    if (access(path.c_str(), F_OK) == 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

std::string FileText(const std::string& path) {
  std::ifstream in(path);
  std::string text;
  std::getline(in, text);
  return text;
}

bool SendWord(int child) {
  const int fifo = open(ControlPath(child, "go").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  if (fifo < 0) return false;
  const bool sent = write(fifo, "w", 1) == 1;
  close(fifo);
  return sent;
}

// Children that are left waiting end at their bound, and WaitChild kills
// those that do not.
class Children {
 public:
  ~Children() {
    for (int pid : pids_) vorn::testing::WaitChild(pid, kPatienceMs);
  }
  // Starts child `child` on `slots` and waits until its devices stream.
  bool Start(int child, bool switchOn, bool stream, const std::vector<int>& slots) {
    for (const char* what : {"go", "ready", "result"}) unlink(ControlPath(child, what).c_str());
    if (mkfifo(ControlPath(child, "go").c_str(), 0600) != 0) return false;
    std::vector<std::string> args = {std::to_string(child), switchOn ? "switch-on" : "attached",
                                     stream ? "stream" : "idle"};
    for (int slot : slots) args.push_back(std::to_string(slot));
    const int pid = vorn::testing::SpawnChild("drive", args);
    if (pid < 0) return false;
    pids_.push_back(pid);
    count_ = child + 1;
    return AwaitFile(ControlPath(child, "ready")) && FileText(ControlPath(child, "ready")) == "ok";
  }
  bool SendAll() {
    bool ok = true;
    for (int child = 0; child < count_; ++child) ok = SendWord(child) && ok;
    return ok;
  }
  // The children's figures over the span, summed.
  bool Sum(Usage& total) {
    for (int child = 0; child < count_; ++child) {
      if (!AwaitFile(ControlPath(child, "result"))) return false;
      Usage u;
      unsigned long long packets = 0;
      if (std::sscanf(FileText(ControlPath(child, "result")).c_str(), "%lf %ld %ld %llu", &u.cpuSeconds, &u.voluntary,
                      &u.involuntary, &packets) != 4) {
        return false;
      }
      total.cpuSeconds += u.cpuSeconds;
      total.voluntary += u.voluntary;
      total.involuntary += u.involuntary;
      total.packets += packets;
    }
    return true;
  }

 private:
  std::vector<int> pids_;
  int count_ = 0;
};

std::vector<std::string> TenDevices() {
  std::vector<std::string> devices;
  for (int k = 0; k < kDevices; ++k) {
    devices.push_back("family=4848,address=" + vorn::testing::AddressText(0xB0000 + k) +
                      ",offset=" + std::to_string(1000 * k));
  }
  return devices;
}

void Measure(benchmark::State& state, int processes, bool stream) {
  DevsimProcess sim(TenDevices(), {"--rate", kRate});
  if (!sim.running()) return state.SkipWithError("vorn-devsim did not start");
  Children children;
  const int perProcess = kDevices / processes;
  for (int child = 0; child < processes; ++child) {
    std::vector<int> slots;
    for (int k = 0; k < perProcess; ++k) slots.push_back(child * perProcess + k);
    if (!children.Start(child, child == 0, stream, slots))
      return state.SkipWithError("a child did not open its devices");
  }
  for (auto _ : state) {
    std::this_thread::sleep_for(std::chrono::milliseconds(kSettleMs));
    const Clock::time_point began = Clock::now();
    if (!children.SendAll()) return state.SkipWithError("the children could not be told to begin");
    std::this_thread::sleep_for(std::chrono::milliseconds(kMeasureMs));
    if (!children.SendAll()) return state.SkipWithError("the children could not be told to end");
    const double span = Seconds(Clock::now() - began);
    Usage total;
    if (!children.Sum(total)) return state.SkipWithError("a child reported nothing");
    state.SetIterationTime(span);
    const double cpu = total.cpuSeconds / span * 100;
    const double wakeups = static_cast<double>(total.voluntary) / span;
    const double involuntary = static_cast<double>(total.involuntary) / span;
    const double packets = static_cast<double>(total.packets) / span;
    state.counters["cpu_pct_of_core"] = cpu;
    state.counters["wakeups_per_s"] = wakeups;
    state.counters["involuntary_per_s"] = involuntary;
    state.counters["ring_packets_per_s"] = packets;
    Summary(
        "ten devices %s in %2d process%s: %6.2f %% of one core, %7.0f wake-ups/s, %5.0f "
        "involuntary switches/s, %6.0f packets/s reached the rings",
        stream ? "streaming at --rate " VORN_BENCH_RATE : "open and idle          ", processes,
        processes == 1 ? "  " : "es", cpu, wakeups, involuntary, packets);
  }
}

void BM_TenIdleDevicesInOneProcess(benchmark::State& state) { Measure(state, 1, false); }
void BM_TenIdleDevicesInTenProcesses(benchmark::State& state) { Measure(state, kDevices, false); }
void BM_TenStreamingDevicesInOneProcess(benchmark::State& state) { Measure(state, 1, true); }
void BM_TenStreamingDevicesInTenProcesses(benchmark::State& state) { Measure(state, kDevices, true); }
BENCHMARK(BM_TenIdleDevicesInOneProcess)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TenIdleDevicesInTenProcesses)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TenStreamingDevicesInOneProcess)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TenStreamingDevicesInTenProcesses)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  // Before the library's first use: it reads both settings once. A child
  // keeps its parent's, inherited.
  vorn::testing::UseOwnNamespace("bench");
  if (!vorn::testing::UseOwnRadio()) return 1;
  int exitCode = 0;
  if (vorn::testing::RunChildIfAsked(argc, argv, exitCode)) return exitCode;
  return RunBenchmarksAndPrintSummary(argc, argv);
}
