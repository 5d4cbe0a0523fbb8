// The sample stream: started and stopped by the run values of parameter
// writes, counters from 1, the documented waveform, the EndPacket, and the
// acknowledgements kept out of the stream.
#include <gtest/gtest.h>

#include "devsim_harness.h"
#include "waveform.h"

namespace devsim_test {
namespace {

constexpr const char* kA = "00112233AABB";

TEST(Waveform, IsTheDocumentedFormulaAndRunsOnAcrossPackets) {
  using vorn::devsim::WaveformSample;
  EXPECT_EQ(WaveformSample(1, 0), 1764);
  EXPECT_EQ(WaveformSample(1, 251), (252 + 251) * 7);
  EXPECT_EQ(WaveformSample(100, 17), static_cast<std::uint16_t>((100 * 252 + 17) * 7));
  for (std::uint64_t c : {1ULL, 2ULL, 65535ULL, 0xFFFFFFFFULL, 0x123456789ULL}) {
    EXPECT_EQ(static_cast<std::uint16_t>(WaveformSample(c + 1, 0) - WaveformSample(c, 251)), 7) << c;
  }
  EXPECT_EQ(vorn::devsim::NextCounter(0xFFFFFFFFULL), 0x100000001ULL);
  EXPECT_EQ(vorn::devsim::NextCounter(41), 42u);
}

// Reads `count` packets and checks that they are SamplePackets with the
// counters first, first + 1, ... and the waveform in every sample.
void ExpectSamples(HostLink& link, std::uint64_t first, int count) {
  for (int i = 0; i < count; ++i) {
    const Wire p = link.Expect();
    ASSERT_TRUE(p.isSample()) << "packet " << i;
    ASSERT_EQ(p.counter(), first + i);
    ASSERT_EQ(WaveformMismatch(p), -1) << "counter " << p.counter();
  }
}

TEST(SampleStream, RunsFromCounterOneWithTheWaveformAndEndsWithOneEndPacketThenTheAck) {
  for (const char* rate : {"400", "max"}) {
    if (HasFailure()) break;
    SCOPED_TRACE(rate);
    TempDir dir;
    SimProcess sim(dir, {"--device", "family=4848,address=00112233AABB", "--rate", rate}, {kA});
    ASSERT_TRUE(sim.running());
    Session s(sim.port(kA));
    ASSERT_TRUE(s.ok);
    // The start's acknowledgement comes first, then the samples.
    ASSERT_TRUE(StartStream(s.link));
    ExpectSamples(s.link, 1, 120);
    const std::vector<Wire> rest = StopStream(s.link);
    for (std::size_t i = 0; i < rest.size(); ++i) {
      ASSERT_EQ(rest[i].counter(), 121 + i);
      ASSERT_EQ(WaveformMismatch(rest[i]), -1);
    }
    const JsonValue device = (*sim.Report())["devices"][0];
    EXPECT_EQ(device["sent"]["samples"].u(), 120 + rest.size());
    EXPECT_EQ(device["sent"]["ends"].u(), 1u);
    EXPECT_EQ(device["stream"]["runs"].u(), 1u);
    EXPECT_EQ(device["stream"]["last_counter"].u(), 120 + rest.size());
    EXPECT_FALSE(device["input_running"].b());
    EXPECT_EQ(s.link.BytesWaiting(), 0u) << "nothing after the stop's acknowledgement";
  }
}

// The host stops with -1; any input run value but 0 (leave the stream as it
// is) and 1 (start) stops.
TEST(SampleStream, EveryStopValueEndsTheStreamAndEachRunStartsAtOne) {
  for (std::uint16_t stop : {std::uint16_t{0xFFFF}, std::uint16_t{2}}) {
    if (HasFailure()) break;
    SCOPED_TRACE(stop);
    TempDir dir;
    SimProcess sim(dir, {"--device", "family=osc,address=00112233AABB", "--rate", "1000"}, {kA});
    ASSERT_TRUE(sim.running());
    Session s(sim.port(kA));
    ASSERT_TRUE(s.ok);
    for (int run = 0; run < 2; ++run) {
      ASSERT_TRUE(StartStream(s.link));
      ExpectSamples(s.link, 1, 5);
      s.link.Send(ParamWrite(stop, 0));
      EXPECT_TRUE(s.link.ExpectSkippingSamples().isEnd());
      const Wire ack = s.link.Expect();
      EXPECT_TRUE(ack.isAck());
      EXPECT_EQ(ack.d(127), 18u);
    }
    EXPECT_EQ((*sim.Report())["devices"][0]["stream"]["runs"].u(), 2u);
  }
}

TEST(SampleStream, AStopWithoutAStreamIsAnsweredWithoutAnEndPacket) {
  DeviceUnderTest started({"--device", "family=4848,address=00112233AABB"}, kA);
  ASSERT_TRUE(started.ok());
  SimProcess& sim = started.sim;
  Session& s = started.session;
  s.link.Send(ParamWrite(0xFFFF, 0xFFFF));
  EXPECT_TRUE(s.link.Expect().isAck());
  EXPECT_EQ((*sim.Report())["devices"][0]["sent"]["ends"].u(), 0u);
}

TEST(SampleStream, AcknowledgementsOfPacketsSentDuringTheStreamFollowTheEndPacketInOrder) {
  DeviceUnderTest started({"--device", "family=4848,address=00112233AABB", "--rate", "1000"}, kA);
  ASSERT_TRUE(started.ok());
  SimProcess& sim = started.sim;
  Session& s = started.session;
  ASSERT_TRUE(StartStream(s.link));
  ExpectSamples(s.link, 1, 3);
  const Wire command = Command({0x0042, 0, 0x1111});
  s.link.Send(command);
  s.link.Send(ParamReadRequest());
  // A configuration write (run values 0, 0) leaves the stream running.
  s.link.Send(ParamWrite(0, 0, {{94, 777}}));
  // The device has taken all three while it streams; samples keep coming.
  const JsonValue taken =
      sim.WaitForDevice(0, [](const JsonValue& d) { return d["received"]["param_write"].u() == 3; });
  EXPECT_TRUE(taken["input_running"].b());
  EXPECT_EQ(taken["sent"]["ends"].u(), 0u);
  ExpectSamples(s.link, 4, 3);
  s.link.Send(ParamWrite(0xFFFF, 0xFFFF));
  EXPECT_TRUE(s.link.ExpectSkippingSamples().isEnd());
  const Wire first = s.link.Expect(), second = s.link.Expect(), third = s.link.Expect(), fourth = s.link.Expect();
  EXPECT_TRUE(first.isAck() && first.d(127) == 0x42 && first.w(2) == 0x1111) << "the command's answer first";
  EXPECT_TRUE(second.isAck() && second.d(127) == 0 && second.w(7) == 16) << "then the parameter reply";
  EXPECT_TRUE(third.isAck() && third.d(127) == 18 && third.w(94) == 777) << "then the configuration write's";
  EXPECT_TRUE(fourth.isAck() && fourth.d(127) == 18) << "then the stop's";
}

TEST(SampleStream, OutputPacketsDuringTheStreamAreTakenAndNotAnswered) {
  DeviceUnderTest started({"--device", "family=4848,address=00112233AABB", "--rate", "1000"}, kA);
  ASSERT_TRUE(started.ok());
  SimProcess& sim = started.sim;
  Session& s = started.session;
  s.link.Send(ParamWrite(1, 1));
  ASSERT_TRUE(s.link.Expect().isAck());
  for (std::uint16_t seq = 1; seq <= 50; ++seq) s.link.Send(OutputPacket(seq));
  ExpectSamples(s.link, 1, 10);
  StopStream(s.link);  // fails if anything but samples came before the end
  const JsonValue output = (*sim.Report())["devices"][0]["output"];
  EXPECT_EQ(output["count"].u(), 50u);
  EXPECT_EQ(output["last"].u(), 50u);
}

}  // namespace
}  // namespace devsim_test
