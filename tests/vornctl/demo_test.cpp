// vornctl demo: with no VORN_BTH_SIM it runs its own simulator in a private
// radio, and on every way out (done, a failed call, Ctrl-C) leaves nothing
// behind but its outputs: no process, no named object, no radio directory.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "json_value.h"
#include "sim_radio.h"
#include "vornctl_support.h"
#include "xml_check.h"

namespace vorn::testing {
namespace {

std::string Describe(const ProgramResult& r) {
  return "exit " + std::to_string(r.exitCode) + "\n--- stdout\n" + r.out + "--- stderr\n" + r.err;
}

// The demo's surroundings: a temporary directory of its own (where it
// makes its radio) and no radio setting, so it starts its simulator.
class Demo : public ::testing::Test {
 protected:
  EnvironmentChanges Environment(EnvironmentChanges more = {}) const {
    more.emplace("VORN_BTH_SIM", std::nullopt);
    more.emplace("VORN_DEVSIM", std::nullopt);
    more.emplace("TMPDIR", tmp_.path());
    return more;
  }

  // Nothing of the run is left: the radio directory, the simulator, the
  // named objects of this test's namespace.
  void ExpectNothingLeft() const {
    EXPECT_EQ(tmp_.Entries(), std::vector<std::string>{}) << "the private radio is removed";
    EXPECT_EQ(ProcessesMentioning(tmp_.path()), std::vector<std::string>{}) << "the simulator is stopped";
    EXPECT_EQ(NamedObjectsOf(std::getenv("VORN_NAMESPACE")), std::vector<std::string>{});
  }

  TempDir tmp_;
  TempDir out_;
};

// --out is the demo's directory: an existing file is refused and left as it
// was, and so is a name that reads as a file's, before anything starts.
TEST_F(Demo, OutNamesADirectoryNeverAFile) {
  const std::string file = out_ / "taken";
  WriteFile(file, "mine\n");
  struct Case {
    std::string out;
    const char* message;
  };
  const Case cases[] = {
      {file, "is a file: it is left alone"},
      {out_ / "run.csv", "demo --out names a directory, not a file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.out);
    const ProgramResult r = RunVornctl({"demo", "--seconds", "1", "--out", c.out}, Environment());
    EXPECT_EQ(r.exitCode, 2) << Describe(r);
    EXPECT_TRUE(Contains(r.err, c.message)) << Describe(r);
  }
  EXPECT_EQ(ReadFile(file), "mine\n");
  EXPECT_EQ(out_.Entries(), std::vector<std::string>{"taken"});
  ExpectNothingLeft();
}

TEST_F(Demo, AcquiresTheSimulatorsWaveformIntoACsvAndAPlot) {
  const ProgramResult r = RunVornctl({"demo", "--seconds", "1", "--out", out_ / "run"}, Environment());
  ASSERT_EQ(r.exitCode, 0) << Describe(r);
  for (const char* step :
       {"vorn-devsim (pid", "in the private radio ", "switching the 4848 family on\n", "discovering devices\n",
        "opening device 0\n", "device text      vorn-devsim demo 4848\n", "input channels   16,",
        "revision         3\n", "driver           Driver BTH for ADC 4848 version 4.0.11\n", "started\n", "stopped\n",
        "closed device 0\n", "stopped vorn-devsim and removed its radio\n"}) {
    EXPECT_TRUE(Contains(r.out, step)) << step << "\n" << r.out;
  }
  EXPECT_TRUE(Contains(r.out, "CSV:  " + out_ / "run/demo.csv\n")) << r.out;
  EXPECT_TRUE(Contains(r.out, "plot: " + out_ / "run/demo.svg\n")) << r.out;
  EXPECT_TRUE(Contains(r.out, "  lost 0  ring fill ")) << "the progress line\n" << r.out;

  const Csv csv = ReadCsv(out_ / "run/demo.csv");
  ASSERT_EQ(csv.problem, "");
  ASSERT_EQ(csv.header, (std::vector<std::string>{"time_s", "ch0", "lost"}));
  // The simulator's default 400 packets a second: a second holds hundreds.
  ASSERT_GE(csv.times.size(), 100u * 252);
  EXPECT_EQ(FirstMismatch(csv, 1), -1) << "every sample is the waveform's, from the run's first packet on";

  const XmlReport svg = CheckXml(ReadFile(out_ / "run/demo.svg"));
  EXPECT_EQ(svg.problem, "");
  EXPECT_EQ(svg.elements.count("polyline") ? svg.elements.at("polyline") : 0, 1);
  EXPECT_TRUE(Contains(svg.text, "time (s)"));
  EXPECT_TRUE(Contains(svg.text, "channel 0"));
  ExpectNothingLeft();
  EXPECT_EQ(out_.Entries(), std::vector<std::string>{"run"});
}

TEST_F(Demo, UsesTheRadioVornBthSimNamesWhenItIsSet) {
  DevsimProcess sim({"family=osc,address=000000000001,name=scope"});
  ASSERT_TRUE(sim.running());
  const ProgramResult r = RunVornctl({"demo", "--family", "osc", "--seconds", "1", "--out", out_.path()},
                                     {{"VORN_BTH_SIM", RadioDirectory()}, {"TMPDIR", tmp_.path()}});
  ASSERT_EQ(r.exitCode, 0) << Describe(r);
  EXPECT_TRUE(Contains(r.out, "using the simulated radio " + RadioDirectory() + " (VORN_BTH_SIM)\n")) << r.out;
  EXPECT_TRUE(Contains(r.out, "device text      scope\n")) << r.out;
  EXPECT_FALSE(Contains(r.out, "started vorn-devsim"));
  const auto report = devsim_test::JsonValue::Parse(sim.Control("report"));
  ASSERT_TRUE(report);
  EXPECT_EQ((*report)["devices"][0]["stream"]["runs"].u(), 1u) << "the acquisition ran on this simulator";
  EXPECT_EQ(FirstMismatch(ReadCsv(out_ / "demo.csv"), 1), -1);
  EXPECT_EQ(tmp_.Entries(), std::vector<std::string>{});
}

TEST_F(Demo, AFailedCallStopsTheSimulatorAndLeavesNothing) {
  // A simulator whose device refuses every connection.
  const std::string wrapper = out_ / "refusing-devsim";
  WriteFile(wrapper, std::string("#!/bin/sh\nexec '") + VORN_DEVSIM_PATH + "' \"$@\" --fault refuse\n", true);
  const ProgramResult r =
      RunVornctl({"demo", "--seconds", "1", "--out", out_ / "run"}, Environment({{"VORN_DEVSIM", wrapper}}));
  EXPECT_EQ(r.exitCode, 1) << Describe(r);
  EXPECT_TRUE(Contains(r.err, "Open of 4848 device 0 answered ResultConnectFailed (0x401)")) << Describe(r);
  EXPECT_FALSE(Contains(r.out, "CSV:"));
  ExpectNothingLeft();
}

TEST_F(Demo, NoSimulatorToStartIsAMessage) {
  const ProgramResult r =
      RunVornctl({"demo", "--out", out_ / "run"}, Environment({{"VORN_DEVSIM", out_ / "no-such-program"}}));
  EXPECT_EQ(r.exitCode, 1) << Describe(r);
  EXPECT_TRUE(Contains(r.err, "VORN_DEVSIM names " + out_ / "no-such-program")) << Describe(r);
  ExpectNothingLeft();
}

TEST_F(Demo, CtrlCEndsTheRunEarlyKeepsWhatCameAndLeavesNothing) {
  RunningProgram demo({VORNCTL_PATH, "demo", "--seconds", "120", "--out", out_ / "run"}, Environment());
  ASSERT_TRUE(demo.started());
  // The first progress line: acquisition is running.
  ASSERT_TRUE(demo.AwaitLine("packets/s", 30000)) << Describe(demo.Wait(1000));
  demo.Signal(SIGINT);
  const ProgramResult r = demo.Wait();
  EXPECT_EQ(r.exitCode, 130) << Describe(r);
  EXPECT_TRUE(Contains(r.out, "(interrupted)")) << r.out;
  EXPECT_TRUE(Contains(r.out, "stopped vorn-devsim and removed its radio\n")) << r.out;
  const Csv csv = ReadCsv(out_ / "run/demo.csv");
  EXPECT_EQ(csv.problem, "");
  EXPECT_FALSE(csv.times.empty());
  EXPECT_EQ(FirstMismatch(csv, 1), -1);
  ExpectNothingLeft();
}

TEST_F(Demo, ASecondCtrlCEndsAtOnceAndStillStopsTheSimulator) {
  // A device that never completes the handshake holds the demo in Open
  // (for the link time-out), so both signals come while it waits there.
  const std::string wrapper = out_ / "stalling-devsim";
  WriteFile(wrapper, std::string("#!/bin/sh\nexec '") + VORN_DEVSIM_PATH + "' \"$@\" --fault stall-handshake\n", true);
  RunningProgram demo({VORNCTL_PATH, "demo", "--seconds", "1", "--out", out_ / "run"},
                      Environment({{"VORN_DEVSIM", wrapper}}));
  ASSERT_TRUE(demo.started());
  ASSERT_TRUE(demo.AwaitLine("opening device 0", 30000)) << Describe(demo.Wait(1000));
  demo.Signal(SIGINT);
  ASSERT_TRUE(demo.AwaitErrorLine("vornctl: stopping", 30000)) << Describe(demo.Wait(1000));
  demo.Signal(SIGINT);
  const ProgramResult r = demo.Wait();
  EXPECT_EQ(r.exitCode, 130) << Describe(r);
  EXPECT_FALSE(Contains(r.out, "stopped vorn-devsim")) << "it ended at once\n" << r.out;
  // The named objects of a process that ended at once are swept by the
  // library's next start; the simulator and its radio are gone now.
  EXPECT_EQ(tmp_.Entries(), std::vector<std::string>{}) << "the private radio is removed";
  EXPECT_EQ(ProcessesMentioning(tmp_.path()), std::vector<std::string>{}) << "the simulator is stopped";
}

}  // namespace
}  // namespace vorn::testing
