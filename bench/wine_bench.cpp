// The 32-bit DLL under Wine against the Linux build, in the same run, each
// streaming a device of its own simulator:
// - BM_WineStreamingCpu: at 532 packets/s, the CPU of the Wine side (the
//   probe's process, the Wine server and Wine's own helper processes of the
//   run, each thread's schedstat) against that of the Linux build's worker
//   threads in this process (schedstat), over the same span;
// - BM_WineIngest: the simulator streams as fast as the host reads (--rate
//   max): the packets per second that reach the ring under Wine against the
//   Linux build's, one after the other.
// The Windows side is vorn_wine_stream_probe.exe of the win32 build, run
// through wine-run in a prefix of its own. Every figure is printed, none is
// asserted.
#include <dirent.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "driver/device_table.h"
#include "record/device_data.h"
#include "sim_radio.h"
#include "stream_accounting.h"
#include "summary.h"
#include "test_seam.h"
#include "vorn/vorn.h"

// Streams through two copies of the library, one linked into this process and one in a child
// process started through wine-run, and sets their costs or rates against each other. The local
// half opens slot 0 and reads its packet counter from the shared record. The Wine half has its own
// simulator directory, and the probe's output lines tell this side which phase it has reached. A
// mark in the child's environment lets its CPU be summed from /proc. Figures are differences
// between two snapshots around a sleep, so streams must be running and settled before the first
// one. Results are handed to Summary and printed after the benchmarks end.
extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using vorn::testing::DevsimProcess;
using namespace vorn::bench;

constexpr std::int32_t kTimeout = 1000;
constexpr std::int32_t kLinkTimeout = 10000;
// Passed to the probe as its arguments and also slept here, so that the two sides measure roughly
// the same stretch of time. Changing one side alone would move the spans apart.
constexpr int kSettleMs = 1000;
constexpr int kSpanMs = 5000;
constexpr const char* kDevice = "family=4848,address=000000000001";
// The equals sign is part of the mark, so appending a token gives a complete environment entry:
// with pid 4242 it is VORN_WINE_BENCH_RUN=4242-streaming.
constexpr const char* kRunMark = "VORN_WINE_BENCH_RUN=";

double Seconds(Clock::duration span) { return std::chrono::duration<double>(span).count(); }

// ---- the Linux build, in this process ----------------------------------------------

DeviceData Record() {
  // Value-initialised because the result of the read below is not checked: fields the call does
  // not write are zero instead of indeterminate.
  DeviceData record{};
  VornGetData_4848(0, kTimeout, &record);
  return record;
}

bool OpenAndStart() {
  // The first call has to be refused and the second has to succeed; any other pair of answers ends
  // the sequence with false.
  if (VornOpen_4848(0, 0, 0, 0xFF) != ResultRefused || VornOpen_4848(0, 0, 0, 1) != ResultOk) return false;
  if (VornOpen_4848(0, kLinkTimeout, kTimeout, 0) != ResultOk) return false;
  // The whole record is read, one field changed and the record written back, so the other fields
  // go back as they were reported.
  DeviceData record = Record();
  record.adcChannelMask = 1;
  if (VornPutInfo_4848(0, kTimeout, &record) != ResultOk) return false;
  // Read again so that the start request is built on the record as it stands after the channel
  // mask was put.
  record = Record();
  record.ioSelect = 0;
  return VornStart_4848(0, kTimeout, &record) == ResultOk;
}

void StopAndClose() {
  DeviceData record = Record();
  record.ioSelect = 0;
  VornStop_4848(0, kTimeout, &record);
  VornClose_4848(0, kTimeout);
}

std::uint64_t PacketCountNow() {
  vorn::DeviceTable& table = vorn::testing::TableOf(vorn::FamilyId::Adc4848);
  // Loads the counter straight from the shared record of slot 0, without a call through the
  // exports. It is a running count, so callers subtract an earlier reading.
  return VORN_SHARED_FIELD(table.slots[0].Record, adcPacketCount).load();
}

// ---- the Wine side -----------------------------------------------------------------

// A simulator of its own for the probe, in a radio directory of its own.
class ProbeDevice {
 public:
  // Members are initialised in declaration order, so directory_ must stay declared before sim_,
  // whose start uses it.
  explicit ProbeDevice(const std::string& rate) : directory_(MakeDirectory()), sim_(StartIn(directory_, rate)) {}
  ~ProbeDevice() {
    // The simulator object is destroyed first, so the directory is not removed from under a
    // simulator still using it.
    sim_.reset();
    if (!directory_.empty()) std::filesystem::remove_all(directory_);
  }
  bool running() const { return sim_ != nullptr && sim_->running(); }
  const std::string& radio() const { return directory_; }

 private:
  static std::string MakeDirectory() {
    std::string name = (std::filesystem::temp_directory_path() / "vorn-wine-bench-XXXXXX").string();
    // mkdtemp writes the chosen name over the six X's in place, hence the mutable string.
    return ::mkdtemp(name.data()) != nullptr ? name : "";
  }
  // The simulator registers its devices in the directory RadioDirectory()
  // names, VORN_TEST_RADIO first: pointed there for the start only.
  static std::unique_ptr<DevsimProcess> StartIn(const std::string& directory, const std::string& rate) {
    if (directory.empty()) return nullptr;
    ::setenv("VORN_TEST_RADIO", directory.c_str(), 1);
    // The constructor has to run between setenv and unsetenv. The variable belongs to the whole
    // process, so no other simulator should be started in that window.
    auto sim =
        std::make_unique<DevsimProcess>(std::vector<std::string>{kDevice}, std::vector<std::string>{"--rate", rate});
    ::unsetenv("VORN_TEST_RADIO");
    return sim;
  }
  std::string directory_;
  std::unique_ptr<DevsimProcess> sim_;
};

// The probe under wine-run, its stdout read line by line.
class WineProbe {
 public:
  // A failed pipe leaves pid_ at -1 and output_ null; AwaitLine then returns at once and the
  // destructor has nothing to close or wait for.
  WineProbe(const std::string& radio, const std::string& token) {
    int out[2];
    if (::pipe(out) != 0) return;
    std::vector<std::string> environment;
    // An inherited VORN_BTH_SIM is dropped (13 is the length of the name with its equals sign), so
    // the child gets a single entry, the one for this probe's radio.
    for (char** entry = environ; *entry != nullptr; ++entry) {
      if (std::strncmp(*entry, "VORN_BTH_SIM=", 13) != 0) environment.emplace_back(*entry);
    }
    environment.push_back("VORN_BTH_SIM=" + radio);
    environment.push_back(kRunMark + token);
    std::vector<std::string> words = {VORN_WINE_RUN,
                                      "--arch",
                                      "win32",
                                      "--template",
                                      VORN_WINE_TEMPLATE,
                                      "--timeout",
                                      "120",
                                      VORN_WINE_PROBE,
                                      std::to_string(kSettleMs),
                                      std::to_string(kSpanMs)};
    // These arrays point into the strings of words and environment, so neither vector may change
    // from here until posix_spawn returns. Both arrays must end in a null pointer.
    std::vector<char*> argv, envp;
    for (std::string& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    for (std::string& entry : environment) envp.push_back(entry.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    // posix_spawn returns an error number and may leave the pid unspecified on failure, so it is
    // set back to -1 to keep the destructor from waiting on it.
    if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    // The parent's write end had to be closed first: while it stayed open, reading could never
    // reach end of file. From here the stream owns the read end, and fclose closes both.
    output_ = ::fdopen(out[0], "r");
  }
  ~WineProbe() {
    // Closed before waiting, so that a child still writing gets an error instead of blocking on a
    // full pipe while this side waits for it to exit.
    if (output_ != nullptr) std::fclose(output_);
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
  }
  // The next line that starts with `start` (or reports a failure), skipping
  // Wine's own chatter; empty when the output ended first. wine-run bounds
  // the run.
  std::string AwaitLine(const std::string& start) {
    // A line longer than 255 characters arrives in pieces, and each piece is matched as if it were
    // a line.
    char line[256];
    while (output_ != nullptr && std::fgets(line, sizeof line, output_) != nullptr) {
      std::string text(line);
      while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
      // Since a failure line is returned too, callers must check the text they get and not just
      // that there is some.
      if (text.rfind(start, 0) == 0 || text.rfind("failed", 0) == 0) return text;
    }
    return "";
  }

 private:
  pid_t pid_ = -1;
  std::FILE* output_ = nullptr;
};

// A thread of the Wine side: its process's name and its CPU time so far (ns).
struct ThreadCpu {
  std::string process;
  std::uint64_t ns = 0;
};
using RunThreads = std::map<std::string, ThreadCpu>;  // by "pid/tid"

// The threads of a process, each with its CPU time from its schedstat: the
// clock ticks of /proc/PID/stat come in 10 ms, a fifth of what the Wine side
// spends in a span, and a process's total drops when one of its threads ends.
void AddThreadsOf(const std::string& pid, const std::string& process, RunThreads& threads) {
  const std::string base = "/proc/" + pid + "/task";
  DIR* tasks = ::opendir(base.c_str());
  if (tasks == nullptr) return;
  while (const dirent* entry = ::readdir(tasks)) {
    if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
    std::ifstream schedstat(base + "/" + entry->d_name + "/schedstat");
    std::uint64_t ns = 0;
    if (schedstat >> ns) threads[pid + "/" + entry->d_name] = {process, ns};
  }
  ::closedir(tasks);
}

// The threads of every process whose environment carries the run's mark:
// the probe, the Wine server and Wine's helper processes (and the shell of
// wine-run, which only waits).
RunThreads RunCpu(const std::string& token) {
  RunThreads threads;
  const std::string mark = kRunMark + token;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return threads;
  while (const dirent* entry = ::readdir(proc)) {
    if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
    const std::string base = std::string("/proc/") + entry->d_name;
    std::ifstream environment(base + "/environ", std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(environment)), std::istreambuf_iterator<char>());
    if (text.find(mark + '\0') == std::string::npos) continue;
    std::ifstream comm(base + "/comm");
    std::string process;
    std::getline(comm, process);
    AddThreadsOf(entry->d_name, process, threads);
  }
  ::closedir(proc);
  return threads;
}

// CPU time (ns) spent between the two looks, by process name: a thread's
// time since the first look, or all of it for a thread that came since (a
// thread that ended meanwhile is left out).
std::map<std::string, std::uint64_t> SpentByName(const RunThreads& after, const RunThreads& before) {
  std::map<std::string, std::uint64_t> spent;
  for (const auto& [id, thread] : after) {
    const auto found = before.find(id);
    const std::uint64_t earlier = found != before.end() ? std::min(found->second.ns, thread.ns) : 0;
    spent[thread.process] += thread.ns - earlier;
  }
  return spent;
}

std::uint64_t Total(const std::map<std::string, std::uint64_t>& byName) {
  std::uint64_t total = 0;
  for (const auto& [name, ns] : byName) total += ns;
  return total;
}

std::string Breakdown(const std::map<std::string, std::uint64_t>& spent, double seconds) {
  std::string text;
  for (const auto& [name, ns] : spent) {
    if (ns == 0) continue;
    char part[128];
    std::snprintf(part, sizeof part, "%s%s %.2f %%", text.empty() ? "" : ", ", name.c_str(),
                  static_cast<double>(ns) / 1e7 / seconds);
    text += part;
  }
  return text.empty() ? "nothing counted" : text;
}

bool ProbeBuilt() { return std::filesystem::exists(VORN_WINE_PROBE); }

// ---- the benchmarks ----------------------------------------------------------------

void BM_WineStreamingCpu(benchmark::State& state) {
  if (!ProbeBuilt()) return state.SkipWithError("no win32 build of the probe (build the win32 preset first)");
  DevsimProcess sim({kDevice}, {"--rate", "532"});
  ProbeDevice probeDevice("532");
  vorn::testing::SeamReset(vorn::FamilyId::Adc4848);
  const std::set<int> before = ThreadIds();
  if (!sim.running() || !probeDevice.running() || !OpenAndStart()) return state.SkipWithError("no stream started");
  const std::set<int> workers = ThreadsSince(before);
  const std::string token = std::to_string(::getpid()) + "-streaming";
  for (auto _ : state) {
    WineProbe probe(probeDevice.radio(), token);
    if (probe.AwaitLine("streaming") != "streaming") return state.SkipWithError("the probe did not stream");
    std::this_thread::sleep_for(std::chrono::milliseconds(kSettleMs));
    const RunThreads wineBefore = RunCpu(token);
    const ThreadCounts linuxBefore = CountsOf(workers);
    const std::uint64_t packetsBefore = PacketCountNow();
    const Clock::time_point began = Clock::now();
    std::this_thread::sleep_for(std::chrono::milliseconds(kSpanMs));
    const double seconds = Seconds(Clock::now() - began);
    const auto wineSpent = SpentByName(RunCpu(token), wineBefore);
    const ThreadCounts linuxSpent = Difference(CountsOf(workers), linuxBefore);
    const double linuxPackets = static_cast<double>(PacketCountNow() - packetsBefore);
    const std::string probeLine = probe.AwaitLine("packets");
    const double winePct = static_cast<double>(Total(wineSpent)) / 1e7 / seconds;
    const double linuxPct = static_cast<double>(linuxSpent.cpuNs) / 1e7 / seconds;
    const double ratio = linuxPct > 0 ? winePct / linuxPct : 0;
    state.SetIterationTime(seconds);
    state.counters["cpu_ratio"] = ratio;
    Summary(
        "Wine, 32-bit DLL, at 532 packets/s for %.1f s: %.2f %% of a core (%s; probe: %s) against the"
        " Linux build's worker threads %.3f %% of a core for %.0f packets; ratio %.1f (goal <= 3)",
        seconds, winePct, Breakdown(wineSpent, seconds).c_str(), probeLine.c_str(), linuxPct, linuxPackets, ratio);
  }
  StopAndClose();
}
BENCHMARK(BM_WineStreamingCpu)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_WineIngest(benchmark::State& state) {
  if (!ProbeBuilt()) return state.SkipWithError("no win32 build of the probe (build the win32 preset first)");
  for (auto _ : state) {
    double linuxPerSecond = 0;
    {
      DevsimProcess sim({kDevice}, {"--rate", "max"});
      vorn::testing::SeamReset(vorn::FamilyId::Adc4848);
      if (!sim.running() || !OpenAndStart()) return state.SkipWithError("the Linux stream did not start");
      std::this_thread::sleep_for(std::chrono::milliseconds(kSettleMs));
      const std::uint64_t first = PacketCountNow();
      const Clock::time_point began = Clock::now();
      std::this_thread::sleep_for(std::chrono::milliseconds(kSpanMs));
      linuxPerSecond = static_cast<double>(PacketCountNow() - first) / Seconds(Clock::now() - began);
      StopAndClose();
    }
    ProbeDevice probeDevice("max");
    if (!probeDevice.running()) return state.SkipWithError("the probe's simulator did not start");
    const std::string token = std::to_string(::getpid()) + "-ingest";
    WineProbe probe(probeDevice.radio(), token);
    probe.AwaitLine("streaming");
    std::this_thread::sleep_for(std::chrono::milliseconds(kSettleMs));
    const RunThreads wineBefore = RunCpu(token);
    const Clock::time_point began = Clock::now();
    std::this_thread::sleep_for(std::chrono::milliseconds(kSpanMs));
    const double wineSeconds = Seconds(Clock::now() - began);
    const auto wineSpent = SpentByName(RunCpu(token), wineBefore);
    const std::string counted = probe.AwaitLine("packets");
    unsigned long long packets = 0;
    double seconds = 0;
    const bool measured = std::sscanf(counted.c_str(), "packets %llu in %lf s", &packets, &seconds) == 2 && seconds > 0;
    const double winePerSecond = measured ? static_cast<double>(packets) / seconds : 0;
    const double ratio = linuxPerSecond > 0 ? winePerSecond / linuxPerSecond : 0;
    state.SetIterationTime(2.0 * kSpanMs / 1000);
    state.counters["ingest_ratio"] = ratio;
    Summary(
        "full-speed ingest (--rate max, %.0f s each, one after the other): Linux build %.0f packets/s,"
        " Wine 32-bit DLL %.0f packets/s%s (Wine side meanwhile: %s of a core); ratio %.3f (goal >= 0.5)",
        kSpanMs / 1000.0, linuxPerSecond, winePerSecond, measured ? "" : " (the probe measured nothing)",
        Breakdown(wineSpent, wineSeconds).c_str(), ratio);
  }
}
BENCHMARK(BM_WineIngest)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) { return RunOnOwnRadio("wine-bench", argc, argv); }
