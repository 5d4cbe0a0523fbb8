// vornctl publish and record --from against real nats-server processes the
// test starts on loopback, with vorn-devsim devices: the file's frames equal
// the devices' frames, lost marks lie exactly where the devices lost
// packets, no block is there twice or missing, whatever happens between:
// the broker killed and started again, a recorder that joins late or is
// stopped for a while, a device's link dropping; and a publisher with wrong
// credentials is refused with a clear error that shows no secret.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "broker_process.h"
#include "json_value.h"
#include "process_runner.h"
#include "sim_radio.h"

namespace vorn::testing {
namespace {

using devsim_test::JsonValue;

const std::string kDeviceA = "family=4848,address=00A0B0C0D0E1,name=rig bench a";
const std::string kDeviceB = "family=4848,address=00A0B0C0D0E2,name=rig bench b";

std::string Describe(const ProgramResult& r) {
  return "exit " + std::to_string(r.exitCode) + " signal " + std::to_string(r.signal) + "\n--- stdout\n" +
         r.out.substr(0, 4000) + "--- stderr\n" + r.err.substr(0, 4000);
}

bool HaveH5py() { return RunProgram({VORN_PYTHON3, "-c", "import h5py, numpy"}).exitCode == 0; }

#define SKIP_WITHOUT_TOOLS()                                                                \
  if (!HaveBroker()) GTEST_SKIP() << "nats-server is not installed (scripts/install-deps)"; \
  if (std::string(VORN_PYTHON3).empty() || !HaveH5py()) GTEST_SKIP() << "python3 with h5py is missing"

std::vector<std::string> Vornctl(std::vector<std::string> args) {
  args.insert(args.begin(), VORNCTL_PATH);
  return args;
}

ProgramResult RunVornctl(const std::vector<std::string>& args, const EnvironmentChanges& changes = {}) {
  return RunProgram(Vornctl(args), changes);
}

std::vector<std::string> Publish(const BrokerProcess& broker, const std::vector<std::string>& numbers,
                                 const std::vector<std::string>& more) {
  std::vector<std::string> args = {"publish"};
  args.insert(args.end(), numbers.begin(), numbers.end());
  args.insert(args.end(), {"--to", broker.url(), "--rig", "lab", "--channels", "0x3", "--stream-bytes", "268435456"});
  if (std::find(more.begin(), more.end(), "--host") == more.end()) args.insert(args.end(), {"--host", "bench1"});
  args.insert(args.end(), more.begin(), more.end());
  return args;
}

std::vector<std::string> Record(const BrokerProcess& broker, const std::string& out) {
  return {"record", "--from", broker.url(), "--rig", "lab", "--until-end", "--out", out};
}

// What check_rig_recording.py finds, group by group.
JsonValue CheckFile(const std::string& path, const std::string& lostCounters = "{}") {
  const ProgramResult r = RunProgram(
      {VORN_PYTHON3, std::string(VORN_SOURCE_DIR) + "/tests/rig/check_rig_recording.py", path, lostCounters});
  EXPECT_EQ(r.exitCode, 0) << Describe(r);
  const auto report = JsonValue::Parse(r.out);
  EXPECT_TRUE(report.has_value()) << r.out;
  return report ? *report : JsonValue{};
}

// The most messages a publisher's status lines said were waiting.
std::size_t MostSpooled(const std::string& out) {
  std::size_t most = 0;
  for (std::size_t at = out.find("spooled "); at != std::string::npos; at = out.find("spooled ", at + 1)) {
    most = std::max<std::size_t>(most, std::strtoul(out.c_str() + at + 8, nullptr, 10));
  }
  return most;
}

std::size_t Count(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// Records the rig until every run ended into `path` and answers what
// check_rig_recording.py finds there.
JsonValue RecordAndCheck(const BrokerProcess& broker, const std::string& path, const std::string& lostCounters = "{}") {
  const ProgramResult recorded = RunVornctl(Record(broker, path));
  EXPECT_EQ(recorded.exitCode, 0) << Describe(recorded);
  return CheckFile(path, lostCounters);
}

// A group that holds the waveform exactly, lost marks where expected, every
// block once and the run's end.
void ExpectWhole(const JsonValue& group, std::uint64_t leastFrames, std::uint64_t lostPackets = 0) {
  EXPECT_GE(group["frames"].u(), leastFrames);
  EXPECT_EQ(group["width"].u(), 2u);
  EXPECT_EQ(group["first_mismatch"].i(), -1);
  EXPECT_TRUE(group["lost_matches"].b());
  EXPECT_EQ(group["lost_frames"].u(), lostPackets * 252 / 2);
  EXPECT_EQ(group["lost_packets"].u(), lostPackets);
  EXPECT_EQ(group["missing_blocks"].u(), 0u);
  // Resends carry their message id: the broker keeps one copy.
  EXPECT_EQ(group["duplicates_dropped"].u(), 0u);
  EXPECT_EQ(group["run_ended"].u(), 1u);
  EXPECT_TRUE(group["arrivals_increasing"].b());
}

class Rig : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!HaveBroker() || std::string(VORN_PYTHON3).empty() || !HaveH5py()) return;
    broker_ = std::make_unique<BrokerProcess>(dir_.path(), users_);
    ASSERT_TRUE(broker_->Start()) << broker_->Log();
  }
  TempDir dir_;
  std::vector<BrokerUser> users_;
  std::unique_ptr<BrokerProcess> broker_;
};

// The publishes as they go, and with every 7th one's answer taken for lost:
// its resend reaches the stream after later blocks of its device. The file
// holds each block once, in order, and takes none of them for lost or
// repeated either way.
class RigPublishes : public Rig, public ::testing::WithParamInterface<const char*> {};

INSTANTIATE_TEST_SUITE_P(Answers, RigPublishes, ::testing::Values("", "7"),
                         [](const auto& info) { return std::string(*info.param ? "SomeHeldBack" : "AllAnswered"); });

TEST_P(RigPublishes, TheFileHoldsEachDevicesFramesOnceInOrderWithLostMarksWhereTheDeviceLostPackets) {
  SKIP_WITHOUT_TOOLS();
  DevsimProcess sim({kDeviceA, kDeviceB}, {"--rate", "1000", "--fault", "lose=40-41,100"});
  ASSERT_TRUE(sim.running());
  const std::string holdBack = GetParam();
  const ProgramResult published =
      RunVornctl(Publish(*broker_, {"0", "1"}, {"--samples", "40000"}),
                 {{"VORN_RIG_TEST_HOLD_BACK", holdBack.empty() ? std::nullopt : std::optional(holdBack)}});
  ASSERT_EQ(published.exitCode, 0) << Describe(published);
  EXPECT_TRUE(Contains(published.out, "3 packets lost, 0 samples lost to the spool")) << published.out;
  if (!holdBack.empty()) {
    EXPECT_FALSE(Contains(published.out, "(0 sent again")) << published.out;
  }
  const JsonValue file =
      RecordAndCheck(*broker_, dir_ / "rig.h5", R"({"bench1.4848-0": [40, 41, 100], "bench1.4848-1": [40, 41, 100]})");
  for (const char* name : {"bench1.4848-0", "bench1.4848-1"}) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(file.has(name));
    ExpectWhole(file[name], 40000, 3);
    EXPECT_EQ(file[name]["host"].s(), "bench1");
    EXPECT_EQ(file[name]["family"].s(), "4848");
    EXPECT_EQ(file[name]["library_version"].s(), "Driver BTH for ADC 4848 version 4.0.11");
    // Measured from the arrivals on a loaded machine: plausible, no more.
    EXPECT_GT(file[name]["sample_rate_mhz"].u(), 1000u * 252 / 2 * 1000 / 3);
  }
  EXPECT_EQ(file["bench1.4848-0"]["address"].s(), "00:A0:B0:C0:D0:E1");
  EXPECT_EQ(file["bench1.4848-1"]["device_text"].s(), "rig bench b");
  EXPECT_EQ(file["bench1.4848-0"]["lost_samples_by_cause"]["1"].u(), 3u * 252);
  // The journal gave every packet's arrival, not only the looks' times.
  EXPECT_TRUE(Contains(published.out, "from the acquisition journal")) << published.out;
  EXPECT_GE(file["bench1.4848-0"]["arrivals"].u(), file["bench1.4848-0"]["frames"].u() * 2 / 252 * 9 / 10);
}

// 301 packets in a row never sent: more than the library fills with zeros,
// so the ring holds nothing for them nor for the packet that showed the
// jump. The file still has a frame for each of the device's frames, those
// of the 302 packets zero and marked lost, the rest the waveform.
TEST_F(Rig, AJumpOfThePacketCounterBeyondTheFillLimitIsALostRangeOfItsLength) {
  SKIP_WITHOUT_TOOLS();
  DevsimProcess sim({kDeviceA}, {"--rate", "1000", "--fault", "lose=100-400"});
  ASSERT_TRUE(sim.running());
  const ProgramResult published = RunVornctl(Publish(*broker_, {"0"}, {"--samples", "80000"}));
  ASSERT_EQ(published.exitCode, 0) << Describe(published);
  std::string lost = "[";
  for (int counter = 100; counter <= 401; ++counter) lost += std::to_string(counter) + (counter < 401 ? "," : "]");
  const JsonValue file = RecordAndCheck(*broker_, dir_ / "rig.h5", R"({"bench1.4848-0": )" + lost + "}");
  ASSERT_TRUE(file.has("bench1.4848-0"));
  ExpectWhole(file["bench1.4848-0"], 80000, 302);
}

TEST_F(Rig, ABrokerKilledAndStartedAgainMidRunLosesNothingAndTheResendsAreDropped) {
  SKIP_WITHOUT_TOOLS();
  DevsimProcess sim({kDeviceA}, {"--rate", "400", "--fault", "lose=700"});
  ASSERT_TRUE(sim.running());
  RunningProgram publisher(Vornctl(Publish(*broker_, {"0"}, {"--seconds", "7"})));
  ASSERT_TRUE(publisher.AwaitLine("started"));
  ASSERT_TRUE(publisher.AwaitLine("published"));  // the first second's line
  broker_->Kill();
  std::this_thread::sleep_for(std::chrono::seconds(2));
  ASSERT_TRUE(broker_->Start()) << broker_->Log();
  const ProgramResult published = publisher.Wait();
  ASSERT_EQ(published.exitCode, 0) << Describe(published);
  EXPECT_TRUE(Contains(published.out, "0 samples lost to the spool")) << published.out;
  EXPECT_FALSE(Contains(published.out, "(0 sent again")) << published.out;
  const JsonValue file = RecordAndCheck(*broker_, dir_ / "rig.h5", R"({"bench1.4848-0": [700]})");
  ASSERT_TRUE(file.has("bench1.4848-0"));
  ExpectWhole(file["bench1.4848-0"], 6 * 400 * 252 / 2 * 8 / 10, 1);
  EXPECT_EQ(file["bench1.4848-0"]["duplicates_dropped"].u(), 0u);
}

TEST_F(Rig, ARecorderThatJoinsLateAndOneThatWaitedForTheRigAndWasStoppedForFiveSecondsGetEveryBlock) {
  SKIP_WITHOUT_TOOLS();
  DevsimProcess sim({kDeviceA}, {"--rate", "400", "--fault", "lose=300"});
  ASSERT_TRUE(sim.running());
  // This one starts before the rig has a publisher: it waits for it.
  RunningProgram stopped(Vornctl(Record(*broker_, dir_ / "stopped.h5")));
  ASSERT_TRUE(stopped.AwaitLine("waiting for the rig"));
  RunningProgram publisher(Vornctl(Publish(*broker_, {"0"}, {"--seconds", "13"})));
  ASSERT_TRUE(publisher.AwaitLine("started"));
  ASSERT_TRUE(stopped.AwaitLine("recording bench1.4848-0"));
  std::this_thread::sleep_for(std::chrono::seconds(2));
  stopped.Signal(SIGSTOP);
  std::this_thread::sleep_for(std::chrono::seconds(5));
  stopped.Signal(SIGCONT);
  std::this_thread::sleep_for(std::chrono::seconds(3));  // 10 s after the start
  const ProgramResult late = RunVornctl(Record(*broker_, dir_ / "late.h5"));
  const ProgramResult published = publisher.Wait();
  const ProgramResult first = stopped.Wait();
  ASSERT_EQ(published.exitCode, 0) << Describe(published);
  for (const auto& [name, result] : {std::pair{"late", &late}, std::pair{"stopped", &first}}) {
    SCOPED_TRACE(name);
    ASSERT_EQ(result->exitCode, 0) << Describe(*result);
    const JsonValue file = CheckFile(dir_ / (std::string(name) + ".h5"), R"({"bench1.4848-0": [300]})");
    ASSERT_TRUE(file.has("bench1.4848-0")) << result->out;
    ExpectWhole(file["bench1.4848-0"], 12 * 400 * 252 / 2 * 8 / 10, 1);
  }
}

// Killed (SIGKILL) while it works through a backlog, after it acknowledged
// blocks, a recorder started again on the same durable consumer writes
// exactly the rest into its new file: the two files hold every frame once,
// the second beginning where the first ends.
TEST_F(Rig, ARecorderKilledAndStartedAgainOnItsConsumerWritesExactlyTheRest) {
  SKIP_WITHOUT_TOOLS();
  DevsimProcess sim({kDeviceA, kDeviceB}, {"--rate", "1000", "--fault", "lose=300"});
  ASSERT_TRUE(sim.running());
  RunningProgram publisher(Vornctl(Publish(*broker_, {"0", "1"}, {"--seconds", "8"})));
  ASSERT_TRUE(publisher.AwaitLine("started"));
  std::vector<std::string> first = Record(*broker_, dir_ / "first.h5");
  first.insert(first.end(), {"--consumer", "desk"});
  RunningProgram killed(Vornctl(first));
  ASSERT_TRUE(killed.AwaitLine("recording bench1.4848-1"));
  std::this_thread::sleep_for(std::chrono::seconds(2));
  // Stopped for a while, it has a backlog to work through when it goes on:
  // it is killed amid that.
  killed.Signal(SIGSTOP);
  std::this_thread::sleep_for(std::chrono::seconds(3));
  killed.Signal(SIGCONT);
  std::this_thread::sleep_for(std::chrono::milliseconds(15));
  killed.Signal(SIGKILL);
  EXPECT_EQ(killed.Wait().signal, SIGKILL);
  std::vector<std::string> again = Record(*broker_, dir_ / "second.h5");
  again.insert(again.end(), {"--consumer", "desk"});
  const ProgramResult recorded = RunVornctl(again);
  ASSERT_EQ(recorded.exitCode, 0) << Describe(recorded);
  ASSERT_EQ(publisher.Wait().exitCode, 0);
  const JsonValue before = CheckFile(dir_ / "first.h5", R"({"bench1.4848-0": [300], "bench1.4848-1": [300]})");
  const JsonValue rest = CheckFile(dir_ / "second.h5", R"({"bench1.4848-0": [300], "bench1.4848-1": [300]})");
  for (const char* name : {"bench1.4848-0", "bench1.4848-1"}) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(before.has(name) && rest.has(name)) << recorded.out;
    for (const JsonValue* group : {&before[name], &rest[name]}) {
      EXPECT_EQ((*group)["first_mismatch"].i(), -1);
      EXPECT_TRUE((*group)["lost_matches"].b());
      EXPECT_EQ((*group)["duplicates_dropped"].u(), 0u);
      EXPECT_EQ((*group)["missing_blocks"].u(), 0u);
    }
    // How far the first recorder got before the kill depends on the machine;
    // that it wrote part of the run, and the second exactly the rest, does not.
    EXPECT_GT(before[name]["frames"].u(), 0u);
    EXPECT_EQ(rest[name]["first_frame"].u(), before[name]["frames"].u());
    EXPECT_EQ(rest[name]["run_ended"].u(), 1u);
    EXPECT_GE(before[name]["frames"].u() + rest[name]["frames"].u(), 7u * 1000 * 252 / 2 * 8 / 10);
    EXPECT_EQ(before[name]["lost_packets"].u() + rest[name]["lost_packets"].u(), 1u);
  }
}

// The dropped device is started again once it is back: its run goes on in
// the file, the break a range lost to the link where its first stream's
// packets end, the new stream's waveform (from the device's counter 1
// again) after it.
TEST_F(Rig, ADeviceWhoseLinkDropsGoesOnInItsRunAfterARangeLostToTheLink) {
  SKIP_WITHOUT_TOOLS();
  DevsimProcess sim({kDeviceA, kDeviceB}, {"--rate", "400", "--fault", "lose=200"});
  ASSERT_TRUE(sim.running());
  RunningProgram publisher(Vornctl(Publish(*broker_, {"0", "1"}, {"--seconds", "9"})));
  ASSERT_TRUE(publisher.AwaitLine("published"));
  ASSERT_EQ(sim.Control("fault drop@00A0B0C0D0E2"), "ok");
  const ProgramResult published = publisher.Wait();
  ASSERT_EQ(published.exitCode, 0) << Describe(published);
  EXPECT_TRUE(Contains(published.out, "device 1: the link dropped: starting it again")) << published.out;
  EXPECT_TRUE(Contains(published.out, "device 1: recording again after")) << published.out;
  EXPECT_FALSE(Contains(published.out, "ended early")) << published.out;
  const JsonValue file =
      RecordAndCheck(*broker_, dir_ / "rig.h5", R"({"bench1.4848-0": [200], "bench1.4848-1": [200]})");
  ASSERT_TRUE(file.has("bench1.4848-0") && file.has("bench1.4848-1"));
  ExpectWhole(file["bench1.4848-0"], 8 * 400 * 252 / 2 * 8 / 10, 1);
  const JsonValue& dropped = file["bench1.4848-1"];
  // Every frame is the device's: its first stream's, one frame lost to the
  // link, its second stream's, the lost packets marked in each.
  EXPECT_EQ(dropped["first_mismatch"].i(), -1);
  EXPECT_TRUE(dropped["lost_matches"].b());
  EXPECT_EQ(dropped["missing_blocks"].u(), 0u);
  EXPECT_EQ(dropped["duplicates_dropped"].u(), 0u);
  EXPECT_EQ(dropped["run_ended"].u(), 1u);
  EXPECT_TRUE(dropped["arrivals_increasing"].b());
  ASSERT_EQ(dropped["link_lost_first_samples"].size(), 1u);
  const std::uint64_t breakAt = dropped["link_lost_first_samples"][0].u();
  // Where the first stream's whole packets end, after the counter 200 the
  // device lost in it (the drop came after the first second).
  EXPECT_EQ(breakAt % 252, 0u);
  EXPECT_GT(breakAt, 200u * 252);
  EXPECT_EQ(dropped["lost_samples_by_cause"]["4"].u(), 2u);
  // The run went on well past the drop: the second stream holds seconds.
  EXPECT_GT(dropped["frames"].u(), breakAt / 2 + 2 * 400 * 252 / 2);
  EXPECT_GE(dropped["lost_packets"].u(), 1u);
}

// A dropped device that does not come back within the heal limit ends its
// run in the file where its stream broke, while the other goes on.
TEST_F(Rig, ADeviceWhoseLinkStaysDownBeyondTheHealLimitEndsItsRunWhileTheOtherGoesOn) {
  SKIP_WITHOUT_TOOLS();
  DevsimProcess sim({kDeviceA, kDeviceB}, {"--rate", "400", "--fault", "lose=200"});
  ASSERT_TRUE(sim.running());
  RunningProgram publisher(Vornctl(Publish(*broker_, {"0", "1"}, {"--seconds", "5", "--heal-limit", "1"})));
  ASSERT_TRUE(publisher.AwaitLine("published"));
  ASSERT_EQ(sim.Control("fault offline@00A0B0C0D0E2"), "ok");
  ASSERT_EQ(sim.Control("fault drop@00A0B0C0D0E2"), "ok");
  const ProgramResult published = publisher.Wait();
  EXPECT_EQ(published.exitCode, 1) << Describe(published);
  EXPECT_TRUE(Contains(published.out, "ended early: device 1: the acquisition did not come back within 1 s"))
      << published.out;
  const JsonValue file =
      RecordAndCheck(*broker_, dir_ / "rig.h5", R"({"bench1.4848-0": [200], "bench1.4848-1": [200]})");
  ASSERT_TRUE(file.has("bench1.4848-0") && file.has("bench1.4848-1"));
  ExpectWhole(file["bench1.4848-0"], 4 * 400 * 252 / 2 * 8 / 10, 1);
  // The dropped device's frames up to the drop, then its run's end.
  ExpectWhole(file["bench1.4848-1"], 400 * 252 / 2 / 2, 1);
  EXPECT_LT(file["bench1.4848-1"]["frames"].u(), file["bench1.4848-0"]["frames"].u() * 9 / 10);
}

TEST_F(Rig, WhatTheSpoolCannotHoldWhileTheBrokerIsAwayArrivesAsALostRangeOfItsCause) {
  SKIP_WITHOUT_TOOLS();
  DevsimProcess sim({kDeviceA}, {"--rate", "400"});
  ASSERT_TRUE(sim.running());
  // A spool of 256 KiB in memory and none on disk: about 0.4 s of blocks.
  RunningProgram publisher(
      Vornctl(Publish(*broker_, {"0"}, {"--seconds", "7", "--spool-memory", "262144", "--spool-file", "0"})));
  ASSERT_TRUE(publisher.AwaitLine("started"));
  ASSERT_TRUE(publisher.AwaitLine("published"));
  broker_->Kill();
  std::this_thread::sleep_for(std::chrono::seconds(3));
  ASSERT_TRUE(broker_->Start()) << broker_->Log();
  const ProgramResult published = publisher.Wait();
  ASSERT_EQ(published.exitCode, 0) << Describe(published);
  EXPECT_FALSE(Contains(published.out, " 0 samples lost to the spool")) << published.out;
  const JsonValue file = RecordAndCheck(*broker_, dir_ / "rig.h5");
  ASSERT_TRUE(file.has("bench1.4848-0"));
  const JsonValue& group = file["bench1.4848-0"];
  // Every frame is there: the waveform where it was carried, zeros marked
  // lost where the spool had no room, nothing unaccounted for.
  EXPECT_EQ(group["first_mismatch"].i(), -1);
  EXPECT_TRUE(group["lost_matches"].b());
  EXPECT_EQ(group["missing_blocks"].u(), 0u);
  EXPECT_EQ(group["run_ended"].u(), 1u);
  const std::uint64_t spoolLost = group["lost_samples_by_cause"]["3"].u();
  EXPECT_GT(spoolLost, 400u * 252);  // more than a second of the three
  EXPECT_TRUE(Contains(published.out, std::to_string(spoolLost) + " samples lost to the spool")) << published.out;
  EXPECT_GE(group["frames"].u(), 6u * 400 * 252 / 2 * 8 / 10);
}

class RigWithUsers : public Rig {
 protected:
  void SetUp() override {
    users_ = {{"bench", "s3cret-pass"}};
    Rig::SetUp();
  }
};

TEST_F(RigWithUsers, APublisherWithWrongCredentialsIsRefusedClearlyAndNoSecretIsShown) {
  SKIP_WITHOUT_TOOLS();
  DevsimProcess sim({kDeviceA}, {"--rate", "400"});
  ASSERT_TRUE(sim.running());
  const std::vector<std::string> args = Publish(*broker_, {"0"}, {"--samples", "2000"});
  const ProgramResult wrong = RunVornctl(args, {{"VORN_RIG_USER", "bench"}, {"VORN_RIG_PASSWORD", "not-the-pass"}});
  EXPECT_EQ(wrong.exitCode, 1) << Describe(wrong);
  EXPECT_TRUE(Contains(wrong.err, "refused the credentials")) << Describe(wrong);
  EXPECT_FALSE(Contains(wrong.out + wrong.err, "not-the-pass")) << Describe(wrong);
  const ProgramResult none = RunVornctl(args, {{"VORN_RIG_USER", std::nullopt}, {"VORN_RIG_PASSWORD", std::nullopt}});
  EXPECT_EQ(none.exitCode, 1) << Describe(none);
  EXPECT_TRUE(Contains(none.err, "refused the credentials")) << Describe(none);
  // A password in the URL is refused before anything is sent.
  std::vector<std::string> inUrl = args;
  inUrl[3] = "nats://bench:s3cret-pass@127.0.0.1:1";
  const ProgramResult url = RunVornctl(inUrl);
  EXPECT_EQ(url.exitCode, 1) << Describe(url);
  EXPECT_TRUE(Contains(url.err, "holds a password")) << Describe(url);
  EXPECT_FALSE(Contains(url.err, "s3cret")) << Describe(url);
  const ProgramResult right = RunVornctl(args, {{"VORN_RIG_USER", "bench"}, {"VORN_RIG_PASSWORD", "s3cret-pass"}});
  EXPECT_EQ(right.exitCode, 0) << Describe(right);
  EXPECT_FALSE(Contains(right.out + right.err, "s3cret")) << Describe(right);
}

}  // namespace
}  // namespace vorn::testing

namespace vorn::testing {
namespace {

TEST_F(Rig, TheMonitorShowsEachPublishedDeviceLiveWithItsRateAndLosses) {
  SKIP_WITHOUT_TOOLS();
  DevsimProcess sim({kDeviceA, kDeviceB}, {"--rate", "400", "--fault", "lose=100@00A0B0C0D0E2"});
  ASSERT_TRUE(sim.running());
  RunningProgram publisher(Vornctl(Publish(*broker_, {"0", "1"}, {"--seconds", "6"})));
  ASSERT_TRUE(publisher.AwaitLine("started"));
  const ProgramResult monitor = RunVornctl({"monitor", "--from", broker_->url(), "--rig", "lab", "--seconds", "3.5"});
  ASSERT_EQ(monitor.exitCode, 0) << Describe(monitor);
  const std::string last = monitor.out.substr(monitor.out.rfind("bench1.4848-0"));
  EXPECT_TRUE(Contains(last, " up ")) << monitor.out;
  EXPECT_TRUE(Contains(last.substr(last.find("bench1.4848-1")), "lost 1 ")) << monitor.out;
  EXPECT_TRUE(Contains(last, "packets/s")) << monitor.out;
  // Watching takes nothing from a recording: it acknowledged nothing.
  EXPECT_EQ(publisher.Wait().exitCode, 0);
  const JsonValue file = RecordAndCheck(*broker_, dir_ / "rig.h5", R"({"bench1.4848-1": [100]})");
  ExpectWhole(file["bench1.4848-0"], 5 * 400 * 252 / 2 * 8 / 10);
  ExpectWhole(file["bench1.4848-1"], 5 * 400 * 252 / 2 * 8 / 10, 1);
}

}  // namespace
}  // namespace vorn::testing

namespace vorn::testing {
namespace {

bool Root() { return ::geteuid() == 0; }

// A system program's path (the tests spawn without a search of PATH).
std::string SystemProgram(const std::string& name) {
  for (const char* dir : {"/usr/sbin/", "/usr/bin/", "/sbin/", "/bin/"}) {
    if (::access((dir + name).c_str(), X_OK) == 0) return dir + name;
  }
  return name;
}

// A second host's settings: a library namespace of its own beside the
// test's, for a publisher that opens other devices of the same radio.
EnvironmentChanges SecondHost() {
  const char* own = std::getenv("VORN_NAMESPACE");
  return {{"VORN_NAMESPACE", std::string(own != nullptr ? own : "t") + "b"}};
}

TEST_F(Rig, TwoHostsWhoseClocksAreTwelveSecondsApartShareOneTimeAxisInTheFile) {
  SKIP_WITHOUT_TOOLS();
  if (!Root() ||
      RunProgram({SystemProgram("unshare"), "-T", "--monotonic=12", "--boottime=12", "--fork", "true"}).exitCode != 0)
    GTEST_SKIP() << "time namespaces need root and unshare --time: not available here";
  DevsimProcess sim({kDeviceA, kDeviceB}, {"--rate", "400"});
  ASSERT_TRUE(sim.running());
  RunningProgram near(Vornctl(Publish(*broker_, {"0"}, {"--seconds", "8", "--host", "near"})));
  // The other host's monotonic clock runs 12 s ahead of this one's.
  std::vector<std::string> farArgs = {SystemProgram("unshare"), "-T", "--monotonic=12", "--boottime=12", "--fork"};
  for (const std::string& a : Vornctl(Publish(*broker_, {"1"}, {"--seconds", "8", "--host", "far"})))
    farArgs.push_back(a);
  RunningProgram far(farArgs, SecondHost());
  ASSERT_TRUE(near.AwaitLine("started"));
  ASSERT_TRUE(far.AwaitLine("started"));
  const ProgramResult recorded = RunVornctl(Record(*broker_, dir_ / "rig.h5"));
  ASSERT_EQ(recorded.exitCode, 0) << Describe(recorded);
  ASSERT_EQ(near.Wait().exitCode, 0);
  ASSERT_EQ(far.Wait().exitCode, 0);
  const JsonValue file = CheckFile(dir_ / "rig.h5");
  ASSERT_TRUE(file.has("near.4848-0") && file.has("far.4848-1")) << recorded.out;
  ExpectWhole(file["near.4848-0"], 7 * 400 * 252 / 2 * 8 / 10);
  ExpectWhole(file["far.4848-1"], 7 * 400 * 252 / 2 * 8 / 10);
  const JsonValue& probes = file["clock_probes"];
  ASSERT_TRUE(probes.has("near") && probes.has("far")) << recorded.out;
  // The probes measure each host's clock within half a round trip.
  const std::int64_t farOffset = probes["far"]["offset_ns"].i();
  const std::int64_t nearOffset = probes["near"]["offset_ns"].i();
  EXPECT_LT(std::llabs(farOffset - 12'000'000'000), 1'000'000) << farOffset;
  EXPECT_LT(std::llabs(nearOffset), 1'000'000) << nearOffset;
  EXPECT_LT(probes["far"]["round_trip_ns"].i(), 2'000'000);
  // The two runs started within a second or so of each other: their
  // host times are 12 s apart, their times on the file's axis are not.
  const std::int64_t hostApart =
      file["far.4848-1"]["first_arrival_host_ns"].i() - file["near.4848-0"]["first_arrival_host_ns"].i();
  const std::int64_t axisApart =
      file["far.4848-1"]["first_arrival_local_ns"].i() - file["near.4848-0"]["first_arrival_local_ns"].i();
  EXPECT_GT(hostApart, 10'000'000'000);
  EXPECT_LT(std::llabs(axisApart), 2'000'000'000);
  EXPECT_LT(std::llabs(axisApart - (hostApart - farOffset + nearOffset)), 1'000'000);
}

// A network namespace joined to this one by a veth pair, with addresses of
// the test's own: a publishing host whose link the test can cut. Removed
// (with its end of the pair) when it goes.
class NetworkHost {
 public:
  NetworkHost() {
    const std::string id = std::to_string(::getpid() % 100000);
    name_ = "vr" + id;
    const int subnet = static_cast<int>(::getpid() % 250) + 2;
    hostAddress_ = "10.213." + std::to_string(subnet) + ".2";
    brokerAddress_ = "10.213." + std::to_string(subnet) + ".1";
    outside_ = "vr" + id + "o";
    const std::vector<std::vector<std::string>> steps = {
        {SystemProgram("ip"), "netns", "add", name_},
        {SystemProgram("ip"), "link", "add", outside_, "type", "veth", "peer", "name", "vr" + id + "i"},
        {SystemProgram("ip"), "link", "set", "vr" + id + "i", "netns", name_},
        {SystemProgram("ip"), "addr", "add", brokerAddress_ + "/30", "dev", outside_},
        {SystemProgram("ip"), "link", "set", outside_, "up"},
        {SystemProgram("ip"), "netns", "exec", name_, "ip", "addr", "add", hostAddress_ + "/30", "dev",
         "vr" + id + "i"},
        {SystemProgram("ip"), "netns", "exec", name_, "ip", "link", "set", "vr" + id + "i", "up"},
        {SystemProgram("ip"), "netns", "exec", name_, "ip", "link", "set", "lo", "up"}};
    for (const auto& step : steps) {
      const ProgramResult r = RunProgram(step, {}, 10000);
      if (r.exitCode != 0) {
        problem_ = "'" + step[0] + " " + step[1] + " " + step[2] + "' failed: " + r.err;
        return;
      }
    }
  }
  ~NetworkHost() {
    RunProgram({SystemProgram("ip"), "link", "del", outside_}, {}, 10000);
    RunProgram({SystemProgram("ip"), "netns", "del", name_}, {}, 10000);
  }
  const std::string& problem() const { return problem_; }
  const std::string& brokerAddress() const { return brokerAddress_; }
  std::vector<std::string> Inside(const std::vector<std::string>& argv) const {
    std::vector<std::string> all = {SystemProgram("ip"), "netns", "exec", name_};
    all.insert(all.end(), argv.begin(), argv.end());
    return all;
  }
  bool SetLink(bool up) const {
    return RunProgram({SystemProgram("ip"), "link", "set", outside_, up ? "up" : "down"}, {}, 10000).exitCode == 0;
  }

 private:
  std::string name_, outside_, hostAddress_, brokerAddress_, problem_;
};

TEST(RigNetwork, APublishingHostCutOffForThreeSecondsLosesNothing) {
  if (!HaveBroker() || std::string(VORN_PYTHON3).empty() || !HaveH5py()) GTEST_SKIP() << "nats-server or h5py missing";
  if (!Root()) GTEST_SKIP() << "network namespaces need root";
  NetworkHost host;
  if (!host.problem().empty()) GTEST_SKIP() << "no network namespace here: " << host.problem();
  TempDir dir;
  BrokerProcess broker(dir.path(), {}, host.brokerAddress());
  ASSERT_TRUE(broker.Start()) << broker.Log();
  // The host's devices are on its own loopback: the simulator runs inside.
  std::vector<std::string> simArgs = {VORN_DEVSIM_PATH, "--radio",  RadioDirectory(), "--rate", "400",
                                      "--fault",        "lose=800", "--device",       kDeviceA};
  RunningProgram sim(host.Inside(simArgs));
  ASSERT_TRUE(sim.AwaitLine("control", 15000) || sim.AwaitErrorLine("control", 1000)) << Describe(sim.Wait(2000));
  RunningProgram publisher(host.Inside(Vornctl(Publish(broker, {"0"}, {"--seconds", "8"}))));
  ASSERT_TRUE(publisher.AwaitLine("started", 30000)) << Describe(publisher.Wait(5000));
  ASSERT_TRUE(publisher.AwaitLine("published"));
  ASSERT_TRUE(host.SetLink(false));
  std::this_thread::sleep_for(std::chrono::seconds(3));
  ASSERT_TRUE(host.SetLink(true));
  const ProgramResult published = publisher.Wait();
  ASSERT_EQ(published.exitCode, 0) << Describe(published);
  EXPECT_TRUE(Contains(published.out, "0 samples lost to the spool")) << published.out;
  // The cut was felt: the blocks waited while it lasted, and the device's
  // looks went on meanwhile (a status line every second).
  EXPECT_GE(MostSpooled(published.out), 50u) << published.out;
  EXPECT_GE(Count(published.out, " s  published "), 7u) << published.out;
  const JsonValue file = RecordAndCheck(broker, dir / "rig.h5", R"({"bench1.4848-0": [800]})");
  ASSERT_TRUE(file.has("bench1.4848-0"));
  ExpectWhole(file["bench1.4848-0"], 7 * 400 * 252 / 2 * 8 / 10, 1);
}

}  // namespace
}  // namespace vorn::testing
