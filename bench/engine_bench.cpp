// The worker threads of an open device, measured through the exports
// against vorn-devsim:
// - BM_IdleCpu, BM_StreamingCpu: this process's CPU time with one open device
//   idle, and with it streaming 532 packets a second, as % of one core;
// - BM_OpenToReady, BM_PutInfo: wall time of Open and of PutInfo above the
//   protocol's fixed pauses, which are subtracted and named in the output;
// - BM_ReceiveIngest: the simulator streams as fast as the host reads
//   (--rate max) into the input ring of one opened device; the rate at which
//   adcPacketCount and adcWritePos advance, against a bare recv loop reading
//   a second device of the same simulator in the same run (before and after
//   the driver's measurement), and whether packets were lost.
// Every figure is reported, none is asserted; each measurement lasts a few
// seconds at most.
#include <stdlib.h>
#include <time.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "driver/driver.h"
#include "json_value.h"
#include "link/bth_socket.h"
#include "link/slot_links.h"
#include "protocol/link_packet.h"
#include "sim_radio.h"
#include "stream_accounting.h"
#include "summary.h"
#include "test_seam.h"
#include "waveform.h"

namespace {

using Clock = std::chrono::steady_clock;
using devsim_test::JsonValue;
using vorn::testing::DevsimProcess;
using namespace vorn::bench;

constexpr std::int32_t kTimeout = 1000;
constexpr std::int32_t kLinkTimeout = 10000;
constexpr std::uint64_t kDriverDevice = 0x000000000001;  // the lower address: slot 0
constexpr std::uint64_t kBareDevice = 0x000000000002;
constexpr std::uint32_t kSamplesPerPacket = 252;

// The protocol's fixed pauses.
constexpr double kAckPauseMs = 50;          // after each AckPacket the link socket reads
constexpr double kHandshakePauseMs = 300;   // the control thread's, before the handshake
constexpr double kThreadStartPauseMs = 20;  // Open's, after starting the control thread
// Open's 20 ms pause passes while the control thread waits out its 300 ms
// one, so only the handshake's 400 ms of pauses lie on Open's path.
constexpr double kOpenFixedMs = kHandshakePauseMs + 2 * kAckPauseMs;

double Seconds(Clock::duration span) { return std::chrono::duration<double>(span).count(); }
double Ms(Clock::duration span) { return Seconds(span) * 1000; }

double ProcessCpuSeconds() {
  timespec now{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

std::string DeviceKeys(std::uint64_t address) { return "family=4848,address=" + vorn::testing::AddressText(address); }

// ---- the device through the exports ------------------------------------------------

DeviceData Record() {
  DeviceData record{};
  VornGetData_4848(0, kTimeout, &record);
  return record;
}

std::uint32_t SwitchOnAndDiscover() {
  if (VornOpen_4848(0, 0, 0, 0xFF) != ResultRefused) return ResultRefused;
  return VornOpen_4848(0, 0, 0, 1);
}

std::uint32_t OpenSlot0() { return VornOpen_4848(0, kLinkTimeout, kTimeout, 0); }

std::uint32_t PutChannelMask(std::uint32_t mask) {
  DeviceData record = Record();
  record.adcChannelMask = mask;
  return VornPutInfo_4848(0, kTimeout, &record);
}

std::uint32_t RunInput(bool start) {
  DeviceData record = Record();
  record.ioSelect = 0;
  return start ? VornStart_4848(0, kTimeout, &record) : VornStop_4848(0, kTimeout, &record);
}

// A simulator and slot 0 opened on its first device, with one input channel
// enabled; closed again when it goes.
class OpenedDevice {
 public:
  OpenedDevice(const std::vector<std::string>& devices, const char* rate) : sim_(devices, {"--rate", rate}) {
    vorn::testing::SeamReset(vorn::FamilyId::Adc4848);
    if (!sim_.running() || SwitchOnAndDiscover() != ResultOk) return;
    ok_ = OpenSlot0() == ResultOk && PutChannelMask(1) == ResultOk;
  }
  ~OpenedDevice() { VornClose_4848(0, kTimeout); }
  OpenedDevice(const OpenedDevice&) = delete;
  OpenedDevice& operator=(const OpenedDevice&) = delete;

  bool ok() const { return ok_; }
  const DevsimProcess& sim() const { return sim_; }

 private:
  DevsimProcess sim_;
  bool ok_ = false;
};

JsonValue DeviceReport(const DevsimProcess& sim, std::size_t index) {
  const auto report = JsonValue::Parse(sim.Control("report"));
  return report ? (*report)["devices"][index] : JsonValue{};
}

// ---- the bare recv loop ------------------------------------------------------------

// Packets per second a bare loop reads, 512 bytes a call, for `span`; 0
// when the stream failed.
double BareRecvRate(std::uint16_t port, Clock::duration span) {
  BareLoop bare(port, SendPatience::Bounded);
  if (!bare.ok()) return 0;
  const std::uint64_t before = bare.packets();
  const Clock::time_point began = Clock::now();
  std::this_thread::sleep_for(span);
  const double rate = static_cast<double>(bare.packets() - before) / Seconds(Clock::now() - began);
  return bare.broken() ? 0 : rate;
}

// ---- CPU time ------------------------------------------------------------------------

// This process's CPU time over `span` as % of one core.
double CpuPercentOver(Clock::duration span) {
  const double cpu = ProcessCpuSeconds();
  const Clock::time_point began = Clock::now();
  std::this_thread::sleep_for(span);
  return (ProcessCpuSeconds() - cpu) / Seconds(Clock::now() - began) * 100;
}

void BM_IdleCpu(benchmark::State& state) {
  OpenedDevice device({DeviceKeys(kDriverDevice)}, "532");
  if (!device.ok()) return state.SkipWithError("vorn-devsim did not start or the device did not open");
  for (auto _ : state) {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const double percent = CpuPercentOver(std::chrono::seconds(3));
    state.SetIterationTime(3.0);
    state.counters["cpu_pct_of_core"] = percent;
    Summary("idle open device: %.3f %% of one core (goal <= 0.5 %%)", percent);
  }
}
BENCHMARK(BM_IdleCpu)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_StreamingCpu(benchmark::State& state) {
  OpenedDevice device({DeviceKeys(kDriverDevice)}, "532");
  if (!device.ok()) return state.SkipWithError("vorn-devsim did not start or the device did not open");
  for (auto _ : state) {
    if (RunInput(true) != ResultOk) return state.SkipWithError("Start of input failed");
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const std::uint64_t before = Record().adcPacketCount;
    const double percent = CpuPercentOver(std::chrono::seconds(3));
    const double rate = static_cast<double>(Record().adcPacketCount - before) / 3.0;
    RunInput(false);
    state.SetIterationTime(3.0);
    state.counters["cpu_pct_of_core"] = percent;
    state.counters["ring_per_s"] = rate;
    Summary(
        "one device streaming --rate 532 (%.0f packets/s reached the ring): %.3f %% of one core"
        " (goal <= 1 %%)",
        rate, percent);
  }
}
BENCHMARK(BM_StreamingCpu)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

// ---- latency above the fixed pauses ------------------------------------------------------

struct Spread {
  double mean = 0, min = 1e300, max = 0;
  void Add(double value, int count) {
    mean += value / count;
    min = std::min(min, value);
    max = std::max(max, value);
  }
};

// Runs `look(ms since began)` every 50 us on a thread of its own while a
// call is timed, to see when the call's steps happen.
class Watcher {
 public:
  template <typename Look>
  Watcher(Clock::time_point began, Look look)
      : thread_([this, began, look]() mutable {
          while (!done_.load()) {
            look(Ms(Clock::now() - began));
            std::this_thread::sleep_for(std::chrono::microseconds(50));
          }
        }) {}
  ~Watcher() { Finish(); }
  void Finish() {
    done_ = true;
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::atomic<bool> done_{false};
  std::thread thread_;
};

// The first time `reached` was seen true (ms after the call began), or -1.
void Note(double& phase, bool reached, double at) {
  if (phase < 0 && reached) phase = at;
}

// When the control thread came up, the handshake completed and the data
// threads were ready, seen in the slot's table.
struct OpenPhases {
  double controlRunning = -1, linkUp = -1, dataReady = -1, returned = -1;
};

OpenPhases TimedOpen(std::uint32_t& result) {
  vorn::DeviceTable& table = vorn::testing::TableOf(vorn::FamilyId::Adc4848);
  OpenPhases phases;
  const Clock::time_point began = Clock::now();
  Watcher watch(began, [&](double at) {
    Note(phases.controlRunning, vorn::Load(table.slots[0].Control.Running) != 0, at);
    Note(phases.linkUp, vorn::Load(table.slots[0].LinkUp) != 0, at);
    Note(phases.dataReady,
         vorn::Load(table.slots[0].Receive.Ready) != 0 && vorn::Load(table.slots[0].Output.Ready) != 0, at);
  });
  result = OpenSlot0();
  phases.returned = Ms(Clock::now() - began);
  watch.Finish();
  return phases;
}

void ReportOpen(benchmark::State& state, const Spread& wall, const OpenPhases& last, int opens) {
  state.SetIterationTime(wall.mean / 1000);
  state.counters["above_pauses_ms"] = wall.mean - kOpenFixedMs;
  Summary(
      "Open to ready: mean %.1f ms (min %.1f, max %.1f) of %d opens; minus the fixed pauses on its path"
      " %.0f ms (300 ms handshake pause + 2 x 50 ms after the handshake's acknowledgements; Open's %.0f ms"
      " pause after starting the control thread overlaps the 300 ms) = %.1f ms (goal <= 20 ms)",
      wall.mean, wall.min, wall.max, opens, kOpenFixedMs, kThreadStartPauseMs, wall.mean - kOpenFixedMs);
  Summary(
      "  last open: control thread up at %.1f ms, handshake done at %.1f ms, data threads ready at %.1f ms,"
      " Open returned at %.1f ms",
      last.controlRunning, last.linkUp, last.dataReady, last.returned);
  Summary(
      "  of it: %.1f ms before the control thread ran, %.1f ms of handshake beyond its 400 ms of pauses,"
      " %.1f ms from the data threads' readiness to Open's return",
      last.controlRunning, last.linkUp - last.controlRunning - (kHandshakePauseMs + 2 * kAckPauseMs),
      last.returned - std::max(last.dataReady, last.linkUp));
}

void BM_OpenToReady(benchmark::State& state) {
  constexpr int kOpens = 3;
  DevsimProcess sim({DeviceKeys(kDriverDevice)}, {"--rate", "532"});
  vorn::testing::SeamReset(vorn::FamilyId::Adc4848);
  if (!sim.running() || SwitchOnAndDiscover() != ResultOk) return state.SkipWithError("no device to open");
  for (auto _ : state) {
    Spread wall;
    OpenPhases last;
    for (int i = 0; i < kOpens; ++i) {
      std::uint32_t result = 0;
      last = TimedOpen(result);
      VornClose_4848(0, kTimeout);
      if (result != ResultOk) return state.SkipWithError("Open failed");
      wall.Add(last.returned, kOpens);
    }
    ReportOpen(state, wall, last, kOpens);
  }
}
BENCHMARK(BM_OpenToReady)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

// When PutInfo's ParamWrite went out and when its AckPacket was read (the
// count goes up before the 50 ms pause), seen in the link socket's counts.
struct PutInfoSteps {
  double sent = -1, acked = -1, returned = -1;
};

PutInfoSteps TimedPutInfo(DeviceData& record, std::uint32_t& result) {
  const vorn::CBthSocket& link = vorn::LinkSocket(vorn::DriverFor(vorn::FamilyId::Adc4848), 0);
  const std::uint32_t sentBefore = link.CountsNow().txCount;
  const std::int32_t ackedBefore = link.AnswerCount();
  PutInfoSteps steps;
  const Clock::time_point began = Clock::now();
  Watcher watch(began, [&](double at) {
    Note(steps.sent, link.CountsNow().txCount != sentBefore, at);
    Note(steps.acked, link.AnsweredSince(ackedBefore), at);
  });
  result = VornPutInfo_4848(0, kTimeout, &record);
  steps.returned = Ms(Clock::now() - began);
  watch.Finish();
  return steps;
}

void BM_PutInfo(benchmark::State& state) {
  constexpr int kCalls = 10;
  OpenedDevice device({DeviceKeys(kDriverDevice)}, "532");
  if (!device.ok()) return state.SkipWithError("vorn-devsim did not start or the device did not open");
  for (auto _ : state) {
    Spread wall, toSend, toAck, afterAck;
    for (int i = 0; i < kCalls; ++i) {
      DeviceData record = Record();
      record.adcChannelMask = i % 2 == 0 ? 3 : 1;  // a change each time
      std::uint32_t result = 0;
      const PutInfoSteps steps = TimedPutInfo(record, result);
      if (result != ResultOk) return state.SkipWithError("PutInfo failed");
      wall.Add(steps.returned, kCalls);
      toSend.Add(steps.sent, kCalls);
      toAck.Add(steps.acked - steps.sent, kCalls);
      afterAck.Add(steps.returned - steps.acked - kAckPauseMs, kCalls);
    }
    state.SetIterationTime(wall.mean / 1000);
    state.counters["above_pause_ms"] = wall.mean - kAckPauseMs;
    Summary(
        "PutInfo: mean %.2f ms (min %.2f, max %.2f) of %d calls; minus the 50 ms pause after the"
        " acknowledgement = %.2f ms (goal <= 2 ms)",
        wall.mean, wall.min, wall.max, kCalls, wall.mean - kAckPauseMs);
    Summary(
        "  mean steps: call to ParamWrite sent %.2f ms, sent to AckPacket read %.2f ms, AckPacket read to"
        " return %.2f ms beyond the 50 ms pause",
        toSend.mean, toAck.mean, afterAck.mean);
  }
}
BENCHMARK(BM_PutInfo)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

// ---- receive ingest ----------------------------------------------------------------
//
// Registered last: when the receive thread stalls at this rate, the Stop
// that follows fails and leaves the link's flow control behind for the next
// open of the process, which would spoil the benchmarks after it.

struct Ingest {
  double packetsPerSecond = 0;     // from adcPacketCount
  double longestStandstillMs = 0;  // the longest time adcPacketCount did not move
  double standstillMs = 0;         // all the 10 ms steps in which it did not move
};

// Samples the record every 10 ms for `span`: the rate at which the count
// advances, and its standstills. (At full speed a 10 ms step can take the
// write position round the whole ring: the position is checked against the
// count once the stream has stopped instead.)
Ingest MeasureIngest(Clock::duration span) {
  DeviceData record = Record();
  const Clock::time_point began = Clock::now();
  const std::uint64_t firstCount = record.adcPacketCount;
  Clock::time_point lastMove = began;
  Ingest ingest;
  while (Clock::now() - began < span) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const DeviceData now = Record();
    if (now.adcPacketCount != record.adcPacketCount) {
      lastMove = Clock::now();
    } else {
      ingest.standstillMs += 10;
    }
    ingest.longestStandstillMs = std::max(ingest.longestStandstillMs, Ms(Clock::now() - lastMove));
    record = now;
  }
  const double seconds = Seconds(Clock::now() - began);
  ingest.packetsPerSecond = static_cast<double>(record.adcPacketCount - firstCount) / seconds;
  return ingest;
}

// How many of the samples behind the write position differ from the
// simulator's waveform: a lost packet shows as zeros or a jump.
std::uint64_t RingMismatches() {
  DeviceData record = Record();
  record.ioSelect = 0;
  if (VornBuffer_4848(0, kTimeout, &record) != ResultOk || record.adcBufferView == 0) return ~0ull;
  const auto* ring = reinterpret_cast<const std::uint16_t*>(static_cast<std::uintptr_t>(record.adcBufferView));
  record = Record();
  const std::uint32_t length = record.adcBufferSize;
  const std::uint64_t stored = record.adcPacketCount * kSamplesPerPacket;
  const std::uint64_t check = std::min<std::uint64_t>(length, stored);
  std::uint64_t mismatches = 0;
  for (std::uint64_t back = 1; back <= check; ++back) {
    const std::uint64_t global = stored - back;  // sample k of packet c is (c - 1) * 252 + k
    const std::uint32_t at = static_cast<std::uint32_t>((record.adcWritePos + length - back % length) % length);
    mismatches += ring[at] != vorn::devsim::WaveformSample(global / kSamplesPerPacket + 1, global % kSamplesPerPacket);
  }
  return mismatches;
}

void ReportIngest(benchmark::State& state, const Ingest& ingest, double bare, const JsonValue& device,
                  std::uint64_t stored, std::uint64_t mismatches, std::uint32_t stopResult) {
  const std::uint64_t sent = device["sent"]["samples"].u();
  const double ratio = bare > 0 ? ingest.packetsPerSecond / bare : 0;
  state.counters["ring_per_s"] = ingest.packetsPerSecond;
  state.counters["bare_per_s"] = bare;
  state.counters["ratio"] = ratio;
  state.counters["lost"] = static_cast<double>(sent - stored);
  const DeviceData after = Record();
  const std::uint64_t length = std::max<std::uint32_t>(after.adcBufferSize, 1);
  const bool positionAgrees = after.adcWritePos == stored * kSamplesPerPacket % length;
  Summary(
      "receive ingest (--rate max): ring %.0f packets/s by adcPacketCount; bare recv loop %.0f packets/s"
      " (mean of 1.5 s before and 1.5 s after); ratio %.3f (goal >= 1.5)",
      ingest.packetsPerSecond, bare, ratio);
  Summary("  adcWritePos after Stop %s adcPacketCount x %u modulo the ring's %llu samples",
          positionAgrees ? "equals" : "DIFFERS FROM", kSamplesPerPacket, static_cast<unsigned long long>(length));
  Summary("  adcPacketCount stood still for %.0f ms in all, %.0f ms at the longest (sampled every 10 ms)",
          ingest.standstillMs, ingest.longestStandstillMs);
  Summary(
      "  lost: simulator sent.samples %llu - adcPacketCount %llu after Stop = %lld; simulator lost_counters %zu;"
      " ring samples off the waveform %llu; Stop answered %u",
      static_cast<unsigned long long>(sent), static_cast<unsigned long long>(stored),
      static_cast<long long>(sent - stored), device["stream"]["lost_counters"].size(),
      static_cast<unsigned long long>(mismatches), stopResult);
}

// At --rate max several thousand packets are in flight in the socket
// buffers, more than the receive thread drains (320) before it gives up
// waiting for the EndPacket; a Stop then answers a reply time-out and leaves
// the link's flow control waiting. So the simulator first drops to a
// device's real rate, and the ring catches up with the backlog, before Stop.
std::uint32_t StopAfterSlowingDown(const DevsimProcess& sim) {
  sim.Control("set rate=532@" + vorn::testing::AddressText(kDriverDevice));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  return RunInput(false);
}

void BM_ReceiveIngest(benchmark::State& state) {
  OpenedDevice device({DeviceKeys(kDriverDevice), DeviceKeys(kBareDevice)}, "max");
  if (!device.ok()) return state.SkipWithError("vorn-devsim did not start or the device did not open");
  for (auto _ : state) {
    // The bare loop before and after the driver's run, so that a change of
    // load on the machine falls on both sides alike.
    const double bareBefore = BareRecvRate(PortOf(kBareDevice), std::chrono::milliseconds(1500));
    if (RunInput(true) != ResultOk) return state.SkipWithError("Start of input failed");
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const Ingest ingest = MeasureIngest(std::chrono::seconds(3));
    const std::uint32_t stopped = StopAfterSlowingDown(device.sim());
    const std::uint64_t stored = Record().adcPacketCount;
    const double bareAfter = BareRecvRate(PortOf(kBareDevice), std::chrono::milliseconds(1500));
    state.SetIterationTime(3.0);
    ReportIngest(state, ingest, (bareBefore + bareAfter) / 2, DeviceReport(device.sim(), 0), stored, RingMismatches(),
                 stopped);
  }
}
BENCHMARK(BM_ReceiveIngest)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) { return RunOnOwnRadio("bench", argc, argv); }
