// What an open device costs its process, counted per thread from
// /proc/self/task: the worker threads' wake-ups (voluntary and involuntary
// context switches, which do not change with the machine) and CPU time
// (schedstat, in ns), against a bare blocking recv loop in the same run.
// - BM_StreamingAgainstBareLoop: one device streaming at 532 packets/s while
//   a bare loop reads a second device of the same simulator at the same rate:
//   the CPU ratio, wake-ups per packet, and the time from a packet's arrival
//   to its publication in the ring (p50, p99);
// - BM_IdleOpenDevice: wake-ups per second and CPU of an idle open device;
// - BM_IdleMemory: shared memory committed by an idle open device (the
//   blocks of its object files) and the process's RSS beyond the ring pages.
// The memory figures come first, before the library has been used.
// Every figure is printed, none is asserted.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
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

namespace {

using Clock = std::chrono::steady_clock;
using vorn::testing::DevsimProcess;
using namespace vorn::bench;

constexpr std::int32_t kTimeout = 1000;
constexpr std::int32_t kLinkTimeout = 10000;
constexpr std::uint64_t kDriverDevice = 0x000000000001;  // the lower address: slot 0
constexpr std::uint64_t kBareDevice = 0x000000000002;
constexpr double kRate = 532;

double Seconds(Clock::duration span) { return std::chrono::duration<double>(span).count(); }

// The worker threads in the order Open starts them (thread ids rise with
// each start): the control thread, then the receive, output and fourth.
constexpr const char* kWorkerNames[] = {"control", "receive", "output", "supervisor"};

std::map<int, ThreadCounts> CountsByThread(const std::set<int>& tids) {
  std::map<int, ThreadCounts> counts;
  for (const int tid : tids) counts[tid] = CountsOf(tid);
  return counts;
}

// "name cpu% wake-ups/s" for each worker thread over `seconds`.
std::string PerThread(const std::map<int, ThreadCounts>& after, const std::map<int, ThreadCounts>& before,
                      double seconds) {
  std::string text;
  std::size_t index = 0;
  for (const auto& [tid, counts] : after) {
    const auto found = before.find(tid);
    const ThreadCounts spent = found != before.end() ? Difference(counts, found->second) : counts;
    char part[128];
    std::snprintf(part, sizeof part, "%s%s %.3f %% %.1f wake-ups/s", text.empty() ? "" : ", ",
                  index < std::size(kWorkerNames) ? kWorkerNames[index] : "other",
                  static_cast<double>(spent.cpuNs) / 1e7 / seconds, static_cast<double>(spent.wakeups) / seconds);
    text += part;
    ++index;
  }
  return text;
}

std::string DeviceKeys(std::uint64_t address) { return "family=4848,address=" + vorn::testing::AddressText(address); }

// ---- the device through the exports ------------------------------------------------

DeviceData Record() {
  DeviceData record{};
  VornGetData_4848(0, kTimeout, &record);
  return record;
}

bool OpenSlot0WithOneChannel() {
  if (VornOpen_4848(0, 0, 0, 0xFF) != ResultRefused || VornOpen_4848(0, 0, 0, 1) != ResultOk) return false;
  if (VornOpen_4848(0, kLinkTimeout, kTimeout, 0) != ResultOk) return false;
  DeviceData record = Record();
  record.adcChannelMask = 1;
  return VornPutInfo_4848(0, kTimeout, &record) == ResultOk;
}

std::uint32_t RunInput(bool start) {
  DeviceData record = Record();
  record.ioSelect = 0;
  return start ? VornStart_4848(0, kTimeout, &record) : VornStop_4848(0, kTimeout, &record);
}

std::uint64_t PacketCountNow() {
  vorn::DeviceTable& table = vorn::testing::TableOf(vorn::FamilyId::Adc4848);
  return VORN_SHARED_FIELD(table.slots[0].Record, adcPacketCount).load();
}

// ---- arrival to ring ---------------------------------------------------------------
//
// The simulator sends packet c at origin + (c - 1) / rate, without drift. A
// watcher sees each packet reach the ring (adcPacketCount, every 100 us). The
// latency of a packet is the time it was seen less its send time; the unknown
// origin is taken from the packet seen soonest after its send time (that
// one's latency counts as 0: on loopback it is some tens of us).
class ArrivalWatch {
 public:
  ArrivalWatch() : began_(Clock::now()), thread_([this] { Run(); }) {}
  ~ArrivalWatch() { Finish(); }
  void Finish() {
    done_ = true;
    if (thread_.joinable()) thread_.join();
  }
  int tid() const {
    while (tid_.load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return tid_.load();
  }
  // Latency percentiles in ms.
  std::pair<double, double> P50P99() const {
    double origin = 1e300;
    for (const auto& [count, at] : seen_) origin = std::min(origin, at - static_cast<double>(count - 1) / kRate);
    std::vector<double> latencies;
    for (const auto& [count, at] : seen_)
      latencies.push_back((at - static_cast<double>(count - 1) / kRate - origin) * 1000);
    if (latencies.empty()) return {0, 0};
    std::sort(latencies.begin(), latencies.end());
    return {latencies[latencies.size() / 2], latencies[latencies.size() * 99 / 100]};
  }

 private:
  void Run() {
    tid_ = ThisThreadId();
    std::uint64_t last = PacketCountNow();
    while (!done_.load()) {
      const std::uint64_t now = PacketCountNow();
      const double at = Seconds(Clock::now() - began_);
      for (std::uint64_t c = last + 1; c <= now && now - last < 100000; ++c) seen_.emplace_back(c, at);
      last = now;
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
  }
  Clock::time_point began_;
  std::atomic<bool> done_{false};
  std::atomic<int> tid_{0};
  std::vector<std::pair<std::uint64_t, double>> seen_;
  std::thread thread_;
};

// ---- memory --------------------------------------------------------------------

// Bytes of this process's named objects that are committed (allocated
// blocks), their sizes, and their number.
struct ObjectFiles {
  std::uint64_t committed = 0;
  std::uint64_t size = 0;
  int files = 0;
};

ObjectFiles CommittedObjectBytes() {
  const char* space = std::getenv("VORN_NAMESPACE");
  const std::string prefix = space != nullptr ? space : "";
  const std::string directory = "/dev/shm/vorn-" + std::to_string(::geteuid());
  ObjectFiles found;
  if (DIR* listing = ::opendir(directory.c_str())) {
    while (const dirent* entry = ::readdir(listing)) {
      if (prefix.empty() || std::strncmp(entry->d_name, prefix.c_str(), prefix.size()) != 0) continue;
      struct stat st {};
      if (::stat((directory + "/" + entry->d_name).c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
        found.committed += static_cast<std::uint64_t>(st.st_blocks) * 512;
        found.size += static_cast<std::uint64_t>(st.st_size);
        ++found.files;
      }
    }
    ::closedir(listing);
  }
  return found;
}

std::uint64_t StatusKiB(const char* key) {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind(key, 0) == 0) return std::stoull(line.substr(std::strlen(key)));
  }
  return 0;
}

void BM_IdleMemory(benchmark::State& state) {
  DevsimProcess sim({DeviceKeys(kDriverDevice)}, {"--rate", "532"});
  const std::uint64_t rssBefore = StatusKiB("VmRSS:");
  const std::uint64_t shmemBefore = StatusKiB("RssShmem:");
  vorn::testing::SeamReset(vorn::FamilyId::Adc4848);
  if (!sim.running() || !OpenSlot0WithOneChannel()) return state.SkipWithError("the device did not open");
  for (auto _ : state) {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const ObjectFiles objects = CommittedObjectBytes();
    const std::uint64_t committed = objects.committed;
    const std::uint64_t rss = (StatusKiB("VmRSS:") - rssBefore) * 1024;
    const std::uint64_t shmem = (StatusKiB("RssShmem:") - shmemBefore) * 1024;
    state.SetIterationTime(0.3);
    state.counters["committed_MiB"] = static_cast<double>(committed) / 1048576;
    state.counters["rss_beyond_shm_MiB"] = static_cast<double>(rss - std::min(rss, shmem)) / 1048576;
    Summary(
        "idle open device: shared memory committed by its %d object files (%.1f MiB in size) %.3f MiB (no"
        " ring page written yet; goal <= 1 MiB); process RSS up %.3f MiB since before the library's first use, of it "
        "%.3f MiB"
        " resident shared pages, so %.3f MiB beyond them (goal <= 4 MiB)",
        objects.files, static_cast<double>(objects.size) / 1048576, static_cast<double>(committed) / 1048576,
        static_cast<double>(rss) / 1048576, static_cast<double>(shmem) / 1048576,
        static_cast<double>(rss - std::min(rss, shmem)) / 1048576);
  }
  VornClose_4848(0, kTimeout);
}
BENCHMARK(BM_IdleMemory)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

// A ring of `length` samples (BufferSize); 0 keeps the first connection's,
// the whole mapping.
bool UseRingOf(std::uint32_t length) {
  if (length == 0) return true;
  DeviceData record = Record();
  record.ioSelect = 0;
  record.adcBufferSize = length;
  return VornBufferSize_4848(0, kTimeout, &record) == ResultOk;
}

// Argument: the ring length. With the first connection's ring (the whole
// mapping) a new device's first lap commits a fresh page of it every eight
// packets, as a new user sees for the first minute; a ring of 16 blocks is
// lapped within the settling time, so the figure is that of every lap after.
void BM_StreamingAgainstBareLoop(benchmark::State& state) {
  constexpr double kSpanSeconds = 5;
  const auto ringLength = static_cast<std::uint32_t>(state.range(0));
  DevsimProcess sim({DeviceKeys(kDriverDevice), DeviceKeys(kBareDevice)}, {"--rate", "532"});
  vorn::testing::SeamReset(vorn::FamilyId::Adc4848);
  const std::set<int> before = ThreadIds();
  if (!sim.running() || !OpenSlot0WithOneChannel() || !UseRingOf(ringLength)) {
    return state.SkipWithError("the device did not open");
  }
  const std::set<int> workers = ThreadsSince(before);
  for (auto _ : state) {
    BareLoop bare(PortOf(kBareDevice));
    if (!bare.ok() || RunInput(true) != ResultOk) return state.SkipWithError("a stream did not start");
    // Long enough for the small ring to go round once.
    std::this_thread::sleep_for(std::chrono::milliseconds(ringLength == 0 ? 500 : 1500));
    ArrivalWatch watch;
    const std::set<int> measured = ThreadsSince(before, {watch.tid()});  // workers, and the bare loop to subtract
    const ThreadCounts workersBefore = CountsOf(workers);
    const std::map<int, ThreadCounts> eachBefore = CountsByThread(workers);
    const ThreadCounts bareBefore = CountsOf(bare.tid());
    const std::uint64_t packetsBefore = PacketCountNow();
    const std::uint64_t barePacketsBefore = bare.packets();
    const Clock::time_point began = Clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(kSpanSeconds));
    const double seconds = Seconds(Clock::now() - began);
    const ThreadCounts driver = Difference(CountsOf(workers), workersBefore);
    const std::string eachSpent = PerThread(CountsByThread(workers), eachBefore, seconds);
    const ThreadCounts loop = Difference(CountsOf(bare.tid()), bareBefore);
    const double packets = static_cast<double>(PacketCountNow() - packetsBefore);
    const double barePackets = static_cast<double>(bare.packets() - barePacketsBefore);
    watch.Finish();
    RunInput(false);
    const auto [p50, p99] = watch.P50P99();
    const double driverPct = static_cast<double>(driver.cpuNs) / 1e7 / seconds;
    const double barePct = static_cast<double>(loop.cpuNs) / 1e7 / seconds;
    const double ratio = barePct > 0 ? driverPct / barePct : 0;
    state.SetIterationTime(seconds);
    state.counters["cpu_ratio"] = ratio;
    state.counters["wakeups_per_packet"] = packets > 0 ? static_cast<double>(driver.wakeups) / packets : 0;
    state.counters["latency_p99_ms"] = p99;
    if (ringLength == 0) {
      Summary("ring of the first connection (%u samples, its pages committed as the first lap writes them):",
              Record().adcBufferSize);
    } else {
      Summary("ring of %u samples, lapped before the span (its pages committed):", ringLength);
    }
    Summary(
        "streaming at 532 packets/s for %.1f s: driver's %zu worker threads %.3f %% of a core, %llu wake-ups"
        " for %.0f packets (%.3f per packet, goal <= 0.125); bare recv loop %.3f %% of a core, %llu wake-ups"
        " for %.0f packets; CPU ratio %.3f (goal <= 0.35)",
        seconds, workers.size(), driverPct, static_cast<unsigned long long>(driver.wakeups), packets,
        packets > 0 ? static_cast<double>(driver.wakeups) / packets : 0.0, barePct,
        static_cast<unsigned long long>(loop.wakeups), barePackets, ratio);
    Summary("  per worker thread: %s", eachSpent.c_str());
    Summary(
        "  arrival to ring (adcPacketCount seen every 100 us against the simulator's send schedule):"
        " p50 %.2f ms, p99 %.2f ms (goal <= 25 ms)",
        p50, p99);
    static_cast<void>(measured);
  }
  VornClose_4848(0, kTimeout);
}
BENCHMARK(BM_StreamingAgainstBareLoop)
    ->Arg(0)
    ->Arg(16 * 8064)
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

void BM_IdleOpenDevice(benchmark::State& state) {
  constexpr double kSpanSeconds = 5;
  DevsimProcess sim({DeviceKeys(kDriverDevice)}, {"--rate", "532"});
  vorn::testing::SeamReset(vorn::FamilyId::Adc4848);
  const std::set<int> before = ThreadIds();
  if (!sim.running() || !OpenSlot0WithOneChannel()) return state.SkipWithError("the device did not open");
  const std::set<int> workers = ThreadsSince(before);
  for (auto _ : state) {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const ThreadCounts start = CountsOf(workers);
    const Clock::time_point began = Clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(kSpanSeconds));
    const double seconds = Seconds(Clock::now() - began);
    const ThreadCounts idle = Difference(CountsOf(workers), start);
    const double perSecond = static_cast<double>(idle.wakeups) / seconds;
    const double pct = static_cast<double>(idle.cpuNs) / 1e7 / seconds;
    state.SetIterationTime(seconds);
    state.counters["wakeups_per_s"] = perSecond;
    state.counters["cpu_pct_of_core"] = pct;
    Summary(
        "idle open device for %.1f s: %zu worker threads, %.1f wake-ups/s (goal <= 5), %.4f %% of a core"
        " (goal <= 0.2 %%)",
        seconds, workers.size(), perSecond, pct);
  }
  VornClose_4848(0, kTimeout);
}
BENCHMARK(BM_IdleOpenDevice)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) { return RunOnOwnRadio("wakeup-bench", argc, argv); }
