// The simulator's entries in the radio directory, its exit paths and its
// command line.
#include <signal.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "devsim_harness.h"

namespace devsim_test {
namespace {

constexpr const char* kA = "00112233AABB";
constexpr const char* kB = "0011223344CC";

// The error code keeps a directory that cannot be opened from throwing; it gives an empty list, so
// an empty result does not prove that the directory exists. The names are sorted because the
// iterator promises no order.
std::vector<std::string> DirectoryEntries(const std::string& dir) {
  std::vector<std::string> names;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(dir, error)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

// One device and what its file must say. The rows cover each family's default class, and spellings
// that must be normalised: lower-case digits and colons in the address, and a decimal class, where
// 8663040 becomes 0x843000.
struct RegistrationCase {
  const char* device;  // the --device value
  const char* file;    // the address as the file name spells it
  const char* cls;
  const char* name;  // nullptr: not checked
};

constexpr RegistrationCase kRegistrations[] = {
    {"family=4848,address=00112233AABB", "00112233AABB", "0x882000", nullptr},
    {"family=osc,address=0011223344CC,name=Scope one", "0011223344CC", "0x884000", "Scope one"},
    {"family=4848,address=a1b2c3d4e5f6,class=0x1F0104", "A1B2C3D4E5F6", "0x1F0104", nullptr},
    {"family=osc,address=00:00:00:00:00:01,class=8663040,name=x", "000000000001", "0x843000", "x"},
};

TEST(Registration, WritesOneFileForEachDeviceWithItsClassPortAndName) {
  for (const RegistrationCase& c : kRegistrations) {
    // A failed EXPECT does not leave the loop by itself; stopping here keeps one fault from being
    // repeated for every later row.
    if (HasFailure()) break;
    SCOPED_TRACE(c.device);
    TempDir dir;
    SimProcess sim(dir, {"--device", c.device}, {c.file});
    ASSERT_TRUE(sim.running());
    const auto keys = ReadDeviceFile(sim.devicePath(c.file));
    ASSERT_TRUE(keys);
    // The values are compared as text, so the class must have the 0x prefix and upper-case digits,
    // not merely the right number.
    EXPECT_EQ(keys->at("class"), c.cls);
    if (c.name) {
      EXPECT_EQ(keys->at("name"), c.name);
    }
    HostLink link(sim.port(c.file));
    EXPECT_TRUE(link.connected()) << "nothing listens on the port of the device file";
    EXPECT_EQ(link.Handshake(), 'A');
    // Only the device file (and the control socket, which the test put
    // elsewhere) is in the radio directory: no temporary file is left.
    EXPECT_EQ(DirectoryEntries(sim.radio()), std::vector<std::string>{std::string(c.file) + ".device"});
  }
}

// Both sessions stay open at once, which shows that a new connection displaces only one on the
// same device. The word and channel counts in the replies prove that each port leads to its own
// family, and the report lists devices in command-line order.
TEST(Registration, ServesSeveralDevicesOfBothFamiliesEachOnItsOwnPort) {
  TempDir dir;
  SimProcess sim(dir, {"--device", "family=4848,address=00112233AABB", "--device", "family=osc,address=0011223344CC"},
                 {kA, kB});
  ASSERT_TRUE(sim.running());
  EXPECT_NE(sim.port(kA), sim.port(kB));
  Session a(sim.port(kA)), b(sim.port(kB));
  ASSERT_TRUE(a.ok && b.ok);
  EXPECT_EQ(a.reply.w(4), 0x4848);
  EXPECT_EQ(a.reply.w(7), 16);
  EXPECT_EQ(b.reply.w(4), 0x0705);
  EXPECT_EQ(b.reply.w(7), 2);
  const auto report = sim.Report();
  ASSERT_TRUE(report);
  EXPECT_EQ((*report)["devices"][0]["address"].s(), kA);
  EXPECT_EQ((*report)["devices"][1]["address"].s(), kB);
  EXPECT_EQ((*report)["devices"][1]["family"].s(), "osc");
}

enum class Ending { Terminate, Interrupt, Quit };

// Runs the same scenario for SIGTERM, SIGINT and the quit command, then checks what is left on
// disk: no device files, no control socket, and a complete report.
TEST(Registration, RemovesItsEntriesAndWritesTheReportAtEveryEnding) {
  for (Ending ending : {Ending::Terminate, Ending::Interrupt, Ending::Quit}) {
    if (HasFailure()) break;
    SCOPED_TRACE(static_cast<int>(ending));
    TempDir dir;
    SimProcess sim(dir, {"--device", "family=4848,address=00112233AABB", "--device", "family=osc,address=0011223344CC"},
                   {kA, kB});
    ASSERT_TRUE(sim.running());
    {
      // A connected host must not keep the simulator from ending.
      Session s(sim.port(kA));
      // The session lives until the end of this block, so its connection is open and its stream
      // running while the simulator is told to end and its exit is awaited.
      ASSERT_TRUE(s.ok);
      ASSERT_TRUE(StartStream(s.link));
      int code;
      if (ending == Ending::Quit) {
        EXPECT_EQ(sim.Control("quit"), "ok");
        code = sim.WaitExit();
      } else {
        code = sim.StopWith(ending == Ending::Terminate ? SIGTERM : SIGINT);
      }
      EXPECT_EQ(code, 0);
    }
    EXPECT_TRUE(DirectoryEntries(sim.radio()).empty());
    EXPECT_FALSE(std::filesystem::exists(sim.controlPath()));
    // The process is gone by now, so the report is read from the file it left behind.
    std::ifstream in(sim.reportPath());
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto report = JsonValue::Parse(text);
    ASSERT_TRUE(report) << text;
    EXPECT_EQ((*report)["devices"][0]["connections"]["accepted"].u(), 1u);
    // One write comes from opening the Session and one from StartStream. The stream is never
    // stopped by the host, which would have added a third.
    EXPECT_EQ((*report)["devices"][0]["received"]["param_write"].u(), 2u);
  }
}

// A file name alone does not make an entry the simulator's own: at exit it must leave alone both a
// file it never wrote and one that has since been replaced under a name it did write.
TEST(Registration, RemovesOnlyTheFilesItWrote) {
  TempDir dir;
  SimProcess sim(dir, {"--device", "family=4848,address=00112233AABB", "--device", "family=osc,address=0011223344CC"},
                 {kA, kB});
  ASSERT_TRUE(sim.running());
  // Another writer's device, and one of ours taken over by another writer.
  const std::string foreign = sim.radio() + "/FFEEDDCCBBAA.device";
  // The temporary stream closes at the end of the statement, so the content is on file before
  // anything else looks at it.
  std::ofstream(foreign) << "class=0x882000\nport=1\n";
  const std::string takenOver = sim.devicePath(kB);
  const std::string replacement = takenOver + ".new";
  std::ofstream(replacement) << "class=0x884000\nport=2\n";
  // The rename puts a different file under the old name. Writing into the existing file would have
  // changed its content but kept it the same file, which is another case.
  std::filesystem::rename(replacement, takenOver);
  EXPECT_EQ(sim.StopWith(SIGTERM), 0);
  // The file for kA is gone, while the replaced one for kB and the foreign one remain, in sorted
  // order.
  EXPECT_EQ(DirectoryEntries(sim.radio()),
            (std::vector<std::string>{std::string(kB) + ".device", "FFEEDDCCBBAA.device"}));
}

TEST(Registration, CreatesTheRadioDirectoryAndTheDefaultControlSocketInIt) {
  TempDir dir;
  // Without a control option the simulator must choose the socket's place itself, which is inside
  // the radio directory.
  SimProcess sim(dir, {"--device", "family=osc,address=0011223344CC"}, {kB}, /*addControl=*/false);
  ASSERT_TRUE(sim.running());
  struct stat info {};
  // lstat does not follow symbolic links, so a link to a directory or to a socket would not pass
  // the type checks.
  ASSERT_EQ(::lstat(sim.radio().c_str(), &info), 0);
  EXPECT_TRUE(S_ISDIR(info.st_mode));
  // Only the owner may enter the directory, and below only the owner may use the socket; the mask
  // strips the file type from the mode.
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  ASSERT_EQ(sim.controlPath(), sim.radio() + "/devsim.control");
  ASSERT_EQ(::lstat(sim.controlPath().c_str(), &info), 0);
  EXPECT_TRUE(S_ISSOCK(info.st_mode));
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_EQ(sim.Control("ping"), "ok");
  EXPECT_EQ(sim.StopWith(SIGTERM), 0);
  EXPECT_TRUE(DirectoryEntries(sim.radio()).empty());
}

struct UsageCase {
  std::vector<std::string> args;
  const char* message;  // a part of the message on stderr
};

// Each row has one thing wrong, and its message must name that thing. Several sit just past a
// limit: an address of 11 digits, a class of 0x1000000 that no longer fits 24 bits, 70000 channels
// where a 16-bit word ends at 65535, and a control path of 120 characters, more than a Unix socket
// address holds.
TEST(CommandLine, WrongOptionsAndValuesExitWithCode2AndAMessage) {
  TempDir dir;
  const std::string radio = dir.path() + "/radio";
  const std::string ok = "family=4848,address=00112233AABB";
  const UsageCase cases[] = {
      {{"--radio", radio, "--device", ok, "--frobnicate"}, "unknown option"},
      {{"--device", ok}, "--radio"},
      {{"--radio", radio}, "--device"},
      {{"--radio"}, "needs a value"},
      {{"--radio", radio, "--device", ok, "stray"}, "unknown option"},
      {{"--radio", radio, "--device", "address=00112233AABB"}, "family"},
      {{"--radio", radio, "--device", "family=4849,address=00112233AABB"}, "family"},
      {{"--radio", radio, "--device", "family=4848"}, "address"},
      {{"--radio", radio, "--device", "family=4848,address=00112233AAB"}, "address"},
      {{"--radio", radio, "--device", "family=4848,address=00112233AABG"}, "address"},
      {{"--radio", radio, "--device", ok, "--device", ok}, "twice"},
      {{"--radio", radio, "--device", ok + ",class=0x1000000"}, "class"},
      {{"--radio", radio, "--device", ok + ",channels=70000"}, "channels"},
      {{"--radio", radio, "--device", ok + ",passkey=123"}, "passkey"},
      {{"--radio", radio, "--device", ok + ",colour=red"}, "unknown key"},
      {{"--radio", radio, "--device", ok + ",channels"}, "key=value"},
      {{"--radio", radio, "--device", ok, "--rate", "0"}, "--rate"},
      {{"--radio", radio, "--device", ok, "--rate", "fast"}, "--rate"},
      {{"--radio", radio, "--device", ok, "--fault", "lose=x"}, "fault"},
      {{"--radio", radio, "--device", ok, "--fault", "explode"}, "unknown fault"},
      {{"--radio", radio, "--device", ok, "--fault", "silent@FFEEDDCCBBAA"}, "no device"},
      {{"--radio", radio, "--device", ok, "--fault", "refuse=1"}, "no value"},
      {{"--radio", radio, "--device", ok, "--control", std::string(120, 'c')}, "too long"},
  };
  for (const UsageCase& c : cases) {
    if (HasFailure()) break;
    std::string joined;
    for (const std::string& a : c.args) joined += a + " ";
    SCOPED_TRACE(joined);
    const RunResult result = RunToExit(dir, c.args);
    EXPECT_EQ(result.exitCode, 2);
    EXPECT_NE(result.standardError.find(c.message), std::string::npos) << result.standardError;
    // The rows share this directory, so it must still be absent after each of them; a row that
    // created it would spoil the check for those that follow.
    EXPECT_FALSE(std::filesystem::exists(radio)) << "a refused command line must not register anything";
  }
}

// Help works without the otherwise required --radio and --device, and goes to standard output,
// whereas the usage errors above go to standard error.
TEST(CommandLine, HelpDescribesTheOptionsAndExitsWithCode0) {
  TempDir dir;
  const RunResult result = RunToExit(dir, {"--help"});
  EXPECT_EQ(result.exitCode, 0);
  for (const char* word : {"--radio", "--device", "--rate", "--control", "--report", "--fault", "restart-at"}) {
    EXPECT_NE(result.standardOutput.find(word), std::string::npos) << word;
  }
}

}  // namespace
}  // namespace devsim_test
