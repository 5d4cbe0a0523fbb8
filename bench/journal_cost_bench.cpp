// What the acquisition journal costs: this process's CPU time while one
// device streams 532 packets a second through the exports, with the journal
// and without it, in rounds that alternate (with, without, with, ...) so
// that a machine whose load drifts weighs on both alike.
//
// Without: the library keeps no journal when its named mapping cannot be
// made (the receive thread then writes nothing; JournalRead answers an
// error). The bench makes it so from outside the library: once a round with
// the journal has shown the journal's file name in the object directory, a
// directory of that name stands in its place while the device is open, and
// the library's open of the file fails. Nothing in the library is built or
// configured differently; JournalRead is checked in every round (Ok with,
// an error without).
//
// BM_JournalStored times the receive thread's own step alone: one journal
// entry for a stored packet, in a journal of this process's memory, so the
// figure is free of the machine's load; times 532 it is the journal's CPU
// per second of streaming.
//
// Every figure is reported, none is asserted; a round lasts about 4 s.
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "acquisition/journal.h"
#include "engine/stream_journal.h"
#include "platform/posix/object_directory_posix.h"
#include "sim_radio.h"
#include "summary.h"
#include "test_seam.h"

namespace {

using Clock = std::chrono::steady_clock;
using vorn::testing::DevsimProcess;
using namespace vorn::bench;

constexpr std::int32_t kTimeout = 1000;
constexpr std::int32_t kLinkTimeout = 10000;
constexpr int kRoundsEach = 3;
constexpr auto kMeasured = std::chrono::seconds(3);

double Seconds(Clock::duration span) { return std::chrono::duration<double>(span).count(); }

double ProcessCpuSeconds() {
  timespec now{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

DeviceData Record() {
  DeviceData record{};
  VornGetData_4848(0, kTimeout, &record);
  return record;
}

std::uint32_t RunInput(bool start) {
  DeviceData record = Record();
  record.ioSelect = 0;
  return start ? VornStart_4848(0, kTimeout, &record) : VornStop_4848(0, kTimeout, &record);
}

std::uint32_t OpenWithOneChannel() {
  if (VornOpen_4848(0, 0, 0, 0xFF) != ResultRefused) return ResultRefused;
  std::uint32_t result = VornOpen_4848(0, 0, 0, 1);
  if (result == ResultOk) result = VornOpen_4848(0, kLinkTimeout, kTimeout, 0);
  if (result != ResultOk) return result;
  DeviceData record = Record();
  record.adcChannelMask = 1;
  return VornPutInfo_4848(0, kTimeout, &record);
}

bool JournalReadable() {
  VornJournalCursor cursor{};
  return VornJournalRead_4848(0, &cursor, nullptr) == ResultOk;
}

// The journal's file of slot 0 in the object directory while the device is
// open: the one whose name ends in "_Journal0" and holds this process's
// namespace. Empty when none is found.
std::filesystem::path JournalFile() {
  const char* space = std::getenv("VORN_NAMESPACE");
  const std::filesystem::path directory = vorn::platform::posix::ObjectDirectoryPath().text;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(directory, error)) {
    const std::string name = entry.path().filename().string();
    const bool ours = space == nullptr || name.find(space) != std::string::npos;
    if (ours && name.size() > 9 && name.compare(name.size() - 9, 9, "_Journal0") == 0) return entry.path();
  }
  return {};
}

struct Round {
  bool ok = false;
  bool journal = false;  // JournalRead answered Ok
  double cpuPercent = 0;
  double packetsPerSecond = 0;
};

// One open, stream, measure, close.
Round StreamingRound() {
  Round round;
  vorn::testing::SeamReset(vorn::FamilyId::Adc4848);
  if (OpenWithOneChannel() != ResultOk || RunInput(true) != ResultOk) {
    VornClose_4848(0, kTimeout);
    return round;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  round.journal = JournalReadable();
  const std::uint64_t before = Record().adcPacketCount;
  const double cpu = ProcessCpuSeconds();
  const Clock::time_point began = Clock::now();
  std::this_thread::sleep_for(kMeasured);
  const double wall = Seconds(Clock::now() - began);
  round.cpuPercent = (ProcessCpuSeconds() - cpu) / wall * 100;
  round.packetsPerSecond = static_cast<double>(Record().adcPacketCount - before) / wall;
  RunInput(false);
  VornClose_4848(0, kTimeout);
  round.ok = true;
  return round;
}

void BM_JournalCost(benchmark::State& state) {
  DevsimProcess sim({"family=4848,address=000000000001"}, {"--rate", "532"});
  if (!sim.running()) return state.SkipWithError("vorn-devsim did not start");
  // The journal's name, from an open device.
  vorn::testing::SeamReset(vorn::FamilyId::Adc4848);
  if (OpenWithOneChannel() != ResultOk) return state.SkipWithError("the device did not open");
  const std::filesystem::path journal = JournalFile();
  VornClose_4848(0, kTimeout);
  if (journal.empty()) return state.SkipWithError("no journal file found in the object directory");
  for (auto _ : state) {
    double sums[2] = {0, 0};
    for (int k = 0; k < 2 * kRoundsEach; ++k) {
      const bool with = k % 2 == 0;
      std::error_code error;
      if (!with && !std::filesystem::create_directory(journal, error)) {
        return state.SkipWithError("the journal's name could not be taken");
      }
      const Round round = StreamingRound();
      if (!with) std::filesystem::remove(journal, error);
      if (!round.ok) return state.SkipWithError("a round did not stream");
      if (round.journal != with) return state.SkipWithError("the journal was not as the round needs it");
      sums[with ? 0 : 1] += round.cpuPercent;
      Summary("round %d %s the journal: %.3f %% of one core, %.0f packets/s reached the ring", k / 2 + 1,
              with ? "with   " : "without", round.cpuPercent, round.packetsPerSecond);
    }
    const double with = sums[0] / kRoundsEach;
    const double without = sums[1] / kRoundsEach;
    state.SetIterationTime(2.0 * kRoundsEach * Seconds(kMeasured));
    state.counters["with_pct"] = with;
    state.counters["without_pct"] = without;
    Summary(
        "streaming at 532 packets/s, mean of %d rounds: %.3f %% with the journal, %.3f %% without: %+.1f %% "
        "(goal <= +10 %%)",
        kRoundsEach, with, without, without > 0 ? (with / without - 1) * 100 : 0.0);
  }
}
BENCHMARK(BM_JournalCost)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

// The journal's work for one stored packet: the host time of the read (both
// clocks) and the entry.
void BM_JournalStored(benchmark::State& state) {
  std::vector<std::uint8_t> block(vorn::kJournalBytes);
  if (!vorn::InitialiseJournal(block.data(), block.size())) return state.SkipWithError("no journal");
  vorn::engine::StreamJournal journal(block.data());
  const vorn::engine::RingPlace place{0, 0, 252, 1u << 20};
  std::uint64_t counter = 1;
  const Clock::time_point began = Clock::now();
  for (auto _ : state) {
    journal.Stored(vorn::platform::HostTimeNow(), counter++, place, 0, 1);
  }
  const double ns = Seconds(Clock::now() - began) * 1e9 / static_cast<double>(state.iterations());
  benchmark::DoNotOptimize(block.data());
  state.counters["ns_per_packet"] = ns;
  // Google Benchmark runs this several times to choose the count: the last run's line stands.
  static std::size_t line = SIZE_MAX;
  if (line != SIZE_MAX) SummaryLines().erase(SummaryLines().begin() + static_cast<std::ptrdiff_t>(line));
  line = SummaryLines().size();
  Summary(
      "the journal's step for one stored packet (arrival clocks and entry): %.1f ns; at 532 packets/s "
      "%.5f %% of one core",
      ns, ns * 532 * 1e-9 * 100);
}
BENCHMARK(BM_JournalStored);

}  // namespace

int main(int argc, char** argv) { return RunOnOwnRadio("bench", argc, argv); }
