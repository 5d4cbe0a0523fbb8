// vornctl as a recorder, against real vorn-devsim processes: the output is
// checked before the device is touched, samples reach the file as the run
// goes (memory stays flat however long it runs), lost packets are marked,
// the time base spans the sample count, and a run that is interrupted,
// killed or overrun leaves a valid file of what it wrote.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <vorn/vorn.h>

#include "json_value.h"
#include "sim_radio.h"
#include "vornctl_support.h"

namespace vorn::testing {
namespace {

using devsim_test::JsonValue;
using Clock = std::chrono::steady_clock;

const std::string k4848A = "family=4848,address=00A0B0C0D0E1,name=recorder bench";

std::string Describe(const ProgramResult& r) {
  return "exit " + std::to_string(r.exitCode) + " signal " + std::to_string(r.signal) + "\n--- stdout\n" +
         r.out.substr(0, 4000) + "--- stderr\n" + r.err.substr(0, 4000);
}

JsonValue DeviceReport(const DevsimProcess& sim) {
  const auto report = JsonValue::Parse(sim.Control("report"));
  return report ? (*report)["devices"][0] : JsonValue{};
}

// What check_recording.py finds in an HDF5 recording.
JsonValue CheckHdf5(const std::string& path, const std::string& lostCounters = "[]",
                    const std::string& offsets = "[]") {
  const ProgramResult r = RunProgram(
      {VORN_PYTHON3, std::string(VORN_SOURCE_DIR) + "/tests/vornctl/check_recording.py", path, lostCounters, offsets});
  EXPECT_EQ(r.exitCode, 0) << Describe(r);
  const auto report = JsonValue::Parse(r.out);
  EXPECT_TRUE(report.has_value()) << r.out;
  return report ? *report : JsonValue{};
}

bool HaveH5py() {
  if (std::string(VORN_PYTHON3).empty()) return false;
  return RunProgram({VORN_PYTHON3, "-c", "import h5py, numpy"}).exitCode == 0;
}

#define SKIP_WITHOUT_H5PY() \
  if (!HaveH5py()) GTEST_SKIP() << "python3 with h5py and numpy is missing"

// The run's rate as the summary line gives it: "..., 252000.3 samples/s per channel".
double SummaryRate(const std::string& out) {
  const std::size_t at = out.find(" samples/s per channel");
  if (at == std::string::npos) return 0;
  const std::size_t from = out.rfind(' ', at - 1);
  return std::atof(out.substr(from + 1, at - from - 1).c_str());
}

TEST(VornctlRecording, AnOutputThatCannotBeWrittenFailsAtOnceWithoutTouchingTheDevice) {
  DevsimProcess sim({k4848A});
  ASSERT_TRUE(sim.running());
  TempDir dir;
  ASSERT_EQ(::mkdir((dir / "taken.csv").c_str(), 0700), 0);
  for (const std::string& path :
       {dir / "no-such-dir/x.csv", dir / "no-such-dir/x.wav", dir / "no-such-dir/x.h5", dir / "taken.csv"}) {
    SCOPED_TRACE(path);
    const Clock::time_point start = Clock::now();
    const ProgramResult r = RunVornctl({"acquire", "0", "--seconds", "60", "--out", path});
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
    EXPECT_EQ(r.exitCode, 1) << Describe(r);
    EXPECT_TRUE(Contains(r.err, "cannot write " + path)) << Describe(r);
    // It never waited for a device: well within the second the device's
    // handshake alone would take.
    EXPECT_LT(ms, 1000) << "took " << ms << " ms";
  }
  const JsonValue device = DeviceReport(sim);
  EXPECT_EQ(device["connections"]["accepted"].u(), 0u) << "the device was never contacted";
  EXPECT_EQ(device["stream"]["runs"].u(), 0u);
}

TEST(VornctlRecording, TheLostColumnMarksTheFramesOfTheSimulatorsLostPackets) {
  // Counters above 16: the library fills gaps from there on, in place.
  DevsimProcess sim({k4848A}, {"--rate", "1000", "--fault", "lose=40-41,100"});
  ASSERT_TRUE(sim.running());
  TempDir dir;
  const ProgramResult r =
      RunVornctl({"acquire", "0", "--samples", "30000", "--channels", "0x3", "--out", dir / "a.csv"});
  ASSERT_EQ(r.exitCode, 0) << Describe(r);
  EXPECT_TRUE(Contains(r.out, " (3 lost)")) << r.out;
  const Csv csv = ReadCsv(dir / "a.csv");
  ASSERT_EQ(csv.problem, "");
  ASSERT_EQ(csv.header, (std::vector<std::string>{"time_s", "ch0", "ch1", "lost"}));
  ASSERT_EQ(csv.lost.size(), 30000u);
  std::size_t marked = 0;
  for (std::size_t frame = 0; frame < csv.lost.size(); ++frame) {
    const std::uint64_t counter = 1 + frame * 2 / 252;
    const bool lost = counter == 40 || counter == 41 || counter == 100;
    ASSERT_EQ(csv.lost[frame], lost ? 1 : 0) << "frame " << frame;
    for (std::size_t c = 0; c < 2; ++c) {
      ASSERT_EQ(csv.columns[c][frame], lost ? 0 : RunSample(frame * 2 + c)) << "frame " << frame;
    }
    marked += lost ? 1 : 0;
  }
  EXPECT_EQ(marked, 3u * 252 / 2);
}

// The times are the stream clock's: a line fitted to the arrivals, refined
// as the run goes, so the rows follow the final rate closely but not to the
// nanosecond.
TEST(VornctlRecording, TheTimeColumnStartsAtZeroAndSpansTheSampleCountAtTheFittedRate) {
  DevsimProcess sim({k4848A}, {"--rate", "1000"});
  ASSERT_TRUE(sim.running());
  TempDir dir;
  const ProgramResult r = RunVornctl({"acquire", "0", "--seconds", "2", "--channels", "0", "--out", dir / "a.csv"});
  ASSERT_EQ(r.exitCode, 0) << Describe(r);
  const double rate = SummaryRate(r.out);
  // 1000 packets of 252 samples a second, measured on a loaded machine.
  EXPECT_NEAR(rate, 252000, 252000 * 0.03) << r.out;
  const Csv csv = ReadCsv(dir / "a.csv");
  ASSERT_EQ(csv.problem, "");
  ASSERT_GT(csv.times.size(), 2u);
  EXPECT_EQ(csv.times.front(), 0.0);
  const double step = 1.0 / rate;
  for (std::size_t i = 0; i < csv.times.size(); ++i) ASSERT_NEAR(csv.times[i], i * step, 1e-3) << i;
  // Two seconds at that rate: the start-up burst makes it no longer.
  EXPECT_NEAR(static_cast<double>(csv.times.size()), 2 * rate, 2.0);
  EXPECT_TRUE(Contains(r.out, " in 2.000 s: ")) << r.out;
  EXPECT_EQ(FirstMismatch(csv, 1), -1);
}

TEST(VornctlRecording, SamplesAsksForAnExactNumberOfFramesInEveryFormat) {
  DevsimProcess sim({k4848A}, {"--rate", "1000"});
  ASSERT_TRUE(sim.running());
  TempDir dir;
  const ProgramResult csv =
      RunVornctl({"acquire", "0", "--samples", "12345", "--channels", "0x7", "--out", dir / "a.csv"});
  ASSERT_EQ(csv.exitCode, 0) << Describe(csv);
  EXPECT_EQ(ReadCsv(dir / "a.csv").times.size(), 12345u);
  const ProgramResult wav =
      RunVornctl({"acquire", "0", "--samples", "12345", "--channels", "0x7", "--out", dir / "a.wav"});
  ASSERT_EQ(wav.exitCode, 0) << Describe(wav);
  EXPECT_EQ(std::filesystem::file_size(dir / "a.wav"), 44u + 12345u * 3 * 2);
}

TEST(VornctlRecording, AnHdf5FileHoldsTheWaveformTheLostMarksAndTheAttributes) {
  SKIP_WITHOUT_H5PY();
  DevsimProcess sim({k4848A + ",channels=8"}, {"--rate", "1000", "--fault", "lose=30,31"});
  ASSERT_TRUE(sim.running());
  TempDir dir;
  const ProgramResult r =
      RunVornctl({"acquire", "0", "--samples", "20000", "--channels", "0x29", "--out", dir / "a.h5"});
  ASSERT_EQ(r.exitCode, 0) << Describe(r);
  const JsonValue h5 = CheckHdf5(dir / "a.h5", "[30, 31]");
  EXPECT_EQ(h5["frames"].u(), 20000u);
  EXPECT_EQ(h5["width"].u(), 3u);
  EXPECT_EQ(h5["dtype"].s(), "int16");
  EXPECT_TRUE(h5["chunked"].b());
  EXPECT_EQ(h5["first_mismatch"].i(), -1);
  EXPECT_TRUE(h5["lost_matches"].b());
  EXPECT_EQ(h5["lost_frames"].u(), 2u * 252 / 3);
  EXPECT_EQ(h5["lost_packets"].u(), 2u);
  EXPECT_EQ(h5["device_text"].s(), "recorder bench");
  EXPECT_EQ(h5["address"].s(), "00:A0:B0:C0:D0:E1");
  EXPECT_EQ(h5["family"].s(), "4848");
  EXPECT_EQ(h5["device_number"].u(), 0u);
  EXPECT_EQ(h5["channels"].numbers(), (std::vector<std::uint64_t>{0, 3, 5}));
  // About 10 V over 16 bits: the simulator's channel table, a step per channel.
  const std::vector<std::uint64_t> steps = h5["volts_per_step_nv"].numbers();
  ASSERT_EQ(steps.size(), 3u);
  for (std::uint64_t step : steps) EXPECT_NEAR(step, 305176.0, 3052.0);
  EXPECT_EQ(h5["start_time"].s().size(), std::string("2026-12-24T23:20:01.125Z").size()) << h5["start_time"].s();
  EXPECT_EQ(h5["start_time"].s().back(), 'Z');
  // The rate is there and plausible; a quarter of a second of arrivals on a
  // loaded machine says no more (its accuracy is the time-base test's).
  EXPECT_NEAR(h5["sample_rate_mhz"].u() / 1000.0, 252000.0 / 3, 252000.0 / 3 * 0.25);
  EXPECT_TRUE(Contains(h5["sample_rate_method"].s(), "the stream clock")) << h5["sample_rate_method"].s();
  EXPECT_EQ(h5["library_version"].s(), VORN_PROJECT_VERSION) << "the library's own version";
  EXPECT_EQ(h5["driver_version"].s(), "Driver BTH for ADC 4848 version 4.0.11");
  EXPECT_FALSE(h5["vornctl_version"].s().empty());
}

// A long run, cut short by a signal: `signal` after about two seconds.
struct CutShort {
  ProgramResult result;
  std::string out;
};

CutShort RecordAndSignal(const std::string& path, int signal) {
  RunningProgram acquire({VORNCTL_PATH, "acquire", "0", "--seconds", "60", "--out", path});
  CutShort cut;
  // A progress line a second in a pipe: the third comes after two seconds,
  // past the first flushes of every format.
  for (int line = 0; line < 3; ++line) {
    if (!acquire.AwaitLine("packets/s")) break;
  }
  acquire.Signal(signal);
  cut.result = acquire.Wait();
  return cut;
}

TEST(VornctlRecording, AnInterruptedOrKilledRunLeavesAValidFileOfWhatItFlushed) {
  DevsimProcess sim({k4848A}, {"--rate", "1000"});
  ASSERT_TRUE(sim.running());
  TempDir dir;
  const bool h5py = HaveH5py();
  for (int signal : {SIGINT, SIGKILL}) {
    SCOPED_TRACE(signal == SIGINT ? "SIGINT" : "SIGKILL");
    const std::string name = signal == SIGINT ? "int" : "kill";
    const CutShort csv = RecordAndSignal(dir / (name + ".csv"), signal);
    if (signal == SIGINT) {
      EXPECT_EQ(csv.result.exitCode, 130) << Describe(csv.result);
    } else {
      EXPECT_EQ(csv.result.signal, SIGKILL) << Describe(csv.result);
    }
    const Csv rows = ReadCsv(dir / (name + ".csv"));
    EXPECT_EQ(rows.problem, "") << "whole rows only";
    EXPECT_GT(rows.times.size(), 100000u);
    EXPECT_EQ(FirstMismatch(rows, 1), -1);

    if (!h5py) continue;
    const CutShort h5 = RecordAndSignal(dir / (name + ".h5"), signal);
    EXPECT_TRUE(signal == SIGINT ? h5.result.exitCode == 130 : h5.result.signal == SIGKILL) << Describe(h5.result);
    const JsonValue file = CheckHdf5(dir / (name + ".h5"));
    EXPECT_GT(file["frames"].u(), 100000u) << "up to the last flush";
    EXPECT_EQ(file["first_mismatch"].i(), -1);
    EXPECT_TRUE(file["lost_matches"].b());
    EXPECT_GT(file["sample_rate_mhz"].u(), 0u);
  }
  if (!h5py) GTEST_SKIP() << "the HDF5 half needs python3 with h5py and numpy";
}

// The samples device 0's journal says entered its ring, read by this
// process, which holds the device open.
std::uint64_t StoredSamples() {
  std::vector<VornJournalEntry> entries(VORN_JOURNAL_ENTRIES);
  VornJournalCursor cursor{};
  cursor.capacity = static_cast<std::uint32_t>(entries.size());
  if (VornJournalRead_4848(0, &cursor, entries.data()) != ResultOk) return 0;
  std::uint64_t samples = 0;
  for (std::uint32_t i = 0; i < cursor.count; ++i) {
    const VornJournalEntry& e = entries[i];
    if (e.kind == VornJournalStored || e.kind == VornJournalFilled) samples += e.zeroSamples + e.samples;
  }
  return samples;
}

// Ctrl-C ends the run at the next look, but the device streams on until its
// Stop: what entered the ring after the last look, and what was held since
// the last flush, is written once the device stopped. This process opens the
// device first, so its journal outlives vornctl.
TEST(VornctlRecording, AnInterruptedRunKeepsEverySampleTheRingGotBeforeTheStop) {
  DevsimProcess sim({k4848A}, {"--rate", "1000"});
  ASSERT_TRUE(sim.running());
  ASSERT_EQ(VornOpen_4848(0, 0, 0, VornModeSwitchOn), ResultRefused);
  ASSERT_EQ(VornOpen_4848(0, 0, 0, VornModeDiscover), ResultOk);
  ASSERT_EQ(VornOpen_4848(0, 10000, 1000, VornModeOpen), ResultOk);
  TempDir dir;
  RunningProgram acquire({VORNCTL_PATH, "acquire", "0", "--seconds", "60", "--channels", "0", "--out", dir / "a.csv"});
  const bool progressed = acquire.AwaitLine("packets/s");
  acquire.Signal(SIGINT);
  const ProgramResult r = acquire.Wait();
  const std::uint64_t stored = StoredSamples();
  EXPECT_EQ(VornClose_4848(0, 1000), ResultOk);
  ASSERT_TRUE(progressed) << Describe(r);
  ASSERT_EQ(r.exitCode, 130) << Describe(r);
  const Csv csv = ReadCsv(dir / "a.csv");
  ASSERT_EQ(csv.problem, "");
  EXPECT_GT(stored, 0u);
  EXPECT_EQ(csv.times.size(), stored) << "one channel: a row per sample stored";
  EXPECT_EQ(FirstMismatch(csv, 1), -1);
  EXPECT_TRUE(Contains(r.out, "acquired " + std::to_string(stored) + " samples of 1 channel")) << r.out;
}

TEST(VornctlRecording, AReaderAWholeRingBehindStopsWithAClearErrorAndKeepsWhatItWrote) {
  DevsimProcess sim({k4848A}, {"--rate", "200"});
  ASSERT_TRUE(sim.running());
  TempDir dir;
  // The smallest ring holds 32 packets, 160 ms of this device; a vornctl
  // stopped for a second falls a whole ring behind.
  RunningProgram acquire(
      {VORNCTL_PATH, "acquire", "0", "--seconds", "60", "--ring-samples", "8064", "--out", dir / "a.csv"});
  ASSERT_TRUE(acquire.AwaitLine("packets/s"));
  acquire.Signal(SIGSTOP);
  std::this_thread::sleep_for(std::chrono::seconds(1));
  acquire.Signal(SIGCONT);
  const ProgramResult r = acquire.Wait();
  EXPECT_EQ(r.exitCode, 1) << Describe(r);
  EXPECT_TRUE(Contains(r.err, "the input ring overran")) << Describe(r);
  EXPECT_TRUE(Contains(r.err, "kept the ")) << Describe(r);
  const Csv csv = ReadCsv(dir / "a.csv");
  EXPECT_EQ(csv.problem, "");
  EXPECT_GT(csv.times.size(), 0u);
  EXPECT_EQ(FirstMismatch(csv, 1), -1) << "what it kept is what came before the overrun";
  EXPECT_FALSE(DeviceReport(sim)["input_running"].b()) << "the device was stopped";
}

TEST(VornctlRecording, PeakMemoryOfASixtySecondRunIsThatOfAFiveSecondOne) {
  // A fast device and a small ring: the ring (shared memory, counted in the
  // resident size) is written whole in both runs, so what differs is what
  // vornctl keeps, which must not grow with the run.
  DevsimProcess sim({k4848A}, {"--rate", "1000"});
  ASSERT_TRUE(sim.running());
  TempDir dir;
  long peakKb[2] = {0, 0};
  const char* seconds[2] = {"5", "60"};
  // AddressSanitizer keeps freed blocks in a quarantine of up to 256 MB,
  // which grows with the run whatever vornctl keeps: a small one measures
  // vornctl's own memory.
  EnvironmentChanges env;
  if (!std::string(VORN_SANITIZE_FLAGS).empty()) {
    const char* options = std::getenv("ASAN_OPTIONS");
    env["ASAN_OPTIONS"] = std::string(options != nullptr ? options : "") + ":quarantine_size_mb=1";
  }
  for (int i = 0; i < 2; ++i) {
    const ProgramResult r = RunVornctl({"acquire", "0", "--seconds", seconds[i], "--channels", "0", "--ring-samples",
                                        "1048576", "--out", dir / "a.wav"},
                                       env);
    ASSERT_EQ(r.exitCode, 0) << Describe(r);
    peakKb[i] = r.peakKb;
  }
  std::printf("peak resident memory: %ld kB for 5 s, %ld kB for 60 s (%.0f MB of samples)\n", peakKb[0], peakKb[1],
              60 * 252000 * 2 / 1e6);
  // A few MB: the sanitizers' own bookkeeping adds some of its own.
  const long boundKb = std::string(VORN_SANITIZE_FLAGS).empty() ? 4096 : 8192;
  EXPECT_LT(peakKb[1] - peakKb[0], boundKb) << "5 s: " << peakKb[0] << " kB, 60 s: " << peakKb[1] << " kB";
  EXPECT_EQ(std::filesystem::file_size(dir / "a.wav") % 2, 0u);
}

}  // namespace
}  // namespace vorn::testing

namespace vorn::testing {
namespace {

TEST(VornctlRecording, OutDashWritesTheCsvToStandardOutputForAPipe) {
  DevsimProcess sim({k4848A}, {"--rate", "1000"});
  ASSERT_TRUE(sim.running());
  // The whole run read by a reader of the pipe: only the CSV reaches it.
  const ProgramResult r = RunVornctl({"acquire", "0", "--samples", "20000", "--channels", "0,1", "--out", "-"});
  ASSERT_EQ(r.exitCode, 0) << Describe(r);
  const Csv csv = ReadCsvText(r.out);
  ASSERT_EQ(csv.problem, "");
  EXPECT_EQ(csv.header, (std::vector<std::string>{"time_s", "ch0", "ch1", "lost"}));
  EXPECT_EQ(csv.times.size(), 20000u);
  EXPECT_EQ(FirstMismatch(csv, 2), -1);
  EXPECT_TRUE(Contains(r.err, "wrote standard output")) << r.err;
  EXPECT_TRUE(Contains(r.err, "acquired 40000 samples of 2 channels")) << r.err;

  // A reader that stops early: vornctl ends with a message, the device stopped.
  TempDir dir;
  const ProgramResult head =
      RunProgram({"/bin/sh", "-c",
                  std::string("'") + VORNCTL_PATH + "' acquire 0 --seconds 30 --volts --out - 2>'" + dir / "err" +
                      "' | head -n 101; cat '" + dir / "err" + "' >&2"});
  ASSERT_EQ(head.exitCode, 0) << Describe(head);
  const Csv first = ReadCsvText(head.out);
  EXPECT_EQ(first.problem, "");
  EXPECT_EQ(first.times.size(), 100u);
  EXPECT_TRUE(Contains(head.err, "writing to standard output failed")) << head.err;
  EXPECT_FALSE(DeviceReport(sim)["input_running"].b()) << "stopped when the reader went";
  // --volts: the value of the first sample in volts.
  ASSERT_FALSE(first.times.empty());
  EXPECT_TRUE(Contains(head.out, "\n0.000000000,")) << head.out.substr(0, 200);
}

// Two devices, each with a waveform of its own, into one file: each device's
// columns side by side, each counted from its own first packet, in every
// format; the HDF5 file says which device each column is from.
const std::string k4848B = "family=4848,address=00A0B0C0D0E2,name=recorder rig,offset=1000";

std::int16_t OffsetRunSample(std::uint64_t index, std::uint16_t offset) {
  return static_cast<std::int16_t>(devsim::WaveformSample(1 + index / 252, index % 252, offset));
}

// The plot of several devices draws each of them, the first channels of
// each in turn, and its legend names each trace's device.
TEST(VornctlRecording, ThePlotOfSeveralDevicesDrawsEachDeviceAndSaysWhichIsWhich) {
  DevsimProcess sim({k4848A, k4848B}, {"--rate", "1000"});
  ASSERT_TRUE(sim.running());
  TempDir dir;
  const ProgramResult r = RunVornctl(
      {"acquire", "0", "1", "--samples", "5000", "--channels", "0-3", "--out", dir / "a.csv", "--plot", dir / "a.svg"});
  ASSERT_EQ(r.exitCode, 0) << Describe(r);
  const std::string svg = ReadFile(dir / "a.svg");
  std::size_t traces = 0;
  for (std::size_t at = svg.find("<polyline"); at != std::string::npos; at = svg.find("<polyline", at + 1)) ++traces;
  EXPECT_EQ(traces, 4u);
  std::size_t last = 0;
  for (const char* label :
       {">device 0 channel 0<", ">device 1 channel 0<", ">device 0 channel 1<", ">device 1 channel 1<"}) {
    const std::size_t at = svg.find(label);
    EXPECT_NE(at, std::string::npos) << label;
    EXPECT_GT(at, last) << label << " in the legend's order";
    last = at == std::string::npos ? last : at;
  }
  EXPECT_TRUE(Contains(svg, "4 of 8 channels")) << "the title says not all are drawn";
}

TEST(VornctlRecording, SeveralDevicesRecordIntoOneFileEachInColumnsOfItsOwn) {
  DevsimProcess sim({k4848A, k4848B}, {"--rate", "1000"});
  ASSERT_TRUE(sim.running());
  TempDir dir;
  const ProgramResult r =
      RunVornctl({"acquire", "0", "1", "--samples", "20000", "--channels", "0,1", "--out", dir / "a.csv"});
  ASSERT_EQ(r.exitCode, 0) << Describe(r);
  EXPECT_TRUE(Contains(r.out, "device 1: configured: input mask 0x3")) << r.out;
  EXPECT_TRUE(Contains(r.out, "acquired 80000 samples of 4 channels")) << r.out;
  const Csv csv = ReadCsv(dir / "a.csv");
  ASSERT_EQ(csv.problem, "");
  ASSERT_EQ(csv.header, (std::vector<std::string>{"time_s", "dev0_ch0", "dev0_ch1", "dev1_ch0", "dev1_ch1",
                                                  "dev1_time_s", "lost"}));
  ASSERT_EQ(csv.times.size(), 20000u);
  for (std::size_t frame = 0; frame < csv.times.size(); ++frame) {
    for (std::size_t c = 0; c < 2; ++c) {
      ASSERT_EQ(csv.columns[c][frame], RunSample(frame * 2 + c)) << "device 0, frame " << frame;
      ASSERT_EQ(csv.columns[2 + c][frame], OffsetRunSample(frame * 2 + c, 1000)) << "device 1, frame " << frame;
    }
    ASSERT_EQ(csv.lost[frame], 0) << frame;
  }
  for (int i = 0; i < 2; ++i) {
    const auto report = JsonValue::Parse(sim.Control("report"));
    ASSERT_TRUE(report.has_value());
    EXPECT_EQ((*report)["devices"][i]["configuration"]["channel_mask"].u(), 0x3u) << "device " << i;
    EXPECT_FALSE((*report)["devices"][i]["input_running"].b()) << "device " << i << " left running";
  }

  const ProgramResult wav =
      RunVornctl({"acquire", "1", "0", "--samples", "5000", "--channels", "0,", "--out", dir / "a.wav"});
  ASSERT_EQ(wav.exitCode, 0) << Describe(wav);
  EXPECT_EQ(std::filesystem::file_size(dir / "a.wav"), 44u + 5000u * 2 * 2);

  const ProgramResult twice = RunVornctl({"acquire", "0", "0", "--seconds", "1", "--out", dir / "b.csv"});
  EXPECT_EQ(twice.exitCode, 2) << Describe(twice);
  EXPECT_TRUE(Contains(twice.err, "device 0 is given twice")) << twice.err;
}

TEST(VornctlRecording, AnHdf5FileOfSeveralDevicesSaysWhichDeviceEachColumnIsFrom) {
  SKIP_WITHOUT_H5PY();
  DevsimProcess sim({k4848A, k4848B}, {"--rate", "1000"});
  ASSERT_TRUE(sim.running());
  TempDir dir;
  const ProgramResult r =
      RunVornctl({"acquire", "1", "0", "--samples", "10000", "--channels", "0,2", "--out", dir / "a.h5"});
  ASSERT_EQ(r.exitCode, 0) << Describe(r);
  const JsonValue h5 = CheckHdf5(dir / "a.h5", "[]", "[1000, 0]");
  EXPECT_EQ(h5["frames"].u(), 10000u);
  EXPECT_EQ(h5["width"].u(), 4u);
  EXPECT_EQ(h5["first_mismatch"].i(), -1);
  EXPECT_EQ(h5["device_numbers"].numbers(), (std::vector<std::uint64_t>{1, 0}));
  EXPECT_EQ(h5["channel_devices"].numbers(), (std::vector<std::uint64_t>{1, 1, 0, 0}));
  EXPECT_EQ(h5["channels"].numbers(), (std::vector<std::uint64_t>{0, 2, 0, 2}));
  EXPECT_EQ(h5["device_text"].s(), "recorder rig; recorder bench");
  EXPECT_EQ(h5["address"].s(), "00:A0:B0:C0:D0:E2; 00:A0:B0:C0:D0:E1");
}

// An existing output is replaced only by a run that recorded: a run that
// fails before it records (an empty slot, no radio) leaves the file as it
// was, byte for byte, and makes no file where there was none; a run that
// records replaces it and leaves nothing beside it.
TEST(VornctlRecording, AFailedRunLeavesAnExistingFileAsItWasAndMakesNoNewOne) {
  DevsimProcess sim({k4848A}, {"--rate", "1000"});
  ASSERT_TRUE(sim.running());
  TempDir dir;
  const std::string kept = "the earlier recording, which must survive\n" + std::string(1000, 'x');
  struct Case {
    const char* name;
    std::vector<std::string> args;
    EnvironmentChanges env;
    const char* why;
  };
  const Case cases[] = {
      {"empty slot", {"acquire", "7", "--seconds", "1"}, {}, "slot 7 holds no device"},
      {"no radio", {"acquire", "0", "--seconds", "1"}, {{"VORN_BTH_SIM", dir / "no-such-radio"}}, "does not exist"},
  };
  for (const Case& c : cases) {
    for (const char* suffix : {".csv", ".wav", ".h5"}) {
      SCOPED_TRACE(std::string(c.name) + " " + suffix);
      const std::string existing = dir / (std::string("keep") + suffix);
      const std::string fresh = dir / (std::string("new") + suffix);
      WriteFile(existing, kept);
      for (const std::string& path : {existing, fresh}) {
        std::vector<std::string> args = c.args;
        args.insert(args.end(), {"--out", path});
        const ProgramResult r = RunVornctl(args, c.env);
        EXPECT_EQ(r.exitCode, 1) << Describe(r);
        EXPECT_TRUE(Contains(r.err, c.why)) << Describe(r);
      }
      const std::string now = ReadFile(existing);
      EXPECT_TRUE(now == kept) << "now " << now.size() << " bytes: " << now.substr(0, 60);
      EXPECT_FALSE(std::filesystem::exists(fresh));
      EXPECT_FALSE(std::filesystem::exists(existing + ".partial"));
    }
  }
  // A run that records replaces the file, in the format its name gives, and
  // says beforehand where it writes.
  const struct {
    const char* suffix;
    std::string magic;
  } formats[] = {{".csv", "time_s,"}, {".wav", "RIFF"}, {".h5", "\x89HDF\r\n\x1a\n"}};
  for (const auto& format : formats) {
    SCOPED_TRACE(format.suffix);
    const std::string existing = dir / (std::string("keep") + format.suffix);
    const ProgramResult r = RunVornctl({"acquire", "0", "--samples", "3000", "--channels", "0x1", "--out", existing});
    ASSERT_EQ(r.exitCode, 0) << Describe(r);
    EXPECT_TRUE(Contains(r.out, "writing " + existing + ".partial")) << r.out;
    EXPECT_EQ(ReadFile(existing).substr(0, format.magic.size()), format.magic);
    EXPECT_FALSE(std::filesystem::exists(existing + ".partial"));
  }
  const Csv csv = ReadCsv(dir / "keep.csv");
  EXPECT_EQ(csv.problem, "");
  EXPECT_EQ(csv.times.size(), 3000u);
}

// Killed while it replaces a file: the old file stays whole and the
// recording so far is the valid FILE.partial the run named.
TEST(VornctlRecording, AKilledRunOverAnExistingFileKeepsItAndLeavesAValidPartialFile) {
  DevsimProcess sim({k4848A}, {"--rate", "1000"});
  ASSERT_TRUE(sim.running());
  TempDir dir;
  const std::string path = dir / "keep.csv";
  WriteFile(path, "earlier\n");
  const CutShort cut = RecordAndSignal(path, SIGKILL);
  EXPECT_EQ(cut.result.signal, SIGKILL) << Describe(cut.result);
  EXPECT_EQ(ReadFile(path), "earlier\n");
  const Csv rows = ReadCsv(path + ".partial");
  EXPECT_EQ(rows.problem, "");
  EXPECT_GT(rows.times.size(), 100000u);
  EXPECT_EQ(FirstMismatch(rows, 1), -1);
}

}  // namespace
}  // namespace vorn::testing
