// Each fault, switched on from the command line and through the control
// channel, shows on the wire, and the report says what happened.
#include <gtest/gtest.h>

#include <cerrno>
#include <memory>
#include <thread>
#include <utility>

#include "devsim_harness.h"

namespace devsim_test {
namespace {

constexpr const char* kA = "00112233AABB";
// The address has to equal kA, because start-up waits for the device file of that name.
constexpr const char* kDevice = "family=4848,address=00112233AABB";

enum class Source { CommandLine, Control };

// A simulator with one 4848 device and `fault` switched on from `source`
// (through the control channel before any host connects).
std::unique_ptr<SimProcess> StartWithFault(const TempDir& dir, Source source, const std::string& fault,
                                           std::vector<std::string> args = {}) {
  args.insert(args.begin(), {"--device", kDevice});
  // Given at start, the fault is in place before the device file appears and any host can connect.
  if (source == Source::CommandLine) args.insert(args.end(), {"--fault", fault});
  auto sim = std::make_unique<SimProcess>(dir, args, std::vector<std::string>{kA});
  // A simulator that did not come up has already failed the test and is returned as it is; callers
  // check running() before using it.
  if (sim->running() && source == Source::Control) {
    EXPECT_EQ(sim->Control("fault " + fault), "ok");
  }
  return sim;
}

// The tests of this fixture switch their fault on in either way.
class FaultsFromEitherSource : public ::testing::TestWithParam<Source> {
 protected:
  // A simulator of the test's own with `fault` switched on from the case's
  // source.
  SimProcess* StartFault(const std::string& fault, std::vector<std::string> args = {}) {
    // The fixture keeps ownership: the returned pointer is good until the next StartFault or the
    // end of the test.
    sim_ = StartWithFault(dir_, GetParam(), fault, std::move(args));
    return sim_.get();
  }

 private:
  // Declared before sim_, so that the simulator is destroyed first and its directory is removed
  // after it has ended.
  TempDir dir_;
  std::unique_ptr<SimProcess> sim_;
};

// The tag in w2 comes back in the acknowledgement, so a test with several commands under way can
// tell which one was answered.
Wire Marker(std::uint16_t tag) { return Command({0x0077, 0, tag}); }
bool IsAckOf(const Wire& p, const Wire& command) {
  // For Marker(5) this wants d127 == 0x77 and w2 == 5. w2 is free for the tag because isAck()
  // looks only at d0 and d126.
  return p.isAck() && p.d(127) == command.d(0) && p.w(2) == command.w(2);
}

// Reads exactly `count` packets and skips nothing, so an EndPacket or acknowledgement among them
// fails the test. The order of the counters is left to the caller to compare.
std::vector<std::uint64_t> Counters(HostLink& link, int count) {
  std::vector<std::uint64_t> counters;
  for (int i = 0; i < count; ++i) {
    const Wire p = link.Expect();
    EXPECT_TRUE(p.isSample());
    EXPECT_EQ(WaveformMismatch(p), -1) << "counter " << p.counter();
    counters.push_back(p.counter());
  }
  return counters;
}

// `counters` may be shorter than the stream; `lost` has to match the report's list in full.
struct CounterCase {
  const char* fault;
  std::vector<std::uint64_t> counters;  // the first ones the host sees
  std::vector<std::uint64_t> lost;      // the report's lost counters
};

TEST_P(FaultsFromEitherSource, LostPacketsAndCounterJumpsShowInTheCounters) {
  const Source source = GetParam();
  // A lost counter leaves a gap, while a restart replaces the counter that was due: with
  // restart-at=5 the 5 becomes 1, and the second time round 5 comes as usual. A value after the
  // colon is the counter to go on from. Counters whose low 32 bits are zero do not show up:
  // 4294967296 is passed over after 4294967295, and restarting at 0 begins with 1. Such a packet
  // would have a zero d126 and could not be told as a sample. These gaps are not listed as lost.
  const CounterCase cases[] = {
      {"lose=3,5-6", {1, 2, 4, 7, 8, 9, 10}, {3, 5, 6}},
      {"restart-at=5", {1, 2, 3, 4, 1, 2, 3, 4, 5, 6, 7}, {}},
      {"restart-at=4:4294967294", {1, 2, 3, 4294967294, 4294967295, 4294967297, 4294967298}, {}},
      {"restart-at=3:0", {1, 2, 1, 2, 3, 4}, {}},
  };
  for (const CounterCase& c : cases) {
    if (HasFailure()) break;
    SCOPED_TRACE(c.fault);
    // Each case gets its own directory and process, so neither faults nor counts carry over.
    TempDir dir;
    auto sim = StartWithFault(dir, source, c.fault, {"--rate", "2000"});
    ASSERT_TRUE(sim->running());
    Session s(sim->port(kA));
    ASSERT_TRUE(s.ok);
    ASSERT_TRUE(StartStream(s.link));
    EXPECT_EQ(Counters(s.link, static_cast<int>(c.counters.size())), c.counters);
    // The stream is stopped before the report is read, so the numbers no longer move.
    StopStream(s.link);
    const JsonValue device = (*sim->Report())["devices"][0];
    EXPECT_EQ(device["stream"]["lost_counters"].numbers(), c.lost);
    EXPECT_EQ(device["sent"]["samples_lost"].u(), c.lost.size());
  }
}

// A packet a fault puts into the stream: 0 stands for an EndPacket, -1 for
// the stray packet of no known kind, any other entry for a SamplePacket's
// counter.
struct InsertCase {
  const char* fault;
  std::vector<std::int64_t> packets;  // the first ones the host sees
  const char* sentField;              // the report's count of the inserted kind
};

TEST_P(FaultsFromEitherSource, EndAtAndStrayAtPutOnePacketIntoTheStreamAfterThatCounter) {
  const Source source = GetParam();
  // With end-at=3 the EndPacket follows sample 3 and the stream still goes on with 4; the inserted
  // packet takes no counter of its own. stray-at=2 does the same with the stray packet after 2.
  const InsertCase cases[] = {
      {"end-at=3", {1, 2, 3, 0, 4, 5}, "ends"},
      {"stray-at=2", {1, 2, -1, 3, 4}, "strays"},
  };
  for (const InsertCase& c : cases) {
    if (HasFailure()) break;
    SCOPED_TRACE(c.fault);
    TempDir dir;
    auto sim = StartWithFault(dir, source, c.fault, {"--rate", "2000"});
    ASSERT_TRUE(sim->running());
    Session s(sim->port(kA));
    ASSERT_TRUE(s.ok);
    ASSERT_TRUE(StartStream(s.link));
    std::vector<std::int64_t> seen;
    for (std::size_t i = 0; i < c.packets.size(); ++i) {
      const Wire p = s.link.Expect();
      // The EndPacket and the stray both have a zero d126. The EndPacket is zero throughout, while
      // the stray carries 0x5A5A in w0.
      if (p.isEnd()) {
        seen.push_back(0);
      } else if (p.d(126) == 0 && p.w(0) == 0x5A5A) {
        seen.push_back(-1);
      } else {
        EXPECT_TRUE(p.isSample());
        seen.push_back(static_cast<std::int64_t>(p.counter()));
      }
    }
    EXPECT_EQ(seen, c.packets);
    // StopStream works here because the inserted packet was read above; an EndPacket still unread
    // would be taken for the one that ends the stream.
    StopStream(s.link);
    const JsonValue device = (*sim->Report())["devices"][0];
    // Once: the stop's own EndPacket is the only other one.
    const std::uint64_t stopEnds = std::string(c.sentField) == "ends" ? 1 : 0;
    // That makes 2 for "ends" and 1 for "strays".
    EXPECT_EQ(device["sent"][c.sentField].u(), 1u + stopEnds);
    EXPECT_TRUE(device["faults"].size() == 0) << "the fault is used up";
  }
}

TEST(Faults, LostCountersApplyToEveryRunAndAJumpHappensOnce) {
  TempDir dir;
  auto sim = StartWithFault(dir, Source::Control, "lose=2", {"--rate", "2000"});
  // Joins the lose fault already set instead of replacing it.
  ASSERT_EQ(sim->Control("fault restart-at=4:100"), "ok");
  Session s(sim->port(kA));
  ASSERT_TRUE(s.ok);
  ASSERT_TRUE(StartStream(s.link));
  // 2 is lost, and the counter due as 4 becomes 100.
  EXPECT_EQ(Counters(s.link, 4), (std::vector<std::uint64_t>{1, 3, 100, 101}));
  StopStream(s.link);
  ASSERT_TRUE(StartStream(s.link));
  // The new run counts from 1 again. 2 is lost once more, but the jump was spent in the first run,
  // so 4 comes as 4.
  EXPECT_EQ(Counters(s.link, 4), (std::vector<std::uint64_t>{1, 3, 4, 5}));
  StopStream(s.link);
}

TEST(Faults, DropClosesTheLinkNowAndTheDeviceTakesTheNextConnection) {
  TempDir dir;
  SimProcess sim(dir, {"--device", kDevice, "--rate", "1000"}, {kA});
  ASSERT_TRUE(sim.running());
  {
    Session s(sim.port(kA));
    ASSERT_TRUE(s.ok);
    ASSERT_TRUE(StartStream(s.link));
    // Three samples read prove that the stream is running before the link is dropped.
    Counters(s.link, 3);
    ASSERT_EQ(sim.Control("fault drop"), "ok");
    // Samples already on their way may still come; then the link is closed.
    EXPECT_TRUE(s.link.ClosesSoon());
  }
  // Read after the host has seen the close, so the device has already ended the connection.
  const JsonValue device = (*sim.Report())["devices"][0];
  EXPECT_EQ(device["connections"]["dropped_by_fault"].u(), 1u);
  EXPECT_FALSE(device["link_up"].b());
  EXPECT_FALSE(device["input_running"].b());
  // A complete session, not just a connect, shows that the device serves the next host.
  Session again(sim.port(kA));
  EXPECT_TRUE(again.ok);
  EXPECT_TRUE((*sim.Report())["devices"][0]["faults"].size() == 0) << "drop is used up";
}

// A reset ends the link as an aborted connection (the host's read fails with
// ECONNRESET), where a drop ends it as an orderly end of stream; both are
// used up and the device takes the next connection.
TEST(Faults, ResetAbortsTheLinkWhereDropClosesIt) {
  struct EndCase {
    const char* fault;
    int endErrno;
  };
  // The same steps for both faults; only the errno of the final read tells an orderly end (0) from
  // a reset.
  for (const EndCase& c : {EndCase{"drop", 0}, EndCase{"reset", ECONNRESET}}) {
    if (HasFailure()) break;
    SCOPED_TRACE(c.fault);
    TempDir dir;
    SimProcess sim(dir, {"--device", kDevice}, {kA});
    ASSERT_TRUE(sim.running());
    {
      Session s(sim.port(kA));
      ASSERT_TRUE(s.ok);
      ASSERT_EQ(sim.Control(std::string("fault ") + c.fault), "ok");
      // Has to come before endErrno(), which is set by the read that finds the link closed. No
      // stream was started, so not one byte may come first.
      EXPECT_TRUE(s.link.ClosesWithoutMore());
      EXPECT_EQ(s.link.endErrno(), c.endErrno);
    }
    const JsonValue device = (*sim.Report())["devices"][0];
    EXPECT_EQ(device["connections"]["dropped_by_fault"].u(), 1u);
    EXPECT_EQ(device["faults"].size(), 0u) << "used up";
    Session again(sim.port(kA));
    EXPECT_TRUE(again.ok);
  }
}

// With ack-in-stream the answer to a packet sent while the stream runs comes
// between the SamplePackets, at once; without it, after the EndPacket.
TEST(Faults, AckInStreamAnswersACommandBetweenTheSamples) {
  DeviceUnderTest started({"--device", kDevice, "--rate", "1000", "--fault", "ack-in-stream"}, kA);
  ASSERT_TRUE(started.ok());
  SimProcess& sim = started.sim;
  Session& s = started.session;
  ASSERT_TRUE(StartStream(s.link));
  Counters(s.link, 3);
  // Tag 5 here and 6 below keep the two answers apart.
  const Wire marker = Marker(5);
  s.link.Send(marker);
  std::vector<Wire> samples;
  // Samples sent before the answer are passed over. If the answer were held for the end of the
  // stream, nothing but samples would come and the wait would run out.
  EXPECT_TRUE(IsAckOf(s.link.ExpectSkippingSamples(&samples), marker)) << "answered inside the stream";
  EXPECT_TRUE((*sim.Report())["devices"][0]["input_running"].b());
  // The answer must not have ended the stream, so a sample has to follow it.
  EXPECT_TRUE(s.link.Expect().isSample()) << "the stream goes on";
  ASSERT_EQ(sim.Control("clear ack-in-stream"), "ok");
  const Wire held = Marker(6);
  s.link.Send(held);
  // Sent by hand because StopStream wants the stop's acknowledgement right after the EndPacket,
  // and here the answer to `held` comes before it.
  s.link.Send(ParamWrite(0xFFFF, 0xFFFF));
  EXPECT_TRUE(s.link.ExpectSkippingSamples().isEnd()) << "without the fault the answer waits for the end";
  EXPECT_TRUE(IsAckOf(s.link.Expect(), held));
}

TEST_P(FaultsFromEitherSource, DropAfterClosesTheLinkAfterExactlyThatManyPackets) {
  // The count covers every packet the device sends on the link, acknowledgements as well as
  // samples: 2 for the session, 1 for the stream start and 2 samples make 5.
  SimProcess* sim = StartFault("drop-after=5", {"--rate", "1000"});
  ASSERT_TRUE(sim->running());
  Session s(sim->port(kA));  // packets 1 and 2: the two acknowledgements
  ASSERT_TRUE(s.ok);
  ASSERT_TRUE(StartStream(s.link));                                    // 3
  EXPECT_EQ(Counters(s.link, 2), (std::vector<std::uint64_t>{1, 2}));  // 4 and 5
  // Fails on a single byte of a sixth packet, and also if the link stays open.
  EXPECT_TRUE(s.link.ClosesWithoutMore());
  EXPECT_EQ((*sim->Report())["devices"][0]["connections"]["dropped_by_fault"].u(), 1u);
}

TEST_P(FaultsFromEitherSource, RefuseAnswersREvenToTheRightPasskeyUntilCleared) {
  SimProcess* sim = StartFault("refuse");
  ASSERT_TRUE(sim->running());
  {
    // In a scope of its own, so the refused link is gone before the next one connects.
    HostLink link(sim->port(kA));
    // Handshake sends its default passkey, the one that is answered with 'A' below.
    EXPECT_EQ(link.Handshake(), 'R');
    EXPECT_TRUE(link.ClosesWithoutMore());
  }
  ASSERT_EQ(sim->Control("clear refuse"), "ok");
  HostLink link(sim->port(kA));
  EXPECT_EQ(link.Handshake(), 'A');
  const JsonValue device = (*sim->Report())["devices"][0];
  // One connection of each kind: the refused one is not counted as accepted.
  EXPECT_EQ(device["connections"]["refused"].u(), 1u);
  EXPECT_EQ(device["connections"]["accepted"].u(), 1u);
}

TEST_P(FaultsFromEitherSource, OfflineRefusesConnectsAtTheSocketAndKeepsTheDeviceFile) {
  SimProcess* sim = StartFault("offline");
  ASSERT_TRUE(sim->running());
  // Read while the fault is on: the device file still gives a port, and the connect to it has to
  // fail.
  const std::uint16_t port = sim->port(kA);
  // Switched on through the control channel, it takes effect at the
  // device's next pass; the report shows it.
  sim->WaitForDevice(0, [](const JsonValue& d) { return d["listening"].b() == false; });
  HostLink refused(port);
  EXPECT_FALSE(refused.connected());
  // The connect itself is turned down, unlike the refuse fault, where the link is made and then
  // answered with 'R'.
  EXPECT_EQ(refused.connectErrno(), ECONNREFUSED);
  ASSERT_TRUE(ReadDeviceFile(sim->devicePath(kA)));
  ASSERT_EQ(sim->Control("clear offline"), "ok");
  // Clearing is waited for as well, since a connect before the device listens again would be
  // refused.
  sim->WaitForDevice(0, [](const JsonValue& d) { return d["listening"].b(); });
  Session s(sim->port(kA));
  EXPECT_TRUE(s.ok);
}

TEST_P(FaultsFromEitherSource, StallHandshakeNeverAnswersAParameterRead) {
  SimProcess* sim = StartFault("stall-handshake");
  ASSERT_TRUE(sim->running());
  HostLink link(sim->port(kA));
  ASSERT_EQ(link.Handshake(), 'A');
  link.Send(ParamReadRequest());
  // Sent right behind the parameter read. If the first answer is the marker's, the read was passed
  // over, and the test needs no wait for something that must not come.
  const Wire marker = Marker(3);
  link.Send(marker);
  EXPECT_TRUE(IsAckOf(link.Expect(), marker)) << "the parameter read was answered";
  const JsonValue device = (*sim->Report())["devices"][0];
  EXPECT_EQ(device["received"]["param_read"].u(), 1u);
  // The unanswered read is still counted, both as received and as suppressed.
  EXPECT_EQ(device["sent"]["acks_suppressed"].u(), 1u);
}

TEST_P(FaultsFromEitherSource, SlowAcknowledgementsAreHeldAndSentInOrder) {
  // A delay so long that neither answer falls due while the test is looking.
  SimProcess* sim = StartFault("slow-ack=600000");
  ASSERT_TRUE(sim->running());
  HostLink link(sim->port(kA));
  ASSERT_EQ(link.Handshake(), 'A');
  const Wire first = Marker(1), second = Marker(2);
  link.Send(first);
  link.Send(second);
  // Both have to be pending before the checks for silence mean anything; earlier, the device might
  // just not have read them yet.
  const JsonValue held = sim->WaitForDevice(0, [](const JsonValue& d) { return d["sent"]["acks_pending"].u() == 2; });
  EXPECT_EQ(held["sent"]["acks"].u(), 0u);
  EXPECT_EQ(link.BytesWaiting(), 0u);
  // A shorter delay releases what has waited longer than it.
  ASSERT_EQ(sim->Control("fault slow-ack=1"), "ok");
  // Comparing tags 1 and 2 shows that the release keeps the order of arrival.
  EXPECT_TRUE(IsAckOf(link.Expect(), first));
  EXPECT_TRUE(IsAckOf(link.Expect(), second));
  EXPECT_EQ((*sim->Report())["devices"][0]["sent"]["acks"].u(), 2u);
}

TEST_P(FaultsFromEitherSource, NoAckAnswersNothingUntilCleared) {
  SimProcess* sim = StartFault("no-ack");
  ASSERT_TRUE(sim->running());
  HostLink link(sim->port(kA));
  ASSERT_EQ(link.Handshake(), 'A');
  link.Send(ParamReadRequest());
  link.Send(Marker(1));
  link.Send(ParamWrite(0, 0));
  // The fault may only be cleared once all three packets have been handled under it; one handled
  // later would be answered and come ahead of the marker.
  sim->WaitForDevice(0, [](const JsonValue& d) { return d["sent"]["acks_suppressed"].u() == 3; });
  ASSERT_EQ(sim->Control("clear no-ack"), "ok");
  const Wire marker = Marker(2);
  link.Send(marker);
  // Tag 2 as the first answer shows that clearing does not bring back the three suppressed ones.
  EXPECT_TRUE(IsAckOf(link.Expect(), marker)) << "an earlier packet was answered";
}

TEST_P(FaultsFromEitherSource, SkipAckLeavesOnlyTheKthPacketUnanswered) {
  SimProcess* sim = StartFault("skip-ack=2");
  ASSERT_TRUE(sim->running());
  HostLink link(sim->port(kA));
  ASSERT_EQ(link.Handshake(), 'A');
  // The packets are counted from the first after the handshake, so `b` is number 2.
  const Wire a = Marker(1), b = Marker(2), c = Marker(3);
  link.Send(a);
  link.Send(b);
  link.Send(c);
  EXPECT_TRUE(IsAckOf(link.Expect(), a));
  // c's answer comes directly after a's: the gap is neither filled later nor does it hold up what
  // follows.
  EXPECT_TRUE(IsAckOf(link.Expect(), c));
  const JsonValue recent = (*sim->Report())["devices"][0]["commands"]["recent"];
  // The list runs in order of arrival, so index 1 is the skipped packet.
  EXPECT_TRUE(recent[0]["acked"].b());
  EXPECT_FALSE(recent[1]["acked"].b());
  EXPECT_TRUE(recent[2]["acked"].b());
}

TEST(Faults, ASilentDeviceSendsNothingAndGoesOnWhereItStoodWhenCleared) {
  DeviceUnderTest started({"--device", kDevice, "--rate", "1000"}, kA);
  ASSERT_TRUE(started.ok());
  SimProcess& sim = started.sim;
  Session& s = started.session;
  ASSERT_TRUE(StartStream(s.link));
  Counters(s.link, 3);
  ASSERT_EQ(sim.Control("fault silent"), "ok");
  // The fault appearing in the report marks the silence as begun; from here on the stream's
  // counters have to stand still.
  const JsonValue quiet = sim.WaitForDevice(0, [](const JsonValue& d) { return d["faults"].size() == 1; });
  // Read what was sent before the silence: up to the last counter taken.
  const std::uint64_t last = quiet["stream"]["last_counter"].u();
  // Counters above has read samples 1 to 3 already.
  std::uint64_t seen = 3;
  while (seen < last) seen = s.link.Expect().counter();
  // A packet sent into the silence is taken but never answered.
  const Wire unanswered = Marker(9);
  s.link.Send(unanswered);
  // Makes sure the device has taken the packet while silent, so that the missing answer is due to
  // the fault and not to late reading.
  sim.WaitForDevice(0, [](const JsonValue& d) { return d["received"]["command"].u() == 1; });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // room for a broken silence to show
  const JsonValue still = (*sim.Report())["devices"][0];
  // Compared with the report taken at the start of the silence: the counter is paused and does not
  // run on unseen.
  EXPECT_EQ(still["stream"]["last_counter"].u(), last);
  EXPECT_EQ(still["sent"]["samples"].u(), quiet["sent"]["samples"].u());
  EXPECT_EQ(s.link.BytesWaiting(), 0u);
  EXPECT_TRUE(still["link_up"].b()) << "the link stays open";
  ASSERT_EQ(sim.Control("clear silent"), "ok");
  // The stream resumes with the next number, so the silence leaves no gap.
  EXPECT_EQ(Counters(s.link, 3), (std::vector<std::uint64_t>{last + 1, last + 2, last + 3}));
  s.link.Send(ParamWrite(0xFFFF, 0xFFFF));
  EXPECT_TRUE(s.link.ExpectSkippingSamples().isEnd());
  // The first answer after the EndPacket has to be the stop's, with 18 in d127; a late one for the
  // marker would carry 0x77.
  const Wire ack = s.link.Expect();
  EXPECT_TRUE(ack.isAck() && ack.d(127) == 18) << "the command sent into the silence was answered after all";
}

TEST_P(FaultsFromEitherSource, ASilentDeviceDoesNotEvenAnswerTheHandshake) {
  SimProcess* sim = StartFault("silent");
  ASSERT_TRUE(sim->running());
  HostLink link(sim->port(kA));
  // Sends the bytes without Handshake, which would wait for an answer; running out of time there
  // would make every later read on this link give up at once.
  link.SendBytes("VSIM7193", 8);
  // Shows that the device has taken the connection and has not got past the handshake.
  sim->WaitForDevice(0, [](const JsonValue& d) { return d["link_state"].s() == "handshake"; });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // room for a broken silence to show
  EXPECT_EQ(link.BytesWaiting(), 0u);
  ASSERT_EQ(sim->Control("clear silent"), "ok");
  // Sends nothing more: the 'A' answers the eight bytes sent during the silence, which were kept
  // and not lost.
  EXPECT_EQ(link.Hello(""), 'A');
}

TEST(Faults, TheControlChannelRejectsWhatItDoesNotKnow) {
  TempDir dir;
  SimProcess sim(dir, {"--device", kDevice}, {kA});
  ASSERT_TRUE(sim.running());
  EXPECT_EQ(sim.Control("ping"), "ok");
  // Errors quote the part that was not understood, and the tests compare the whole text.
  EXPECT_EQ(sim.Control("fault explode"), "error unknown fault 'explode'");
  // The part after '@' picks one device by its address; no device here has this one.
  EXPECT_EQ(sim.Control("fault lose=3@FFEEDDCCBBAA"), "error no such device");
  // A range has to run upwards; 9-3 is turned down as a whole.
  EXPECT_EQ(sim.Control("fault lose=9-3"), "error bad value in fault 'lose=9-3'");
  EXPECT_EQ(sim.Control("clear bogus"), "error unknown fault 'bogus'");
  EXPECT_EQ(sim.Control("launch"), "error unknown command 'launch'");
  ASSERT_EQ(sim.Control("fault lose=7@00112233AABB"), "ok");
  ASSERT_EQ(sim.Control("fault slow-ack=20"), "ok");
  // One fault was set with an address and one without, and both count for the only device. The
  // rejected lines above have left nothing behind.
  EXPECT_EQ((*sim.Report())["devices"][0]["faults"].size(), 2u);
  // Without a name, clear removes every fault.
  ASSERT_EQ(sim.Control("clear"), "ok");
  EXPECT_EQ((*sim.Report())["devices"][0]["faults"].size(), 0u);
}

// Runs each TEST_P of the fixture twice, once for either source; the plain TESTs are not affected.
INSTANTIATE_TEST_SUITE_P(Sources, FaultsFromEitherSource, ::testing::Values(Source::CommandLine, Source::Control),
                         [](const ::testing::TestParamInfo<Source>& info) {
                           // Becomes the last part of the test's name, as in
                           // Sources/FaultsFromEitherSource.NoAckAnswersNothingUntilCleared/ControlChannel.
                           // gtest wants these names unique and without spaces or dashes.
                           return info.param == Source::CommandLine ? "CommandLine" : "ControlChannel";
                         });

}  // namespace
}  // namespace devsim_test
