// vornctl's subcommands against real vorn-devsim processes in this test's own
// radio and namespace: what each prints, what reached the simulated device,
// the files it writes, its exit codes, and its answers to wrong input.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <vorn/vorn.h>

#include "family_exports.h"
#include "json_value.h"
#include "sim_radio.h"
#include "vornctl_support.h"
#include "xml_check.h"

namespace vorn::testing {
namespace {

using devsim_test::JsonValue;

// The plain device most tests use. Further settings can be appended after a comma, as the follower
// test does with its waveform.
const std::string k4848A = "family=4848,address=000000000001";

// Asks the running simulator anew at each call, so two calls can see different moments of a run. A
// test that compares several fields of one moment keeps the returned value and reads them all from
// it. An answer that is not JSON gives a default-constructed value.
JsonValue DeviceReport(const DevsimProcess& sim, std::size_t device = 0) {
  const auto report = JsonValue::Parse(sim.Control("report"));
  return report ? (*report)["devices"][device] : JsonValue{};
}

// Rebuilds one row of the status table character for character: the family padded to six, the slot
// right-aligned in four, then the state. Slot 0 of 4848 is "4848", seven spaces, "0", two spaces
// and the state. The newline is part of the text, so a longer state name beginning with the same
// letters does not match.
std::string StatusLine(const char* family, int slot, const char* state) {
  char line[64];
  std::snprintf(line, sizeof line, "%-6s  %4d  %s\n", family, slot, state);
  return line;
}

// Streamed into assertions about a child process, so that a failure shows its exit code and both
// of its output streams, not just the value that differed.
std::string Describe(const ProgramResult& r) {
  return "exit " + std::to_string(r.exitCode) + (r.overstayed ? " (overstayed)" : "") + "\n--- stdout\n" + r.out +
         "--- stderr\n" + r.err;
}

// Runs each wrong command line with no simulator started. Exit code 2 marks a mistake in the
// command line itself; a call that fails on a device or radio exits with 1, as VornctlResults
// checks. The message column holds a fragment, so the wording around it may change without
// breaking the row.
TEST(VornctlUsage, WrongInputIsAMessageAndExitTwoWithoutTouchingADevice) {
  struct Case {
    std::vector<std::string> args;
    const char* message;
  };
  // A row with several faults would pin down which one is reported first, so apart from the fault
  // under test each row is kept as complete as its subcommand needs. The acquire rows for
  // --channels, for instance, all carry --seconds and --out.
  const Case cases[] = {
      {{}, "no subcommand"},
      {{"frobnicate"}, "unknown subcommand 'frobnicate'"},
      {{"info", "0", "--bogus", "1"}, "unknown option --bogus for info"},
      {{"status", "--seconds", "1"}, "unknown option --seconds for status"},
      {{"info", "0", "--family", "xyz"}, "--family must be 4848 or osc, not 'xyz'"},
      {{"discover", "--family"}, "missing value after --family"},
      {{"info", "11"}, "the device number must be 0 to 9, not 11"},
      {{"info", "-1"}, "the device number must be 0 to 9"},
      {{"info", "3x"}, "the device number must be 0 to 9"},
      {{"info"}, "info needs a device number"},
      {{"info", "0", "1"}, "unexpected argument '1' for info"},
      {{"acquire", "0", "--out", "a.csv", "--seconds"}, "missing value after --seconds"},
      {{"acquire", "0", "--out", "a.csv"}, "acquire needs --seconds or --samples"},
      {{"acquire", "0", "--seconds", "1"}, "acquire needs --out"},
      {{"acquire", "0", "--seconds", "abc", "--out", "a.csv"}, "--seconds needs a number"},
      {{"acquire", "0", "--seconds", "0", "--out", "a.csv"}, "--seconds needs a number"},
      {{"acquire", "0", "--seconds", "1", "--out", "a.txt"}, "ending in .csv, .wav or .h5"},
      {{"acquire", "0", "--seconds", "1", "--out", "a.csv", "--plot", "p.png"}, "ending in .svg"},
      {{"acquire", "0", "--seconds", "1", "--out", "a.csv", "--channels", "0x0"}, "at least one channel"},
      {{"acquire", "0", "--seconds", "1", "--out", "a.csv", "--channels", "0x1FFFFFFFF"}, "(32-bit)"},
      // A bare number is a channel, never a mask: 35 is no channel.
      {{"acquire", "0", "--seconds", "1", "--out", "a.csv", "--channels", "35"},
       "'35' in '35' is not a channel number (0 to 31); a mask is written in hex with 0x"},
      {{"monitor", "0", "--channels", "32"}, "'32' in '32' is not a channel number"},
      {{"acquire", "0", "--seconds", "1", "--samples", "5", "--out", "a.csv"}, "--seconds or --samples, not both"},
      {{"acquire", "0", "--seconds", "1", "--out", "a.csv", "--attach", "--channels", "0"},
       "--attach changes nothing on the device"},
      {{"dio", "0", "--set", "0xZZ"}, "--set needs a 32-bit mask"},
      {{"command", "0"}, "command needs --hex"},
      {{"command", "0", "--hex", "abc"}, "an even number of hex digits"},
      {{"command", "0", "--hex", "zz"}, "--hex takes hex digits"},
      {{"output", "0", "--waveform", "no-such-waveform-file"}, "cannot read no-such-waveform-file"},
      {{"demo", "--seconds", "-1"}, "--seconds needs a number"},
      {{"acquire", "0", "--seconds", "1", "--out", "a.csv", "--channels", "3-1"}, "runs backwards"},
      {{"acquire", "0", "--seconds", "1", "--out", "a.csv", "--channels", "0,40"}, "'40' in '0,40' is not a channel"},
      {{"acquire", "0", "--seconds", "1", "--out", "a.wav", "--volts"}, "--volts applies to CSV output only"},
      {{"acquire", "0", "--samples", "0", "--out", "a.csv"}, "--samples needs a count"},
      {{"acquire", "0", "--seconds", "1", "--out", "a.csv", "--ring-samples", "100"}, "--ring-samples needs 8064"},
      {{"monitor"}, "monitor needs a device number"},
      {{"--family", "osc", "frobnicate"}, "unknown subcommand 'frobnicate'"},
  };
  for (const Case& c : cases) {
    std::string line;
    for (const std::string& a : c.args) line += a + " ";
    SCOPED_TRACE(line);
    const ProgramResult r = RunVornctl(c.args);
    EXPECT_EQ(r.exitCode, 2) << Describe(r);
    EXPECT_TRUE(Contains(r.err, c.message)) << Describe(r);
    // The message belongs on standard error alone. With `--out -` standard output carries the CSV,
    // and text mixed into it would be read as data.
    EXPECT_EQ(r.out, "");
  }
  // Nothing was opened: no object of this test's namespace was made.
  EXPECT_TRUE(NamedObjectsOf(std::getenv("VORN_NAMESPACE")).empty());
}

TEST(VornctlUsage, HelpListsTheSubcommandsAndExitsZero) {
  // Only the first element spells out its type: a nested brace list has no type to deduce from, so
  // without it the loop would not compile. The other lists of arguments in these tests are written
  // the same way.
  for (const std::vector<std::string>& args : {std::vector<std::string>{"--help"}, {"help"}, {"-h"}}) {
    const ProgramResult r = RunVornctl(args);
    EXPECT_EQ(r.exitCode, 0) << Describe(r);
    for (const char* part : {"demo", "discover", "status", "info N", "acquire N", "monitor N", "output N", "dio N",
                             "command N", "SUBCOMMAND --help"}) {
      EXPECT_TRUE(Contains(r.out, part)) << part;
    }
  }
}

// Asks for each subcommand's help in three ways: --help after it, `help` before it, and -h with
// the global option in front. All three must give a page with the usage line, the examples, the
// --family option and the parts listed for that subcommand.
TEST(VornctlUsage, EverySubcommandHasAHelpOfItsOwnWithExamples) {
  struct Case {
    const char* subcommand;
    std::vector<std::string> parts;
  };
  // The table is written by hand, so a new subcommand is covered only once it has a row here.
  const Case cases[] = {
      {"demo", {"--seconds S", "--out DIR", "vornctl demo --family osc"}},
      {"discover", {"address, class of device and name", "vornctl --family osc discover"}},
      {"status", {"vornctl status --family osc"}},
      {"info", {"usage: vornctl info N", "vornctl info 0"}},
      {"acquire",
       {"--samples N", "--volts", "--channels LIST|MASK", "--ring-samples N", ".h5", "- for CSV on standard output",
        "start-up burst", "least-squares slope", "--out - | head"}},
      {"monitor", {"sparkline", "vornctl monitor 0 --channels 0-3"}},
      {"output", {"--waveform sine|square|FILE", "vornctl output 0 --waveform sine"}},
      {"dio", {"--enable MASK", "vornctl dio 0 --enable 0xFF"}},
      {"command", {"--hex BYTES", "vornctl command 0 --hex"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.subcommand);
    for (const std::vector<std::string>& args : {std::vector<std::string>{c.subcommand, "--help"},
                                                 {"help", c.subcommand},
                                                 {"--family", "osc", c.subcommand, "-h"}}) {
      const ProgramResult r = RunVornctl(args);
      EXPECT_EQ(r.exitCode, 0) << Describe(r);
      EXPECT_TRUE(Contains(r.out, std::string("usage: vornctl ") + c.subcommand)) << r.out;
      EXPECT_TRUE(Contains(r.out, "Examples:")) << r.out;
      EXPECT_TRUE(Contains(r.out, "--family 4848|osc")) << r.out;
      for (const std::string& part : c.parts) EXPECT_TRUE(Contains(r.out, part)) << part << "\n" << r.out;
      // One subcommand's help, not the overview of all.
      EXPECT_FALSE(Contains(r.out, "SUBCOMMAND --help")) << r.out;
    }
  }
}

// Checks the version lines with and without a global option in front. The library line gives the
// path of the library that vornctl loaded, so the test also shows that it is the one from this
// build and not one installed elsewhere.
TEST(VornctlUsage, VersionNamesTheToolAndTheLibraryItLoaded) {
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--version"}, {"--family", "osc", "--version"}}) {
    const ProgramResult r = RunVornctl(args);
    ASSERT_EQ(r.exitCode, 0) << Describe(r);
    EXPECT_TRUE(Contains(r.out, std::string("vornctl ") + VORN_PROJECT_VERSION + "\n")) << r.out;
    // The expected path has its symbolic links resolved, because a library is often reached
    // through a link such as an unversioned name. `canonical` throws when the file does not exist,
    // which fails the test at this point.
    const std::string library = std::filesystem::canonical(VORN_LIBRARY_PATH).string();
    EXPECT_TRUE(Contains(r.out, std::string("library ") + VORN_PROJECT_VERSION + ", " + library + "\n")) << r.out;
    EXPECT_TRUE(Contains(r.out, "HDF5 output: yes\n")) << r.out;
  }
}

// One version, the project's: vornctl, the library it loads, vorn-devsim, the
// Python package (its __version__, python -m vorn --version and the wheel's
// metadata) all say the same.
TEST(VornctlUsage, TheToolsTheLibraryAndThePythonPackageShareTheProjectsVersion) {
  const std::string version = VORN_PROJECT_VERSION;
  const ProgramResult tool = RunVornctl({"--version"});
  ASSERT_EQ(tool.exitCode, 0) << Describe(tool);
  EXPECT_TRUE(Contains(tool.out, "vornctl " + version + "\n")) << tool.out;
  EXPECT_TRUE(Contains(tool.out, "library " + version + ", ")) << tool.out;
  const ProgramResult sim = RunProgram({VORN_DEVSIM_PATH, "--version"});
  EXPECT_EQ(sim.exitCode, 0) << Describe(sim);
  EXPECT_EQ(sim.out, "vorn-devsim " + version + "\n");
  // Without python3 the test ends here, after the tool, the library and the simulator have been
  // compared. A failure recorded above still fails the test, skip or not.
  if (std::string(VORN_PYTHON3).empty()) GTEST_SKIP() << "the Python half needs python3";
  const std::string package = std::string(VORN_SOURCE_DIR) + "/python";
  // PYTHONPATH makes the module run from the source tree. The second variable keeps Python from
  // leaving __pycache__ directories in that tree.
  const EnvironmentChanges path = {{"PYTHONPATH", package}, {"PYTHONDONTWRITEBYTECODE", "1"}};
  const ProgramResult module = RunProgram({VORN_PYTHON3, "-m", "vorn", "--version"}, path);
  EXPECT_EQ(module.exitCode, 0) << Describe(module);
  EXPECT_EQ(module.out, "vorn " + version + "\n");
  TempDir dir;
  // Builds the wheel into the temporary directory, reads its METADATA, then puts the wheel file
  // itself first on sys.path and imports vorn from inside the archive. The last value printed
  // tells whether the imported module lies under that directory; without it a copy of vorn found
  // elsewhere could supply the version.
  const ProgramResult wheel = RunProgram(
      {VORN_PYTHON3, "-c",
       "import sys, zipfile\n"
       "sys.path.insert(0, sys.argv[1] + '/build_backend')\n"
       "import vorn_wheel\n"
       "name = vorn_wheel.build_wheel(sys.argv[2])\n"
       "archive = zipfile.ZipFile(sys.argv[2] + '/' + name)\n"
       "info = [n for n in archive.namelist() if n.endswith('.dist-info/METADATA')][0]\n"
       "meta = dict(l.split(': ', 1) for l in archive.read(info).decode().splitlines() if ': ' in l)\n"
       "sys.path.insert(0, sys.argv[2] + '/' + name)\n"
       "import vorn\n"
       "print(name, meta['Version'], meta['License'], vorn.__version__, vorn.__file__.startswith(sys.argv[2]))\n",
       package, dir.path()},
      {{"PYTHONDONTWRITEBYTECODE", "1"}});
  EXPECT_EQ(wheel.exitCode, 0) << Describe(wheel);
  // The fields are the file name, the version and license from the metadata, the version of the
  // imported package, and True for an import that came from the wheel.
  EXPECT_EQ(wheel.out, "vorn-" + version + "-py3-none-any.whl " + version + " MIT " + version + " True\n");
}

// vorn-devsim ctl: one command to a running simulator's control socket,
// its answer printed, the exit status saying whether it was an error.
TEST(DevsimControlClient, SendsACommandAndPrintsTheAnswer) {
  TempDir radio;
  RunningProgram sim({VORN_DEVSIM_PATH, "--radio", radio.path(), "--device", "family=4848,address=00A0B0C0D0E1"});
  // The simulator names its control socket once it is up. The commands below need that socket, so
  // nothing is sent before this line has been seen.
  ASSERT_TRUE(sim.AwaitLine("vorn-devsim: control " + radio / "devsim.control"));
  // Puts the program and `ctl` in front of a row's arguments. A row can also change the
  // environment, which is how the VORN_BTH_SIM rows name a radio directory or leave none.
  auto ctl = [&](std::vector<std::string> args, const EnvironmentChanges& env = {}) {
    args.insert(args.begin(), {VORN_DEVSIM_PATH, "ctl"});
    return RunProgram(args, env);
  };
  struct Case {
    std::vector<std::string> args;
    EnvironmentChanges env;
    int exitCode;
    std::string out, err;
  };
  // Exit code 0 is an accepted command, 1 an error answer or a socket that cannot be reached, 2 a
  // command line that lacks the socket or the command. An error answered by the simulator is still
  // an answer, so it is printed on standard output; what the client itself finds wrong goes to
  // standard error.
  const Case cases[] = {
      {{"--radio", radio.path(), "ping"}, {}, 0, "ok\n", ""},
      {{"--control", radio / "devsim.control", "set", "inputs=5"}, {}, 0, "ok\n", ""},
      {{"ping"}, {{"VORN_BTH_SIM", radio.path()}}, 0, "ok\n", ""},
      {{"--radio", radio.path(), "bogus"}, {}, 1, "error unknown command 'bogus'\n", ""},
      {{"--radio", radio / "none", "ping"}, {}, 1, "", "cannot reach the control socket " + radio / "none"},
      {{}, {{"VORN_BTH_SIM", std::nullopt}}, 2, "", "no socket: give --control PATH or --radio DIR"},
      {{"--radio", radio.path()}, {}, 2, "", "no command"},
  };
  for (const Case& c : cases) {
    std::string line;
    for (const std::string& a : c.args) line += a + " ";
    SCOPED_TRACE(line);
    const ProgramResult r = ctl(c.args, c.env);
    EXPECT_EQ(r.exitCode, c.exitCode) << Describe(r);
    EXPECT_EQ(r.out, c.out);
    EXPECT_TRUE(Contains(r.err, c.err)) << Describe(r);
  }
  const ProgramResult report = ctl({"--radio", radio.path(), "report"});
  EXPECT_EQ(report.exitCode, 0) << Describe(report);
  const auto json = JsonValue::Parse(report.out);
  ASSERT_TRUE(json.has_value()) << report.out;
  EXPECT_EQ((*json)["devices"][0]["address"].s(), "00A0B0C0D0E1");
  // `quit` comes last because it ends the simulator all the commands before it talk to. The wait
  // below then checks that the simulator left with exit code 0 of its own accord.
  const ProgramResult quit = ctl({"--radio", radio.path(), "quit"});
  EXPECT_EQ(quit.exitCode, 0) << Describe(quit);
  EXPECT_EQ(sim.Wait().exitCode, 0);
}

// Compares the whole table, spacing included, so a changed column width fails here. Numbers count
// within one family: the scope is given second but has no place in the 4848 list, so `alpha unit`,
// given third, is number 1. `beta` gives no class and is listed with 0x882000, the same as the one
// spelled out for `alpha unit`.
TEST(VornctlDiscover, ListsNumberAddressClassAndNameInAlignedColumns) {
  DevsimProcess sim({"family=4848,address=000000000002,name=beta,channels=4",
                     "family=osc,address=000000000003,name=scope",
                     "family=4848,address=00A0B0C0D0E1,name=alpha unit,class=0x882000,revision=5"});
  ASSERT_TRUE(sim.running());
  const ProgramResult adc = RunVornctl({"discover"});
  ASSERT_EQ(adc.exitCode, 0) << Describe(adc);
  EXPECT_EQ(adc.out,
            "discovery of the 4848 family:\n"
            "number  address            class     name\n"
            "0       00:00:00:00:00:02  0x882000  beta\n"
            "1       00:A0:B0:C0:D0:E1  0x882000  alpha unit\n"
            "2 devices\n");

  // The global option before or after the subcommand.
  for (const std::vector<std::string>& args : {std::vector<std::string>{"discover", "--family", "osc"},
                                               {"--family", "osc", "discover"},
                                               {"--family=osc", "discover"}}) {
    const ProgramResult osc = RunVornctl(args);
    ASSERT_EQ(osc.exitCode, 0) << Describe(osc);
    EXPECT_EQ(osc.out,
              "discovery of the osc family:\n"
              "number  address            class     name\n"
              "0       00:00:00:00:00:03  0x884000  scope\n"
              "1 device\n");
  }
  // The slots are the library's: device 1 of the table is the one opened as 1.
  const ProgramResult info = RunVornctl({"info", "1"});
  EXPECT_TRUE(Contains(info.out, "device text      alpha unit\n")) << Describe(info);
}

// Looks at the slots from outside, through a status process that does not itself hold a device.
// The first look finds all twenty slots closed although a simulated device is within reach: a
// slot's state tells whether it is open in some process, not whether a device is there.
TEST(VornctlStatus, ShowsEverySlotOfBothFamiliesAsAnotherProcessSeesThem) {
  DevsimProcess sim({k4848A}, {"--rate", "200"});
  ASSERT_TRUE(sim.running());
  const ProgramResult idle = RunVornctl({"status"});
  ASSERT_EQ(idle.exitCode, 0) << Describe(idle);
  EXPECT_EQ(idle.out.find("StateReady"), std::string::npos);
  for (const char* family : {"4848", "osc"}) {
    for (int slot = 0; slot < 10; ++slot) EXPECT_TRUE(Contains(idle.out, StatusLine(family, slot, "StateClosed")));
  }

  // Another vornctl holds device 0 open while acquiring.
  TempDir dir;
  // Sixty seconds is far longer than the two status calls need, so the run is still going when
  // they look. It does not last that long, since the test ends it with SIGINT.
  RunningProgram acquire({VORNCTL_PATH, "acquire", "0", "--seconds", "60", "--out", dir / "a.csv"});
  ASSERT_TRUE(acquire.AwaitLine("started")) << acquire.Wait(1000).err;
  const ProgramResult busy = RunVornctl({"status"});
  // Just slot 0 of the 4848 family may change. The neighbouring slot, and slot 0 of the other
  // family, must still read closed, which shows that neither the slot nor the family is mixed up
  // in the shared state.
  EXPECT_TRUE(Contains(busy.out, StatusLine("4848", 0, "StateReady"))) << busy.out;
  EXPECT_TRUE(Contains(busy.out, StatusLine("4848", 1, "StateClosed"))) << busy.out;
  EXPECT_TRUE(Contains(busy.out, StatusLine("osc", 0, "StateClosed"))) << busy.out;
  const ProgramResult oscOnly = RunVornctl({"status", "--family", "osc"});
  EXPECT_FALSE(Contains(oscOnly.out, "4848")) << oscOnly.out;
  EXPECT_TRUE(Contains(oscOnly.out, StatusLine("osc", 9, "StateClosed"))) << oscOnly.out;

  // Ctrl-C ends the acquisition early: it keeps what came, exits with 130.
  acquire.Signal(SIGINT);
  const ProgramResult ended = acquire.Wait();
  EXPECT_EQ(ended.exitCode, 130) << Describe(ended);
  EXPECT_TRUE(Contains(ended.out, "(interrupted)")) << ended.out;
  const Csv csv = ReadCsv(dir / "a.csv");
  EXPECT_EQ(csv.problem, "");
  EXPECT_FALSE(csv.times.empty());
  // Without --channels the run records one channel, so each row is one sample of the run. An
  // interrupted file must hold an unbroken stretch from the run's first sample, with no torn last
  // row.
  EXPECT_EQ(FirstMismatch(csv, 1), -1);
  EXPECT_EQ(DeviceReport(sim)["stream"]["runs"].u(), 1u);
  EXPECT_FALSE(DeviceReport(sim)["input_running"].b()) << "stopped before exit";
}

// Gives each case a simulator of its own: it lives in the loop's body and is gone before the next
// case starts, so device 0 is the one the row describes. The input step of the 4848 device is 20 V
// over 65536 codes, 0.00030517578125, printed with nine significant digits.
TEST(VornctlInfo, PrintsWhatTheDeviceReports) {
  struct Case {
    std::vector<std::string> args;
    std::string device;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {{"info", "0"},
       "family=4848,address=000000000001,name=bench meter,channels=4,revision=7",
       {"4848 device 0\n", "device text      bench meter\n", "input channels   4, 0.000305175781 V per step\n",
        "output channels  2, 0.000152587891 V per step\n", "revision         7\n",
        "driver           Driver BTH for ADC 4848 version 4.0.11\n", "state            StateReady\n"}},
      {{"info", "0", "--family", "osc"},
       "family=osc,address=000000000009,name=scope",
       {"osc device 0\n", "device text      scope\n", "input channels   2, 0.000610351562 V per step\n",
        "output channels  1,", "driver           Driver BTH for QLV 705 Osc version 4.0.11\n"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.device);
    DevsimProcess sim({c.device});
    ASSERT_TRUE(sim.running());
    const ProgramResult r = RunVornctl(c.args);
    ASSERT_EQ(r.exitCode, 0) << Describe(r);
    for (const std::string& line : c.lines) EXPECT_TRUE(Contains(r.out, line)) << line << "\n" << r.out;
  }
}

// Mask 0x5 is channels 0 and 2, so the file has two channel columns named by channel number, not
// by position. The ring holds the two in turn: row r has run sample 2r in ch0 and 2r + 1 in ch2,
// which is what a width of 2 checks. The mask is also read back from the device.
TEST(VornctlAcquire, WritesTheEnabledChannelsAsCsvColumnsWithAPlot) {
  // The device's text goes into the plot's title: characters XML must escape.
  DevsimProcess sim({"family=4848,address=000000000001,name=R&D <bench> \"3\""}, {"--rate", "1000"});
  ASSERT_TRUE(sim.running());
  TempDir dir;
  const ProgramResult r = RunVornctl(
      {"acquire", "0", "--seconds", "1", "--channels", "0x5", "--out", dir / "a.csv", "--plot", dir / "a.svg"});
  ASSERT_EQ(r.exitCode, 0) << Describe(r);
  EXPECT_TRUE(Contains(r.out, "wrote " + dir / "a.csv")) << r.out;
  EXPECT_TRUE(Contains(r.out, "plot: " + dir / "a.svg")) << r.out;
  EXPECT_EQ(DeviceReport(sim)["configuration"]["channel_mask"].u(), 5u);

  const Csv csv = ReadCsv(dir / "a.csv");
  ASSERT_EQ(csv.problem, "");
  ASSERT_EQ(csv.header, (std::vector<std::string>{"time_s", "ch0", "ch2", "lost"}));
  // A second at 1000 packets a second: hundreds of packets, two samples a row.
  ASSERT_GE(csv.times.size(), 100u * 252 / 2);
  EXPECT_EQ(FirstMismatch(csv, 2), -1);
  EXPECT_EQ(csv.times.front(), 0.0);
  // Stops at the first pair of rows out of order. Equal times fail as well, so two rows cannot
  // share one printed time; a time column with too few digits would show up here.
  for (std::size_t i = 1; i < csv.times.size(); ++i) ASSERT_GT(csv.times[i], csv.times[i - 1]) << i;

  // The labels are compared with the text as the XML check gives it back. The device name with its
  // &, <, > and quotes therefore matches only if it was escaped in the file; written raw it would
  // break the markup and show in `problem`.
  const XmlReport svg = CheckXml(ReadFile(dir / "a.svg"));
  EXPECT_EQ(svg.problem, "");
  EXPECT_EQ(svg.elements.at("svg"), 1);
  EXPECT_EQ(svg.elements.at("polyline"), 2) << "one trace per channel";
  for (const char* label : {"time (s)", "input (V)", "channel 0", "channel 2", "4848 device 0: R&D <bench> \"3\""}) {
    EXPECT_TRUE(Contains(svg.text, label)) << label;
  }
}

// One channel syntax: a bare number is that channel (3 is channel 3, not
// the mask of channels 0 and 1), a mask needs its 0x, and a channel the
// device does not have is refused before anything is configured.
TEST(VornctlAcquire, ABareNumberIsAChannelAndAChannelTheDeviceLacksIsRefused) {
  DevsimProcess sim({k4848A}, {"--rate", "1000"});
  ASSERT_TRUE(sim.running());
  TempDir dir;
  struct Case {
    const char* channels;
    std::vector<std::string> header;
    std::uint64_t mask;
  };
  // The mask read back from the device tells the readings apart: channel 3 is bit 3, 0x8, while
  // 0x3 is bits 0 and 1. A list may end in a comma: "4," is channel 4 alone, 0x10.
  const Case cases[] = {
      {"3", {"time_s", "ch3", "lost"}, 0x8},
      {"0x3", {"time_s", "ch0", "ch1", "lost"}, 0x3},
      {"4,", {"time_s", "ch4", "lost"}, 0x10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.channels);
    const ProgramResult r =
        RunVornctl({"acquire", "0", "--samples", "2000", "--channels", c.channels, "--out", dir / "a.csv"});
    ASSERT_EQ(r.exitCode, 0) << Describe(r);
    EXPECT_EQ(ReadCsv(dir / "a.csv").header, c.header);
    EXPECT_EQ(DeviceReport(sim)["configuration"]["channel_mask"].u(), c.mask);
  }
  // The simulated 4848 device has channels 0 to 15: 16 is none of them.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"acquire", "0", "--samples", "2000", "--channels", "16", "--out", dir / "b.csv"},
        {"monitor", "0", "--seconds", "1", "--channels", "0,16"}}) {
    SCOPED_TRACE(args[0]);
    const ProgramResult r = RunVornctl(args);
    // Exit code 1 and not 2: 16 is a well-formed channel number, within the 0 to 31 the command
    // line accepts, and only the opened device can tell that it has no such channel.
    EXPECT_EQ(r.exitCode, 1) << Describe(r);
    EXPECT_TRUE(Contains(r.err, "it has input channels 0 to 15")) << Describe(r);
  }
  // The refusal has to come before the output file is created, so that a refused run leaves no
  // empty file behind and does not overwrite an earlier one.
  EXPECT_FALSE(std::filesystem::exists(dir / "b.csv"));
}

// A second vornctl on a device that acquires for another program changes
// nothing and says why (acquire, monitor, view and publish alike); --attach
// follows that run read-only.
TEST(VornctlAcquire, ADeviceAcquiringForAnotherProgramIsRefusedAndCanBeFollowedReadOnly) {
  DevsimProcess sim({k4848A}, {"--rate", "1000"});
  ASSERT_TRUE(sim.running());
  TempDir dir;
  // The refused runs, the attached acquire and the attached monitor all have to fit into these six
  // seconds. A follower started after the end would find no run to attach to, so a case added
  // below may need a longer run here.
  RunningProgram first({VORNCTL_PATH, "acquire", "0", "--seconds", "6", "--channels", "0-3", "--out", dir / "a.csv"});
  ASSERT_TRUE(first.AwaitLine("started"));
  // None of these asks for the mask 0xF of the running acquisition. Had one of them configured the
  // device before it was refused, the mask read back afterwards would differ.
  std::vector<std::vector<std::string>> refused = {
      {"acquire", "0", "--seconds", "1", "--channels", "0", "--out", dir / "b.csv"},
      {"monitor", "0", "--seconds", "1"},
      {"view", "0", "--seconds", "1", "--channels", "0"}};
#ifdef VORNCTL_HAS_RIG
  // Refused before it looks for the broker: none listens here.
  refused.push_back(
      {"publish", "0", "--to", "nats://127.0.0.1:9", "--rig", "lab", "--seconds", "1", "--channels", "0"});
#endif
  for (const std::vector<std::string>& args : refused) {
    SCOPED_TRACE(args[0]);
    const ProgramResult r = RunVornctl(args);
    EXPECT_EQ(r.exitCode, 1) << Describe(r);
    EXPECT_TRUE(Contains(r.err, "4848 device 0 is acquiring for another program")) << Describe(r);
    EXPECT_TRUE(Contains(r.err, "--attach")) << Describe(r);
  }
  EXPECT_FALSE(std::filesystem::exists(dir / "b.csv"));
  EXPECT_EQ(DeviceReport(sim)["configuration"]["channel_mask"].u(), 0xFu) << "the running run's mask stays";

  // An attached run takes no --channels of its own. It learns them from the run it follows, so the
  // header below must show the owner's four channels.
  const ProgramResult attached = RunVornctl({"acquire", "0", "--seconds", "1", "--attach", "--out", dir / "c.csv"});
  ASSERT_EQ(attached.exitCode, 0) << Describe(attached);
  EXPECT_TRUE(Contains(attached.out, "attached read-only")) << attached.out;
  const Csv csv = ReadCsv(dir / "c.csv");
  ASSERT_EQ(csv.problem, "");
  ASSERT_EQ(csv.header, (std::vector<std::string>{"time_s", "ch0", "ch1", "ch2", "ch3", "lost"}));
  ASSERT_GT(csv.times.size(), 1000u);
  // The waveform steps by 7 a sample: consecutive samples, channel 0 first.
  const long origin = csv.columns[0][0];
  long firstWrong = -1;
  for (std::size_t f = 0; f < csv.times.size() && firstWrong < 0; ++f) {
    for (std::size_t c = 0; c < 4; ++c) {
      const auto expected = static_cast<std::int16_t>(static_cast<std::uint16_t>(origin + 7 * (f * 4 + c)));
      if (csv.columns[c][f] != expected) firstWrong = static_cast<long>(f);
    }
  }
  EXPECT_EQ(firstWrong, -1);
  // Channel 0 of the run: its sample index, (value / 7) counted from 252, is a multiple of 4.
  bool aligned = false;
  // The ring keeps only the low 16 bits of 7 times the index, so the multiple of 65536 that was
  // cut off has to be tried. Each step changes the remainder by 7 by two, so among seven steps
  // exactly one is divisible. A value of 12 fits with one wrap: 65548 / 7 is 9364, and 9364 - 252
  // = 9112 is a multiple of 4, hence channel 0.
  for (long wraps = 0; wraps < 7; ++wraps) {
    const long code = static_cast<std::uint16_t>(origin) + 65536 * wraps;
    aligned = aligned || (code % 7 == 0 && (code / 7 - 252) % 4 == 0);
  }
  EXPECT_TRUE(aligned) << origin;
  const ProgramResult watched = RunVornctl({"monitor", "0", "--attach", "--seconds", "1"});
  EXPECT_EQ(watched.exitCode, 0) << Describe(watched);
  EXPECT_TRUE(Contains(watched.out, "ch3")) << watched.out;

  const ProgramResult ran = first.Wait();
  ASSERT_EQ(ran.exitCode, 0) << Describe(ran);
  const Csv whole = ReadCsv(dir / "a.csv");
  EXPECT_EQ(whole.problem, "");
  // The owner started the run, so its file can be checked from the run's first sample on, unlike
  // the follower's. It shows that reading along took nothing out of the stream.
  EXPECT_EQ(FirstMismatch(whole, 4), -1) << "the first run's stream is whole";
  EXPECT_EQ(DeviceReport(sim)["stream"]["runs"].u(), 1u) << "the attached runs started nothing";
}

// The "last V" of each channel line in the last view a monitor printed,
// with its smallest and largest value when they differ from it.
std::vector<std::string> LastValues(const std::string& out) {
  std::vector<std::string> last;
  std::istringstream lines(out);
  // Each view prints the channels again and a later line replaces an earlier one for the same
  // channel, so what remains is the last view. A line counts only if it has four fields and its
  // name is "ch" followed by a digit; the heading, which starts with "chan", fails at the third
  // letter.
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    std::string name, value, low, high;
    if (!(fields >> name >> value >> low >> high) || name.rfind("ch", 0) != 0 || name.size() < 3 ||
        !std::isdigit(static_cast<unsigned char>(name[2]))) {
      continue;
    }
    const std::size_t channel = std::stoul(name.substr(2));
    if (last.size() <= channel) last.resize(channel + 1);
    // A channel that held still is kept as its value alone, one that moved as, say, "1.00 of
    // -2.00..1.00". A follower that mixes channels therefore differs from the owner even if its
    // last value happens to be right.
    last[channel] = value + (low == value && high == value ? "" : " of " + low + ".." + high);
  }
  return last;
}

// Five channels: a packet's 252 samples are no whole number of frames, so a
// run followed from its middle stands inside a frame. The device's sine
// repeats every five samples, so each channel of the run has one value of
// its own; a follower that started its frames at the wrong sample shows
// another channel's. Each follows three times, at other places of the run.
TEST(VornctlAcquire, AFollowerOfARunGivesEachChannelItsOwnSamples) {
  DevsimProcess sim({k4848A + ",waveform=sine:5:10000"}, {"--rate", "1000"});
  ASSERT_TRUE(sim.running());
  TempDir dir;
  // The owner has to outlast three rounds of two followers, each reading for half a second. The
  // wait for its progress text makes sure the run has started before the first one attaches.
  RunningProgram owner({VORNCTL_PATH, "monitor", "0", "--channels", "0-4", "--seconds", "10"});
  ASSERT_TRUE(owner.AwaitLine("packets/s"));
  // Must describe the same sine as the simulator's option above, period 5 and amplitude 10000,
  // since the expected values are computed from it here.
  devsim::Waveform sine;
  sine.kind = devsim::WaveformKind::Sine;
  sine.period = 5;
  sine.amplitude = 10000;
  std::vector<ProgramResult> watched;
  // A packet of 252 samples is 50 frames of five and two samples more, so the second packet begins
  // with channel 2 and the third with channel 4. A follower that took the start of a packet for
  // the start of a frame would be right only at every fifth packet.
  for (int i = 0; i < 3; ++i) {
    const std::string path = dir / (std::to_string(i) + ".csv");
    const ProgramResult attached = RunVornctl({"acquire", "0", "--attach", "--seconds", "0.5", "--out", path});
    ASSERT_EQ(attached.exitCode, 0) << Describe(attached);
    const Csv csv = ReadCsv(path);
    ASSERT_EQ(csv.problem, "");
    ASSERT_EQ(csv.columns.size(), 5u);
    ASSERT_GT(csv.times.size(), 1000u);
    for (std::size_t c = 0; c < 5; ++c) {
      // Channel c takes run sample c of each frame: the run's first packet
      // has counter 1.
      const auto expected = static_cast<std::int16_t>(devsim::WaveformSample(sine, 1, c));
      // Counts the wrong rows instead of stopping at the first, which tells a whole column shifted
      // to another channel's value from a single bad sample.
      std::size_t wrong = 0;
      for (long value : csv.columns[c]) wrong += value == expected ? 0 : 1;
      EXPECT_EQ(wrong, 0u) << "run " << i << ", ch" << c << " should be " << expected << ", first row "
                           << csv.columns[c][0];
    }
    watched.push_back(RunVornctl({"monitor", "0", "--attach", "--seconds", "0.5"}));
  }
  const ProgramResult own = owner.Wait();
  ASSERT_EQ(own.exitCode, 0) << Describe(own);
  // With one constant value per channel the last views can be compared although they were taken at
  // different times of the run.
  const std::vector<std::string> expected = LastValues(own.out);
  ASSERT_EQ(expected.size(), 5u) << own.out;
  for (const ProgramResult& w : watched) {
    EXPECT_EQ(w.exitCode, 0) << Describe(w);
    EXPECT_EQ(LastValues(w.out), expected) << w.out;
  }
}

// Reads the header fields at their fixed offsets and then each sample. WAV stores the channels of
// a frame next to each other, the order the ring has them in, so sample i of the file is run
// sample i whatever the number of channels.
TEST(VornctlAcquire, WritesAWavFileWithAChannelPerEnabledChannel) {
  DevsimProcess sim({k4848A}, {"--rate", "1000"});
  ASSERT_TRUE(sim.running());
  TempDir dir;
  const ProgramResult r = RunVornctl({"acquire", "0", "--seconds", "1", "--channels", "0,1", "--out", dir / "a.wav"});
  ASSERT_EQ(r.exitCode, 0) << Describe(r);
  const std::string wav = ReadFile(dir / "a.wav");
  ASSERT_GT(wav.size(), 44u);
  // WAV numbers are little-endian. The bytes go through unsigned char first, because a plain char
  // from 0x80 up can be negative and would set the upper bits of the result.
  auto u16 = [&](std::size_t at) {
    return static_cast<unsigned>(static_cast<unsigned char>(wav[at]) | static_cast<unsigned char>(wav[at + 1]) << 8);
  };
  auto u32 = [&](std::size_t at) { return u16(at) | u16(at + 2) << 16; };
  EXPECT_EQ(wav.substr(0, 4), "RIFF");
  // The size in the RIFF header leaves out the first eight bytes, the tag and the size itself.
  EXPECT_EQ(u32(4), wav.size() - 8);
  EXPECT_EQ(wav.substr(8, 8), "WAVEfmt ");
  EXPECT_EQ(u16(20), 1u) << "PCM";
  EXPECT_EQ(u16(22), 2u) << "channels";
  EXPECT_EQ(u16(34), 16u) << "bits";
  EXPECT_GT(u32(24), 1000u) << "sample rate";
  EXPECT_EQ(wav.substr(36, 4), "data");
  // Counts the samples of both channels together, two bytes each. That they and the 44 header
  // bytes make up the whole file shows that the sizes were filled in for the final length and that
  // nothing follows the data.
  const std::size_t samples = u32(40) / 2;
  ASSERT_EQ(samples * 2 + 44, wav.size());
  ASSERT_GE(samples, 100u * 252);
  for (std::size_t i = 0; i < samples; ++i) {
    ASSERT_EQ(static_cast<std::int16_t>(u16(44 + 2 * i)), RunSample(i)) << i;
  }
}

// Drops packets 20 and 21, run samples 4788 to 5291, and expects zeros in exactly those rows. The
// samples after them must still sit at their own index; if the lost ones were left out, everything
// behind would move up by 504 rows.
TEST(VornctlAcquire, CountsLostPacketsAndKeepsTheirZerosInPlace) {
  DevsimProcess sim({k4848A}, {"--rate", "1000", "--fault", "lose=20-21"});
  ASSERT_TRUE(sim.running());
  TempDir dir;
  const ProgramResult r = RunVornctl({"acquire", "0", "--seconds", "1", "--channels", "0", "--out", dir / "a.csv"});
  ASSERT_EQ(r.exitCode, 0) << Describe(r);
  EXPECT_TRUE(Contains(r.out, " (2 lost)")) << r.out;
  EXPECT_TRUE(Contains(r.out, "  lost 2  ")) << "the progress line counts them too\n" << r.out;
  const Csv csv = ReadCsv(dir / "a.csv");
  ASSERT_EQ(csv.problem, "");
  // Guards the loop below, which reads the first 40 packets, 10080 rows, without looking at the
  // length again.
  ASSERT_GE(csv.columns[0].size(), 40u * 252);
  for (std::size_t i = 0; i < 40 * 252; ++i) {
    const std::size_t packet = i / 252 + 1;
    const long expected = packet == 20 || packet == 21 ? 0 : RunSample(i);
    ASSERT_EQ(csv.columns[0][i], expected) << i;
  }
}

// Runs the same command once on a terminal and once into a pipe. On the terminal each progress
// text overwrites the one before it; in a pipe there must be no carriage return at all, so that a
// log stays readable line by line.
TEST(VornctlAcquire, ProgressIsOneRefreshedLineOnATerminalAndPlainLinesOtherwise) {
  DevsimProcess sim({k4848A}, {"--rate", "1000"});
  ASSERT_TRUE(sim.running());
  TempDir dir;
  const std::vector<std::string> args = {VORNCTL_PATH, "acquire", "0", "--seconds", "1", "--out", dir / "a.csv"};
  // The stretch of output from the first progress text to "stopped".
  auto progressOf = [](const std::string& out) {
    // The cut starts at the first "packets/s", so whatever leads up to it does not count. If
    // either marker is missing the result is empty, and the minimum counts below fail.
    const std::size_t first = out.find("packets/s");
    const std::size_t stopped = out.find("stopped");
    return first == std::string::npos || stopped == std::string::npos ? std::string()
                                                                      : out.substr(first, stopped - first);
  };
  auto count = [](const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
  };

  const ProgramResult terminal = RunProgramOnTerminal(args);
  ASSERT_EQ(terminal.exitCode, 0) << Describe(terminal);
  const std::string refreshed = progressOf(terminal.out);
  EXPECT_GE(count(refreshed, "packets/s"), 3u) << "refreshed every 100 ms\n" << terminal.out;
  EXPECT_EQ(count(refreshed, "\n"), 1u) << "one line, ended once\n" << terminal.out;
  // Each text after the first starts with \r; the one newline comes as \r\n.
  EXPECT_EQ(count(refreshed, "\r"), count(refreshed, "packets/s")) << terminal.out;

  const ProgramResult piped = RunProgram(args);
  ASSERT_EQ(piped.exitCode, 0) << Describe(piped);
  const std::string lines = progressOf(piped.out);
  EXPECT_EQ(count(piped.out, "\r"), 0u) << piped.out;
  EXPECT_GE(count(lines, "packets/s"), 1u) << piped.out;
  EXPECT_EQ(count(lines, "\n"), count(lines, "packets/s")) << "a line each\n" << piped.out;
}

// A tmux server of the test's own, its socket in a private directory.
class Tmux {
 public:
  // Uses `dir_`, which has to be declared before `socket_` because members are built in that
  // order. On the way out the destructor's body stops the server first, and only then does the
  // directory with its socket go.
  Tmux() : socket_(dir_ / "tmux.socket") {}
  ~Tmux() { Run({"kill-server"}); }
  ProgramResult Run(const std::vector<std::string>& args) const {
    // -S and -f /dev/null keep the test away from a tmux server and a configuration the user may
    // have, and -u makes tmux use UTF-8, which the bars of the sparkline need.
    std::vector<std::string> argv = {"/usr/bin/env", "tmux", "-u", "-S", socket_, "-f", "/dev/null"};
    argv.insert(argv.end(), args.begin(), args.end());
    return RunProgram(argv, {{"TERM", "xterm-256color"}}, 10000);
  }
  std::string Screen() const { return Run({"capture-pane", "-p", "-t", "view"}).out; }
  // Waits until the screen holds every part; the last screen seen.
  std::string AwaitScreen(const std::vector<std::string>& parts) const {
    std::string screen;
    // Looks up to a hundred times, 100 ms apart, so it gives up after ten seconds and the time the
    // captures take. All parts must stand on the same screen. It returns the last screen in either
    // case, so the caller still checks for what it waited for.
    for (int i = 0; i < 100; ++i) {
      screen = Screen();
      bool all = true;
      for (const std::string& part : parts) all = all && Contains(screen, part);
      if (all) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return screen;
  }

 private:
  TempDir dir_;
  std::string socket_;
};

// Moves on by one character after each find, so overlapping finds would count separately: "aa"
// occurs twice in "aaa".
std::size_t Occurrences(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// Runs the monitor inside a tmux pane and reads the screen as a user would see it, after cursor
// movements have taken effect. The raw output could not show whether the view is redrawn in place.
TEST(VornctlMonitor, ShowsALiveViewInPlaceOnATerminal) {
  if (RunProgram({"/usr/bin/env", "tmux", "-V"}).exitCode != 0) GTEST_SKIP() << "tmux is missing";
  DevsimProcess sim({"family=4848,address=00A0B0C0D0E1,name=bench"}, {"--rate", "400", "--fault", "lose=50"});
  ASSERT_TRUE(sim.running());
  Tmux tmux;
  // tmux hands this text to a shell, hence the quotes around the paths. VORN_NAMESPACE has to be
  // set in the test's environment, since a null pointer cannot be added to a string.
  const std::string command = std::string("env VORN_BTH_SIM='") + RadioDirectory() + "' VORN_NAMESPACE='" +
                              std::getenv("VORN_NAMESPACE") + "' '" + VORNCTL_PATH + "' monitor 0 --channels 0-1";
  // The lone ";" separates two tmux commands in one call. remain-on-exit keeps the pane after the
  // monitor has ended; without it the session would close with the program and "(ended)" could not
  // be read.
  const ProgramResult started = tmux.Run({"new-session", "-d", "-s", "view", "-x", "110", "-y", "16", command, ";",
                                          "set-option", "-t", "view", "remain-on-exit", "on"});
  ASSERT_EQ(started.exitCode, 0) << Describe(started);

  // Past the first second: the start-up burst no longer counts in the rate.
  const std::string screen = tmux.AwaitScreen({"lost 1   1.", "ch1"});
  EXPECT_TRUE(Contains(screen, "vornctl monitor: 4848 device 0: bench, 00:A0:B0:C0:D0:E1\n")) << screen;
  // One connection all along (a link rebuilt under load would end the stream
  // and show here).
  EXPECT_EQ(DeviceReport(sim)["connections"]["accepted"].u(), 1u);
  const std::size_t rateAt = screen.find("packets/s ");
  ASSERT_NE(rateAt, std::string::npos) << screen;
  // Skips the ten characters of "packets/s " and reads the number that follows; atof stops at the
  // first character that is not part of it.
  const double rate = std::atof(screen.c_str() + rateAt + 10);
  EXPECT_GT(rate, 300) << "about 400\n" << screen;
  EXPECT_LT(rate, 500) << "about 400\n" << screen;
  EXPECT_TRUE(Contains(screen, "lost 1 ")) << screen;
  EXPECT_TRUE(Contains(screen, "chan        last V        min V        max V  recent")) << screen;
  // The simulator's sawtooth sweeps the whole input range, about -10..10 V.
  EXPECT_TRUE(Contains(screen, "ch0      ")) << screen;
  // With two channels enabled each one takes every second sample, a step of 14 codes or about 4
  // mV. The smallest and largest value seen may miss the ends of the range by that much, so either
  // text will do.
  EXPECT_TRUE(Contains(screen, " -9.99") || Contains(screen, " -10.00")) << screen;
  EXPECT_TRUE(Contains(screen, "  9.99") || Contains(screen, " 10.00")) << screen;
  bool spark = false;
  for (const char* bar : {"\u2581", "\u2582", "\u2583", "\u2584", "\u2585", "\u2586", "\u2587", "\u2588"}) {
    spark = spark || Contains(screen, bar);
  }
  EXPECT_TRUE(spark) << "a sparkline\n" << screen;

  // Later: refreshed in place, not scrolled on.
  std::this_thread::sleep_for(std::chrono::milliseconds(1200));
  // A view that scrolled on would have its heading on the screen more than once by now, as the
  // pane is 16 lines high and the view is far shorter than that many refreshes.
  const std::string later = tmux.Screen();
  EXPECT_EQ(Occurrences(later, "vornctl monitor:"), 1u) << later;
  EXPECT_EQ(Occurrences(later, "packets/s"), 1u) << later;
  EXPECT_NE(later, screen) << "the view moves on";
  EXPECT_TRUE(DeviceReport(sim)["input_running"].b());

  // Ctrl-C ends it; the device is stopped and closed.
  ASSERT_EQ(tmux.Run({"send-keys", "-t", "view", "C-c"}).exitCode, 0);
  const std::string ended = tmux.AwaitScreen({"(ended)"});
  EXPECT_TRUE(Contains(ended, "(ended)")) << ended;
  // Gives the simulator up to five seconds to report the input as stopped, and goes on as soon as
  // it does.
  for (int i = 0; i < 50 && DeviceReport(sim)["input_running"].b(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_FALSE(DeviceReport(sim)["input_running"].b());
}

// The ring, run and close calls of a vornctl run, in order, as a library
// preloaded into it notes them; `interrupt`: ended by Ctrl-C once it shows
// its progress.
std::vector<std::string> CallsOf(const std::vector<std::string>& args, bool interrupt, const std::string& log,
                                 ProgramResult& result) {
  EnvironmentChanges env = {{"LD_PRELOAD", VORNCTL_CALL_LOG_LIBRARY}, {"VORNCTL_TEST_CALL_LOG", log}};
  if (!std::string(VORN_SANITIZE_FLAGS).empty()) {
    // The sanitizer's runtime then comes after the preloaded library.
    const char* options = std::getenv("ASAN_OPTIONS");
    // AddressSanitizer ends a program at its start when its runtime is not the first library
    // loaded, unless this check is switched off. Options already set in the environment stay in
    // front and keep their effect.
    env["ASAN_OPTIONS"] = std::string(options != nullptr ? options : "") + ":verify_asan_link_order=0";
  }
  std::vector<std::string> argv = {VORNCTL_PATH};
  argv.insert(argv.end(), args.begin(), args.end());
  if (interrupt) {
    RunningProgram running(argv, env);
    // The progress text shows that the ring is mapped and the run started. A signal sent earlier
    // could end the program before those calls, and the list would be short for a reason that has
    // nothing to do with the test.
    running.AwaitLine("packets/s");
    running.Signal(SIGINT);
    result = running.Wait();
  } else {
    result = RunProgram(argv, env);
  }
  std::vector<std::string> calls;
  // The log is read only after the program has ended, so the calls made on its way out are in it.
  std::istringstream lines(ReadFile(log));
  for (std::string line; std::getline(lines, line);) calls.push_back(line);
  return calls;
}

// What a run maps it unmaps again, after the device's Stop and before its
// Close, however the run ends.
TEST(VornctlCalls, MonitorAcquireAndViewUnmapTheRingAfterTheStopAndBeforeTheClose) {
  DevsimProcess sim({k4848A}, {"--rate", "1000"});
  ASSERT_TRUE(sim.running());
  TempDir dir;
  struct Case {
    std::vector<std::string> args;
    bool interrupt;
    int exitCode;
  };
  // The same calls are expected for a run that reaches its time and for one cut short, but the
  // exit codes differ: Ctrl-C is the normal end of a monitor without --seconds and gives 0,
  // whereas it cuts an acquisition short and gives 130.
  const Case cases[] = {
      {{"monitor", "0", "--seconds", "1", "--channels", "0-1"}, false, 0},
      {{"monitor", "0"}, true, 0},
      {{"acquire", "0", "--seconds", "1", "--out", dir / "a.csv"}, false, 0},
      {{"acquire", "0", "--seconds", "60", "--out", dir / "b.csv"}, true, 130},
      {{"view", "0", "--seconds", "1", "--channels", "0-1"}, false, 0},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.args[0] + (c.interrupt ? ", interrupted" : ""));
    ProgramResult r;
    // Each run writes to a log of its own, so the calls of one cannot appear in the list of
    // another.
    const std::vector<std::string> calls = CallsOf(c.args, c.interrupt, dir / (std::to_string(i) + ".calls"), r);
    EXPECT_EQ(r.exitCode, c.exitCode) << Describe(r);
    // Compares the whole list. A second Stop, a missing RemBuffer or a Close that comes too early
    // all fail, not only a wrong order of the five.
    EXPECT_EQ(calls, (std::vector<std::string>{"Buffer", "Start", "Stop", "RemBuffer", "Close"})) << Describe(r);
  }
  EXPECT_FALSE(DeviceReport(sim)["input_running"].b());
}

// Plays waveforms of 252 samples, exactly one packet long, so every packet begins with the same
// samples. That is why the last packet can be checked although nobody knows how many were sent:
// its first samples are known whichever it is.
TEST(VornctlOutput, PlaysTheWaveformFromTheOutputRingWhileInputRuns) {
  TempDir dir;
  std::string ramp;
  std::vector<long> file;
  for (int k = 0; k < 252; ++k) {
    // A ramp from -12000 up to 13100 in steps of 100. It has negative codes and no symmetry, so a
    // lost sign or a shifted start shows. The file gets a heading line, "code", which the reader
    // has to pass over.
    file.push_back(k * 100 - 12000);
    ramp += std::to_string(file.back()) + "\n";
  }
  WriteFile(dir / "ramp.txt", "code\n" + ramp);
  std::vector<long> sine, square;
  for (int k = 0; k < 8; ++k) {
    // Half of full scale over one period of 252 samples; k = 1, for example, is 408.46 and rounds
    // to 408. The square wave is in its high half during the first eight samples, hence a constant
    // 16384.
    sine.push_back(std::lround(16384 * std::sin(2 * 3.14159265358979323846 * k / 252)));
    square.push_back(16384);
  }
  struct Case {
    std::string waveform;
    std::vector<long> packetStart;  // the first samples of every packet
  };
  const Case cases[] = {{"sine", sine}, {"square", square}, {dir / "ramp.txt", {file.begin(), file.begin() + 8}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.waveform);
    DevsimProcess sim({k4848A}, {"--rate", "1000"});
    ASSERT_TRUE(sim.running());
    const ProgramResult r = RunVornctl({"output", "0", "--waveform", c.waveform, "--seconds", "1"});
    ASSERT_EQ(r.exitCode, 0) << Describe(r);
    EXPECT_TRUE(Contains(r.out, "output ring: 8064 samples (252 of the waveform, repeated)")) << r.out;
    // One report is kept for all the checks, so the counts, the samples and the running flags
    // belong to the same moment.
    const JsonValue device = DeviceReport(sim);
    const JsonValue output = device["output"];
    // More than the twenty packets an output run sends with input stopped.
    EXPECT_GT(output["count"].u(), 40u);
    EXPECT_EQ(output["gap_count"].u(), 0u);
    std::vector<long> last;
    // The report gives the samples as unsigned 16-bit numbers: the ramp's first, -12000, arrives
    // as 53536. The cast brings the sign back.
    for (std::uint64_t s : output["last_samples"].numbers()) last.push_back(static_cast<std::int16_t>(s));
    EXPECT_EQ(last, c.packetStart);
    EXPECT_FALSE(device["output_running"].b());
    EXPECT_FALSE(device["input_running"].b());
  }
}

TEST(VornctlOutput, AStartThatFailsAfterOutputStartedStopsTheOutputAgain) {
  DevsimProcess sim({k4848A});
  ASSERT_TRUE(sim.running());
  // This process opens the device and leaves no input channel enabled, so
  // vornctl (attached to the device) starts output and then has its input
  // start refused.
  ASSERT_TRUE(testing::SwitchOnAndOpen(testing::Exports4848(), 0, 10000, 1000));
  // Reads the whole record, clears the channel mask and writes the record back, so the device's
  // other settings stay as they were.
  DeviceData record{};
  ASSERT_EQ(VornGetData_4848(0, 1000, &record), ResultOk);
  record.adcChannelMask = 0;
  ASSERT_EQ(VornPutInfo_4848(0, 1000, &record), ResultOk);

  const ProgramResult r = RunVornctl({"output", "0", "--waveform", "sine"});
  EXPECT_EQ(r.exitCode, 1) << Describe(r);
  EXPECT_TRUE(Contains(r.err, "Start (input) of 4848 device 0 answered ResultRefused (0x101)")) << Describe(r);
  const JsonValue device = DeviceReport(sim);
  // The count shows that packets really went out before the input was refused. Without it the next
  // check would also pass for a run that had not started the output at all.
  EXPECT_GE(device["output"]["count"].u(), 1u) << "output had started";
  EXPECT_FALSE(device["output_running"].b()) << "and was stopped again";
  // This process opened the device itself and still holds it after vornctl has gone, so it closes
  // it here for the tests that follow.
  EXPECT_EQ(VornClose_4848(0, 1000), ResultOk);
}

// Both masks are cut down to the device's four output lines: 0xFF & 0x0F is 0x0F and 0x33 & 0x0F
// is 0x03. The printed values must be the ones the device answered, not the ones asked for, and
// the simulator's report must agree with them.
TEST(VornctlDio, SetsTheOutputsAndReportsWhatTheDeviceAnswered) {
  DevsimProcess sim({"family=4848,address=000000000001,inputs=0x5A,dout-mask=0x0F"});
  ASSERT_TRUE(sim.running());
  const ProgramResult set = RunVornctl({"dio", "0", "--enable", "0xFF", "--set", "0x33"});
  ASSERT_EQ(set.exitCode, 0) << Describe(set);
  // The device has four output lines: it keeps and answers only those.
  EXPECT_TRUE(Contains(set.out, "digital inputs   0x0000005A\n")) << set.out;
  EXPECT_TRUE(Contains(set.out, "digital outputs  0x00000003\n")) << set.out;
  EXPECT_TRUE(Contains(set.out, "output enable    0x0000000F\n")) << set.out;
  const JsonValue digital = DeviceReport(sim)["digital"];
  EXPECT_EQ(digital["outputs"].u(), 3u);
  EXPECT_EQ(digital["output_enable"].u(), 15u);

  // Changes the inputs while the simulator runs. The second call has no options and must show the
  // new value, which a remembered answer would not.
  sim.Control("set inputs=0x81");
  const ProgramResult read = RunVornctl({"dio", "0"});
  ASSERT_EQ(read.exitCode, 0) << Describe(read);
  EXPECT_TRUE(Contains(read.out, "digital inputs   0x00000081\n")) << read.out;
}

// Sends six bytes, written with blanks and a colon between them, and expects them filled up to a
// block of 512. The device's words are little-endian, so the bytes aa bb arrive as 0xBBAA.
TEST(VornctlCommand, SendsTheBytesAndPrintsTheDevicesAnswer) {
  DevsimProcess sim({k4848A});
  ASSERT_TRUE(sim.running());
  const ProgramResult r = RunVornctl({"command", "0", "--hex", "05 00 aa bb:cc dd"});
  ASSERT_EQ(r.exitCode, 0) << Describe(r);
  EXPECT_TRUE(Contains(r.out, "sent 512 bytes (1 block)\n")) << r.out;
  // The simulated device echoes a command in its acknowledgement: words
  // 0..1 cleared, then the acknowledgement mark and the command's first
  // four bytes at the end.
  EXPECT_TRUE(Contains(r.out, "0000  00 00 00 00 cc dd 00 00 00 00 00 00 00 00 00 00\n")) << r.out;
  EXPECT_TRUE(Contains(r.out, "01f0  00 00 00 00 00 00 00 00 01 00 02 00 05 00 aa bb\n")) << r.out;
  const JsonValue commands = DeviceReport(sim)["commands"];
  ASSERT_EQ(commands["count"].u(), 1u);
  const std::vector<std::uint64_t> words = commands["recent"][0]["words"].numbers();
  ASSERT_GE(words.size(), 3u);
  EXPECT_EQ(words[0], 0x0005u);
  EXPECT_EQ(words[1], 0xBBAAu);
  EXPECT_EQ(words[2], 0xDDCCu);

  // 1030 hex digits are 515 bytes, three more than one block holds, so two blocks go out. The
  // device counts each block as a command, which takes its count from 1 to 3.
  const ProgramResult two = RunVornctl({"command", "0", "--hex", std::string(1030, 'e')});
  ASSERT_EQ(two.exitCode, 0) << Describe(two);
  EXPECT_TRUE(Contains(two.out, "sent 1024 bytes (2 blocks)\n")) << two.out;
  EXPECT_EQ(DeviceReport(sim)["commands"]["count"].u(), 3u);
}

// Goes through failures from the radio down to the channel list and expects the failed call's
// result, or the reason, together with a hint at what to do next. All of them exit with 1, since
// the command lines themselves are in order.
TEST(VornctlResults, AFailedCallNamesItsResultAndWhatToDoAndExitsOne) {
  TempDir dir;
  struct Case {
    const char* what;
    std::vector<std::string> devices;  // empty: no simulator
    std::vector<std::string> simOptions;
    std::vector<std::string> args;
    EnvironmentChanges env;
    std::vector<std::string> message;
  };
  // The second case both removes the radio setting and points the system bus at a socket that does
  // not exist. Otherwise a Bluetooth adapter of the machine the test runs on could answer, and the
  // result would depend on that machine.
  const Case cases[] = {
      {"no radio",
       {},
       {},
       {"info", "0"},
       {{"VORN_BTH_SIM", dir / "no-radio"}},
       {"ResultNoRadio (0x2)", "start vorn-devsim --radio " + dir / "no-radio"}},
      {"no radio setting and no system bus",
       {},
       {},
       {"discover"},
       {{"VORN_BTH_SIM", std::nullopt}, {"DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + dir / "no-bus"}},
       {"ResultNoRadio (0x2)", "BlueZ has no adapter", "set VORN_BTH_SIM"}},
      {"no device of the family",
       {"family=osc,address=000000000001"},
       {},
       {"info", "0"},
       {},
       {"ResultNoDevice (0x5)", "--family"}},
      {"an empty slot",
       {k4848A},
       {},
       {"dio", "3"},
       {},
       {"Open of 4848 device 3 answered ResultNotOpen (0x800)", "vornctl discover --family 4848"}},
      {"a refusing device",
       {k4848A},
       {"--fault", "refuse"},
       {"info", "0"},
       {},
       {"ResultConnectFailed (0x401)", "VORN_PASSKEY"}},
      {"a channel the device lacks",
       {"family=4848,address=000000000001,channels=4"},
       {},
       {"acquire", "0", "--seconds", "1", "--channels", "0x10", "--out", dir / "x.csv"},
       {},
       {"--channels 0x10 names channels 4848 device 0 does not have: it has input channels 0 to 3", "vornctl info 0"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Lives for one case, so its simulator is gone before the next one starts. The cases without
    // devices rely on that: they need a radio directory that nothing serves.
    std::unique_ptr<DevsimProcess> sim;
    if (!c.devices.empty()) {
      sim = std::make_unique<DevsimProcess>(c.devices, c.simOptions);
      ASSERT_TRUE(sim->running());
    }
    const ProgramResult r = RunVornctl(c.args, c.env);
    EXPECT_EQ(r.exitCode, 1) << Describe(r);
    for (const std::string& part : c.message) EXPECT_TRUE(Contains(r.err, part)) << part << "\n" << Describe(r);
  }
  EXPECT_FALSE(std::filesystem::exists(dir / "x.csv"));
}

// A shared directory the library refuses: status names the reason and the
// way out instead of listing every slot as closed.
TEST(VornctlStatus, NamesWhyTheSharedDirectoryIsRefusedAndTheWayOut) {
  struct Case {
    const char* label;
    const char* plant;  // what is put at $XDG_RUNTIME_DIR/vorn
    const char* reason;
    const char* wayOut;
  };
  const Case cases[] = {
      {"open directory", "dir0755", "its mode is 0755, not 0700", "chmod 700"},
      {"symbolic link", "link", "it is a symbolic link, not a directory", "remove it"},
      {"regular file", "file", "it is not a directory", "remove it"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir runtime;
    // Makes the runtime directory itself private, so that the only thing left to object to is what
    // is put inside it.
    ASSERT_EQ(::chmod(runtime.path().c_str(), 0700), 0);
    const std::string planted = runtime / "vorn";
    const std::string plant = c.plant;
    if (plant == "dir0755") {
      ASSERT_EQ(::mkdir(planted.c_str(), 0755), 0);
      // mkdir's mode is reduced by the umask: with 077 the directory would come out as 0700, which
      // is accepted, and the case would test nothing. chmod sets 0755 whatever the umask is.
      ASSERT_EQ(::chmod(planted.c_str(), 0755), 0);
    } else if (plant == "link") {
      // The link leads to a directory that exists, so following it would work. The refusal must
      // come from its being a link.
      ASSERT_EQ(::symlink("/tmp", planted.c_str()), 0);
    } else {
      WriteFile(planted, "x");
    }
    const ProgramResult status = RunVornctl({"status"}, {{"XDG_RUNTIME_DIR", runtime.path()}});
    EXPECT_EQ(status.exitCode, 1) << Describe(status);
    EXPECT_TRUE(Contains(status.err, "refuses its shared directory " + planted + ": " + c.reason)) << status.err;
    EXPECT_TRUE(Contains(status.err, std::string("Way out: ") + c.wayOut)) << status.err;
    // A list of closed slots would look like an answer, although none of the shared state could be
    // read.
    EXPECT_FALSE(Contains(status.out, "StateClosed")) << status.out;
  }
  // A private one of the user's own is used: status lists the slots.
  TempDir runtime;
  // Nothing is planted this time: the runtime directory is private and empty. The run has to
  // succeed and list the slots, which shows that the refusals above came from the planted entries
  // and not from the changed XDG_RUNTIME_DIR.
  ASSERT_EQ(::chmod(runtime.path().c_str(), 0700), 0);
  const ProgramResult fine = RunVornctl({"status"}, {{"XDG_RUNTIME_DIR", runtime.path()}});
  EXPECT_EQ(fine.exitCode, 0) << Describe(fine);
  EXPECT_TRUE(Contains(fine.out, StatusLine("4848", 0, "StateClosed"))) << fine.out;
}

}  // namespace
}  // namespace vorn::testing
