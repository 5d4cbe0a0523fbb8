// The per-device waveform setting (sawtooth, constant, sine), from the
// command line and the control channel, and the report's log of when each
// SamplePacket was handed to the socket.
#include <gtest/gtest.h>

#include <time.h>

#include <cmath>
#include <functional>
#include <numbers>
#include <thread>

#include "devsim_harness.h"

namespace devsim_test {
namespace {

constexpr const char* kA = "00112233AABB";
constexpr const char* kDevice = "family=4848,address=00112233AABB";

std::int64_t Now(clockid_t clock) {
  timespec t{};
  ::clock_gettime(clock, &t);
  return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

using Expected = std::function<std::uint16_t(std::uint64_t counter, std::size_t k)>;

// The documented values, written out here rather than taken from the
// simulator's header.
std::uint16_t Sine(double period, double amplitude, std::uint16_t offset, std::uint64_t counter, std::size_t k) {
  const double phase = std::fmod(static_cast<double>(counter * 252 + k), period) / period;
  return static_cast<std::uint16_t>(std::lround(amplitude * std::sin(2 * std::numbers::pi * phase)) + offset);
}

struct WaveformCase {
  const char* setting;  // the waveform= value
  const char* offset;   // the offset= value, or nullptr
  const char* report;   // the report's text
  Expected expected;
};

std::vector<WaveformCase> WaveformCases() {
  return {
      {"sawtooth", nullptr, "sawtooth",
       [](std::uint64_t c, std::size_t k) { return static_cast<std::uint16_t>((c * 252 + k) * 7); }},
      {"constant:0", nullptr, "constant:0", [](std::uint64_t, std::size_t) { return std::uint16_t{0}; }},
      {"constant:-5", nullptr, "constant:-5", [](std::uint64_t, std::size_t) { return std::uint16_t{0xFFFB}; }},
      {"constant:1000", "24", "constant:1000", [](std::uint64_t, std::size_t) { return std::uint16_t{1024}; }},
      {"sine:1000:2000", nullptr, "sine:1000:2000",
       [](std::uint64_t c, std::size_t k) { return Sine(1000, 2000, 0, c, k); }},
      {"sine:2520.5:32767", "100", "sine:2520.5:32767",
       [](std::uint64_t c, std::size_t k) { return Sine(2520.5, 32767, 100, c, k); }},
  };
}

// Reads `count` SamplePackets and checks every sample against `expected`.
void ExpectWaveform(HostLink& link, int count, const Expected& expected) {
  for (int i = 0; i < count; ++i) {
    const Wire p = link.Expect();
    ASSERT_TRUE(p.isSample()) << "packet " << i;
    for (std::size_t k = 0; k < 252; ++k) {
      ASSERT_EQ(p.w(k), expected(p.counter(), k)) << "counter " << p.counter() << " sample " << k;
    }
  }
}

TEST(Waveform, EachSettingFromTheCommandLineOrTheControlChannelIsWhatTheDeviceSends) {
  for (bool fromControl : {false, true}) {
    for (const WaveformCase& c : WaveformCases()) {
      if (HasFailure()) return;
      SCOPED_TRACE(std::string(c.setting) + (fromControl ? " (control)" : " (command line)"));
      std::string device = kDevice;
      if (c.offset) device += std::string(",offset=") + c.offset;
      if (!fromControl) device += std::string(",waveform=") + c.setting;
      TempDir dir;
      SimProcess sim(dir, {"--device", device, "--rate", "1000"}, {kA});
      ASSERT_TRUE(sim.running());
      if (fromControl) {
        ASSERT_EQ(sim.Control(std::string("set waveform=") + c.setting + "@" + kA), "ok");
      }
      EXPECT_EQ((*sim.Report())["devices"][0]["waveform"].s(), c.report);
      Session s(sim.port(kA));
      ASSERT_TRUE(s.ok);
      ASSERT_TRUE(StartStream(s.link));
      ExpectWaveform(s.link, 20, c.expected);
      StopStream(s.link);
    }
  }
}

TEST(Waveform, ChangesWhileTheStreamRunsAndOnlyForTheDeviceAddressed) {
  TempDir dir;
  const char* kB = "00112233AABC";
  SimProcess sim(dir, {"--device", kDevice, "--device", "family=osc,address=00112233AABC", "--rate", "1000"}, {kA, kB});
  ASSERT_TRUE(sim.running());
  Session s(sim.port(kA));
  ASSERT_TRUE(s.ok);
  ASSERT_TRUE(StartStream(s.link));
  ExpectWaveform(s.link, 5, WaveformCases()[0].expected);
  ASSERT_EQ(sim.Control(std::string("set waveform=constant:77@") + kA), "ok");
  // Packets already queued keep the sawtooth; from the first constant one on
  // every packet is constant.
  bool changed = false;
  for (int i = 0; i < 400 && !HasFailure(); ++i) {
    const Wire p = s.link.Expect();
    ASSERT_TRUE(p.isSample());
    const bool constant = p.w(0) == 77 && p.w(251) == 77;
    if (changed) {
      ASSERT_TRUE(constant) << "counter " << p.counter();
    }
    if (!constant) {
      ASSERT_EQ(WaveformMismatch(p), -1);
    }
    changed = changed || constant;
  }
  EXPECT_TRUE(changed);
  StopStream(s.link);
  const JsonValue report = *sim.Report();
  EXPECT_EQ(report["devices"][0]["waveform"].s(), "constant:77");
  EXPECT_EQ(report["devices"][1]["waveform"].s(), "sawtooth");
}

TEST(Waveform, AMalformedSettingIsRefused) {
  TempDir dir;
  for (const char* bad : {"square", "constant", "constant:65536", "constant:-32769", "constant:1.5", "sine:1:10",
                          "sine:100", "sine:100:40000", "sine:100:-1", "sine:x:1", "sawtooth:1"}) {
    if (HasFailure()) break;
    SCOPED_TRACE(bad);
    const RunResult result =
        RunToExit(dir, {"--radio", dir.path() + "/radio", "--device", std::string(kDevice) + ",waveform=" + bad});
    EXPECT_EQ(result.exitCode, 2);
    EXPECT_NE(result.standardError.find("waveform"), std::string::npos) << result.standardError;
  }
  SimProcess sim(dir, {"--device", kDevice}, {kA});
  ASSERT_TRUE(sim.running());
  EXPECT_EQ(sim.Control("set waveform=sine:1:10").rfind("error", 0), 0u);
  EXPECT_EQ(sim.Control("set send-log=1048577").rfind("error", 0), 0u);
  EXPECT_EQ((*sim.Report())["devices"][0]["waveform"].s(), "sawtooth");
}

struct Received {
  std::uint64_t counter;
  std::int64_t monotonicNs;  // when the host had read it
};

std::vector<Received> ReadStamped(HostLink& link, int count) {
  std::vector<Received> got;
  for (int i = 0; i < count; ++i) {
    const Wire p = link.Expect();
    EXPECT_TRUE(p.isSample());
    got.push_back({p.counter(), Now(CLOCK_MONOTONIC)});
  }
  return got;
}

TEST(SendLog, HoldsEverySentPacketWithItsSendTimesBeforeTheHostReadIt) {
  DeviceUnderTest started({"--device", kDevice, "--rate", "500", "--fault", "lose=3,10-12"}, kA);
  ASSERT_TRUE(started.ok());
  SimProcess& sim = started.sim;
  Session& s = started.session;
  const std::int64_t monotonicBefore = Now(CLOCK_MONOTONIC);
  const std::int64_t utcBefore = Now(CLOCK_REALTIME);
  ASSERT_TRUE(StartStream(s.link));
  std::vector<Received> got = ReadStamped(s.link, 40);
  for (const Wire& p : StopStream(s.link)) got.push_back({p.counter(), Now(CLOCK_MONOTONIC)});
  const std::int64_t utcAfter = Now(CLOCK_REALTIME);

  const JsonValue log = (*sim.Report())["devices"][0]["send_log"];
  EXPECT_EQ(log["capacity"].u(), 1024u);
  EXPECT_EQ(log["count"].u(), got.size());
  EXPECT_EQ(log["discarded"].u(), 0u);
  const JsonValue& packets = log["packets"];
  ASSERT_EQ(packets.size(), got.size());
  std::int64_t previousMonotonic = monotonicBefore, previousUtc = utcBefore;
  for (std::size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE(i);
    const JsonValue& entry = packets[i];
    ASSERT_EQ(entry.size(), 3u);
    EXPECT_EQ(entry[0].u(), got[i].counter) << "the log's counters are those the host got, lost ones absent";
    EXPECT_NE(entry[0].u(), 3u);
    EXPECT_GE(entry[1].i(), previousMonotonic);
    EXPECT_LE(entry[1].i(), got[i].monotonicNs) << "sent after the host had it";
    EXPECT_GE(entry[2].i(), previousUtc);
    EXPECT_LE(entry[2].i(), utcAfter);
    previousMonotonic = entry[1].i();
    previousUtc = entry[2].i();
  }
}

TEST(SendLog, KeepsTheLastPacketsUpToItsCapacityAndCountsThemAll) {
  DeviceUnderTest started({"--device", kDevice, "--rate", "1000", "--send-log", "10"}, kA);
  ASSERT_TRUE(started.ok());
  SimProcess& sim = started.sim;
  Session& s = started.session;
  ASSERT_TRUE(StartStream(s.link));
  std::vector<Received> got = ReadStamped(s.link, 30);
  for (const Wire& p : StopStream(s.link)) got.push_back({p.counter(), 0});
  JsonValue log = (*sim.Report())["devices"][0]["send_log"];
  EXPECT_EQ(log["capacity"].u(), 10u);
  EXPECT_EQ(log["count"].u(), got.size());
  ASSERT_EQ(log["packets"].size(), 10u);
  for (std::size_t i = 0; i < 10; ++i) EXPECT_EQ(log["packets"][i][0].u(), got[got.size() - 10 + i].counter);

  ASSERT_EQ(sim.Control("set send-log=3"), "ok");
  log = (*sim.Report())["devices"][0]["send_log"];
  ASSERT_EQ(log["packets"].size(), 3u);
  EXPECT_EQ(log["packets"][2][0].u(), got.back().counter);
  ASSERT_EQ(sim.Control("set send-log=0"), "ok");
  EXPECT_EQ((*sim.Report())["devices"][0]["send_log"]["packets"].size(), 0u);
}

TEST(SendLog, PacketsQueuedWhenTheLinkDropsAreCountedAsDiscardedNotSent) {
  TempDir dir;
  SimProcess sim(dir, {"--device", kDevice, "--rate", "max"}, {kA});
  ASSERT_TRUE(sim.running());
  {
    Session s(sim.port(kA));
    ASSERT_TRUE(s.ok);
    ASSERT_TRUE(StartStream(s.link));
    ReadStamped(s.link, 5);
    // The host stops reading: the device's queue fills behind a full socket.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ASSERT_EQ(sim.Control("fault drop"), "ok");
    EXPECT_TRUE(s.link.ClosesSoon());
  }
  const JsonValue device = sim.WaitForDevice(0, [](const JsonValue& d) { return !d["link_up"].b(); });
  const JsonValue& log = device["send_log"];
  EXPECT_GT(log["discarded"].u(), 0u) << "a full socket leaves packets in the device's queue";
  EXPECT_EQ(log["count"].u() + log["discarded"].u(), device["sent"]["samples"].u());
}

}  // namespace
}  // namespace devsim_test
