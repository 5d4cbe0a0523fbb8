// vornctl's lost marks, gaps, times and recovery come from the library's
// acquisition journal, checked against real vorn-devsim processes and what
// the simulator says it sent: a signal of exact zeros is data, exactly the
// lost packets' frames are marked, a jump beyond the fill limit is a gap of
// its length, every packet's time is its send time on the stream clock, and
// a recording goes on across drops and resets with each gap named.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "json_value.h"
#include "sim_radio.h"
#include "vornctl_support.h"

namespace vorn::testing {
namespace {

using devsim_test::JsonValue;

const std::string k4848A = "family=4848,address=00A0B0C0D0E1,name=journal bench";
const std::string k4848B = "family=4848,address=00A0B0C0D0E2,name=journal rig";

std::string Describe(const ProgramResult& r) {
  return "exit " + std::to_string(r.exitCode) + " signal " + std::to_string(r.signal) + "\n--- stdout\n" +
         r.out.substr(0, 6000) + "--- stderr\n" + r.err.substr(0, 4000);
}

bool HaveH5py() {
  if (std::string(VORN_PYTHON3).empty()) return false;
  return RunProgram({VORN_PYTHON3, "-c", "import h5py, numpy"}).exitCode == 0;
}

// What check_times.py finds in an HDF5 recording, given the simulator's report.
JsonValue CheckTimes(const std::string& path, const DevsimProcess& sim, const TempDir& dir) {
  const std::string report = dir / "report.json";
  std::ofstream(report) << sim.Control("report");
  const ProgramResult r =
      RunProgram({VORN_PYTHON3, std::string(VORN_SOURCE_DIR) + "/tests/vornctl/check_times.py", path, report});
  EXPECT_EQ(r.exitCode, 0) << Describe(r);
  const auto parsed = JsonValue::Parse(r.out);
  EXPECT_TRUE(parsed.has_value()) << r.out;
  return parsed ? *parsed : JsonValue{};
}

// The device counter of frame `frame` of a run of `width` channels.
std::uint64_t CounterOf(std::size_t frame, std::size_t width) { return 1 + frame * width / 252; }

TEST(VornctlJournal, AConstantZeroSignalIsDataAndOnlyTheLostPacketsAreMarked) {
  DevsimProcess sim({k4848A + ",waveform=constant:0"}, {"--rate", "1000", "--fault", "lose=40-41,100"});
  ASSERT_TRUE(sim.running());
  TempDir dir;
  const ProgramResult r = RunVornctl({"acquire", "0", "--seconds", "10", "--channels", "0x3", "--out", dir / "a.csv"});
  ASSERT_EQ(r.exitCode, 0) << Describe(r);
  EXPECT_TRUE(Contains(r.out, " (3 lost)")) << r.out;
  const Csv csv = ReadCsv(dir / "a.csv");
  ASSERT_EQ(csv.problem, "");
  ASSERT_GT(csv.lost.size(), 9u * 126000);
  std::size_t marked = 0;
  for (std::size_t frame = 0; frame < csv.lost.size(); ++frame) {
    const std::uint64_t counter = CounterOf(frame, 2);
    const bool lost = counter == 40 || counter == 41 || counter == 100;
    ASSERT_EQ(csv.lost[frame], lost ? 1 : 0) << "frame " << frame;
    ASSERT_EQ(csv.columns[0][frame], 0) << frame;
    marked += lost ? 1 : 0;
  }
  EXPECT_EQ(marked, 3u * 126);
  EXPECT_TRUE(csv.comments.empty());
}

TEST(VornctlJournal, AJumpBeyondTheFillLimitIsAGapOfItsLengthInCsvAndHdf5) {
  // 251 packets never sent: the library skips the jump (and the packet that
  // shows it) instead of filling it.
  DevsimProcess sim({k4848A}, {"--rate", "1000", "--fault", "lose=50-300"});
  ASSERT_TRUE(sim.running());
  TempDir dir;
  const ProgramResult r =
      RunVornctl({"acquire", "0", "--samples", "40000", "--channels", "0x3", "--out", dir / "a.csv"});
  ASSERT_EQ(r.exitCode, 0) << Describe(r);
  const Csv csv = ReadCsv(dir / "a.csv");
  ASSERT_EQ(csv.problem, "");
  ASSERT_EQ(csv.comments.size(), 1u);
  // Packets 1 to 49, then 302 on: the gap lies before frame 49 * 126.
  EXPECT_EQ(csv.comments[0].first, 49u * 126);
  EXPECT_TRUE(Contains(csv.comments[0].second, "63504 samples (252 packets) not recorded")) << csv.comments[0].second;
  EXPECT_TRUE(Contains(csv.comments[0].second, "beyond the library's 200-packet fill limit")) << csv.comments[0].second;
  for (std::size_t frame = 0; frame < csv.lost.size(); ++frame) ASSERT_EQ(csv.lost[frame], 0) << frame;
  const std::size_t after = 49 * 126;
  EXPECT_EQ(csv.columns[0][after], static_cast<std::int16_t>(devsim::WaveformSample(302, 0)));
  EXPECT_EQ(csv.columns[1][after], static_cast<std::int16_t>(devsim::WaveformSample(302, 1)));
  // The time goes on across the gap by the device's clock: 252 packets of 1 ms.
  EXPECT_NEAR(csv.times[after] - csv.times[after - 1], 0.252, 0.01);

  if (!HaveH5py()) GTEST_SKIP() << "the HDF5 half needs python3 with h5py and numpy";
  const ProgramResult h =
      RunVornctl({"acquire", "0", "--samples", "40000", "--channels", "0x3", "--out", dir / "a.h5"});
  ASSERT_EQ(h.exitCode, 0) << Describe(h);
  const JsonValue file = CheckTimes(dir / "a.h5", sim, dir);
  ASSERT_EQ(file["gaps"].size(), 1u);
  EXPECT_EQ(file["gaps"][0]["frame"].u(), 49u * 126);
  EXPECT_EQ(file["gaps"][0]["lost_packets"].u(), 252u);
  EXPECT_EQ(file["gaps"][0]["lost_samples"].u(), 63504u);
  EXPECT_NEAR(file["gaps"][0]["ms"].i(), 252, 30);
  EXPECT_EQ(file["lost_frames"].u(), 0u);
}

TEST(VornctlJournal, EveryPacketsTimeIsItsSendTimeOnTheStreamClock) {
  if (!HaveH5py()) GTEST_SKIP() << "python3 with h5py and numpy is missing";
  DevsimProcess sim({k4848A}, {"--rate", "1000", "--send-log", "20000"});
  ASSERT_TRUE(sim.running());
  TempDir dir;
  const ProgramResult r = RunVornctl({"acquire", "0", "--seconds", "4", "--channels", "0x3", "--out", dir / "a.h5"});
  ASSERT_EQ(r.exitCode, 0) << Describe(r);
  const JsonValue file = CheckTimes(dir / "a.h5", sim, dir);
  ASSERT_EQ(file["devices"].size(), 1u);
  std::printf("packet time minus send time: p99 %lld us, largest %lld us\n",
              static_cast<long long>(file["devices"][0]["p99_us"].i()),
              static_cast<long long>(file["devices"][0]["max_us"].i()));
  EXPECT_GT(file["devices"][0]["matched"].u(), 3800u);
  EXPECT_LT(file["devices"][0]["p99_us"].i(), 2000) << "max " << file["devices"][0]["max_us"].i() << " us";
  EXPECT_EQ(file["clocks"].u(), 1u);
  EXPECT_GT(file["journal_stored"].u(), 3800u);
}

TEST(VornctlJournal, TwoDevicesStartedASecondApartEachHaveTheirOwnClockOnOneTimeAxis) {
  if (!HaveH5py()) GTEST_SKIP() << "python3 with h5py and numpy is missing";
  // Device B's first 1000 packets are never sent: its stream begins a
  // second after A's (the library checks no gap in a stream's first packets).
  DevsimProcess sim({k4848A, k4848B}, {"--rate", "1000", "--send-log", "20000", "--fault", "lose=1-1000@00A0B0C0D0E2"});
  ASSERT_TRUE(sim.running());
  TempDir dir;
  const ProgramResult r = RunVornctl({"acquire", "0", "1", "--seconds", "4", "--channels", "0", "--out", dir / "a.h5"});
  ASSERT_EQ(r.exitCode, 0) << Describe(r);
  const JsonValue file = CheckTimes(dir / "a.h5", sim, dir);
  ASSERT_EQ(file["devices"].size(), 2u);
  for (std::size_t d = 0; d < 2; ++d) {
    SCOPED_TRACE(d);
    std::printf("device %zu: packet time minus send time: p99 %lld us, largest %lld us\n", d,
                static_cast<long long>(file["devices"][d]["p99_us"].i()),
                static_cast<long long>(file["devices"][d]["max_us"].i()));
    EXPECT_GT(file["devices"][d]["matched"].u(), 2000u);
    EXPECT_LT(file["devices"][d]["p99_us"].i(), 2000) << "max " << file["devices"][d]["max_us"].i() << " us";
  }
  EXPECT_EQ(file["devices"][0]["first_time_ms"].i(), 0);
  EXPECT_NEAR(file["devices"][1]["first_time_ms"].i(), 1000, 200);
}

// A recording across drops and resets of the link, for each family: after
// each the device is started again as soon as it is back, the gap is in the
// file with its cause, every stream in it is whole from its first packet,
// and the run records to its end.
struct Recovery {
  std::string family;
  int seconds;                      // the run's length
  std::vector<std::string> faults;  // in turn, each once the run records again
  int pauseMs;                      // recording between two faults
};

void RecordAcrossFaults(const Recovery& plan) {
  DevsimProcess sim({"family=" + plan.family + ",address=00A0B0C0D0E1,name=drops"},
                    {"--rate", "500", "--send-log", "200000"});
  ASSERT_TRUE(sim.running());
  TempDir dir;
  RunningProgram run({VORNCTL_PATH, "--family", plan.family, "acquire", "0", "--seconds", std::to_string(plan.seconds),
                      "--channels", "0", "--out", dir / "a.csv"});
  ASSERT_TRUE(run.AwaitLine("started", 20000));
  for (const std::string& fault : plan.faults) {
    std::this_thread::sleep_for(std::chrono::milliseconds(plan.pauseMs));
    EXPECT_EQ(sim.Control("fault " + fault), "ok");
    ASSERT_TRUE(run.AwaitLine("recording again", 20000)) << "after " << fault;
  }
  const ProgramResult r = run.Wait((plan.seconds + 60) * 1000);
  ASSERT_EQ(r.exitCode, 0) << Describe(r);
  const Csv csv = ReadCsv(dir / "a.csv");
  ASSERT_EQ(csv.problem, "");
  ASSERT_EQ(csv.comments.size(), plan.faults.size()) << Describe(r);
  std::vector<std::size_t> starts = {0};
  for (const auto& [row, text] : csv.comments) {
    EXPECT_TRUE(Contains(text, "the link dropped")) << text;
    EXPECT_TRUE(Contains(text, "s without samples")) << text;
    starts.push_back(row);
  }
  starts.push_back(csv.times.size());
  // Each stream whole: counter 1 on, no packet missing, none marked lost.
  for (std::size_t s = 0; s + 1 < starts.size(); ++s) {
    ASSERT_GT(starts[s + 1], starts[s] + 252u) << "stream " << s;
    for (std::size_t row = starts[s]; row < starts[s + 1]; ++row) {
      ASSERT_EQ(csv.columns[0][row], RunSample(row - starts[s])) << "stream " << s << " row " << row;
      ASSERT_EQ(csv.lost[row], 0) << row;
    }
  }
  // Recording still at the end: the last stream runs for seconds.
  EXPECT_GT(csv.times.back() - csv.times[starts[starts.size() - 2]], 2.0);
  const auto report = JsonValue::Parse(sim.Control("report"));
  ASSERT_TRUE(report.has_value());
  // Every packet the device sent before a drop is in the file: the streams
  // of its send log (each counting from 1) against the file's.
  std::vector<std::uint64_t> sentPerStream;
  const JsonValue& sent = (*report)["devices"][0]["send_log"]["packets"];
  for (std::size_t i = 0; i < sent.size(); ++i) {
    const std::uint64_t counter = sent[i][0].u();
    if (counter == 1 || sentPerStream.empty()) sentPerStream.push_back(0);
    sentPerStream.back() = std::max(sentPerStream.back(), counter);
  }
  ASSERT_EQ(sentPerStream.size(), starts.size() - 1);
  for (std::size_t s = 0; s + 2 < starts.size(); ++s) {
    SCOPED_TRACE("stream " + std::to_string(s) + " ended by " + plan.faults[s]);
    const std::uint64_t recorded = (starts[s + 1] - starts[s]) / 252;
    if (plan.faults[s] == "drop") {
      EXPECT_EQ(recorded, sentPerStream[s]);
    } else {
      // A reset discards what was still on the way (the host's read fails
      // with it): a few packets at most, the gap's first.
      EXPECT_LE(recorded, sentPerStream[s]);
      EXPECT_GE(recorded + 16, sentPerStream[s]);
    }
  }
  EXPECT_FALSE((*report)["devices"][0]["input_running"].b()) << "left running";
}

class VornctlRecovery : public ::testing::TestWithParam<const char*> {};

TEST_P(VornctlRecovery, ARecordingSurvivesDropsAndAResetWithEachGapNamed) {
  RecordAcrossFaults({GetParam(), 26, {"drop", "reset", "drop"}, 2500});
}

// Five minutes, five drops and a reset: run by the CTest entry
// vornctl_long_recording (label "long", built with VORN_LONG_TESTS=ON).
TEST_P(VornctlRecovery, DISABLED_AFiveMinuteRecordingSurvivesFiveDropsAndAReset) {
  RecordAcrossFaults({GetParam(), 300, {"drop", "drop", "reset", "drop", "drop", "drop"}, 35000});
}

// A device that does not come back ends the run once the heal limit has
// passed, keeping what was recorded, with exit 1 and the limit named.
TEST(VornctlRecoveryLimit, ALinkThatStaysDownEndsTheRunAfterTheHealLimit) {
  DevsimProcess sim({k4848A}, {"--rate", "500"});
  ASSERT_TRUE(sim.running());
  TempDir dir;
  RunningProgram run({VORNCTL_PATH, "acquire", "0", "--seconds", "40", "--channels", "0", "--heal-limit", "3", "--out",
                      dir / "a.csv"});
  ASSERT_TRUE(run.AwaitLine("started", 20000));
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_EQ(sim.Control("fault offline"), "ok");
  const ProgramResult r = run.Wait(30000);
  EXPECT_EQ(r.exitCode, 1) << Describe(r);
  EXPECT_TRUE(Contains(r.out, "more than 3 s: --heal-limit")) << Describe(r);
  EXPECT_TRUE(Contains(r.err, "did not come back within 3 s")) << Describe(r);
  const Csv csv = ReadCsv(dir / "a.csv");
  ASSERT_EQ(csv.problem, "");
  EXPECT_GT(csv.times.size(), 252u * 500) << "the second before the drop is kept";
}

INSTANTIATE_TEST_SUITE_P(Families, VornctlRecovery, ::testing::Values("4848", "osc"));

}  // namespace
}  // namespace vorn::testing
