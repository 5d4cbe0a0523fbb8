// Output packets, raw commands and the digital I/O packets.
#include <gtest/gtest.h>

#include "devsim_harness.h"

namespace devsim_test {
namespace {

// Drives a running device simulator over its link and checks each exchange twice: in the packet
// that comes back and in the JSON report from the control channel. Answers are read in the order
// the requests went out, so a packet expected to stay silent is followed by a marker command whose
// echo must be the next thing received. Reports are fetched after that answer, when the device has
// already worked through the earlier packets. The digital cases build requests on the image
// received when the session opened, and compare the answered field with the reported state.
constexpr const char* kA = "00112233AABB";

// Whether `ack` acknowledges the raw command `command`: the identity, the
// command's d0 in d127 and its words w2..w251 echoed.
bool EchoesCommand(const Wire& ack, const Wire& command) {
  // Words 0 and 1 are checked here through d127, so the loop starts at 2. It stops before 252
  // because the last words don't echo the command: d127, their final pair, carries the copied d0.
  if (!ack.isAck() || ack.d(127) != command.d(0)) return false;
  for (std::size_t w = 2; w < 252; ++w) {
    if (ack.w(w) != command.w(w)) return false;
  }
  return true;
}

// The tag sits in w2, inside the echoed range, so an answer to a marker with another tag does not
// match.
Wire Marker(std::uint16_t tag) { return Command({0x0077, 0, tag, 0x5555}); }

TEST(Commands, OutputPacketsAreNeverAcknowledgedAndTheirSequenceNumbersAreReported) {
  DeviceUnderTest started({"--device", "family=4848,address=00112233AABB"}, kA);
  ASSERT_TRUE(started.ok());
  SimProcess& sim = started.sim;
  Session& s = started.session;
  std::vector<std::uint16_t> sent;
  for (std::uint16_t seq = 1; seq <= 20; ++seq) sent.push_back(seq);
  // After 1 to 20 come a restart, a skip and the wrap through 65535 to 0, 25 packets in all.
  sent.insert(sent.end(), {1, 2, 5, 65535, 0});
  for (std::uint16_t seq : sent) s.link.Send(OutputPacket(seq));
  // If any output packet were answered, its answer would come before this.
  const Wire marker = Marker(1);
  s.link.Send(marker);
  EXPECT_TRUE(EchoesCommand(s.link.Expect(), marker));
  const JsonValue output = (*sim.Report())["devices"][0]["output"];
  EXPECT_EQ(output["count"].u(), sent.size());
  EXPECT_EQ(output["first"].u(), 1u);
  // Zero is the real sequence number of the final packet, not an empty value.
  EXPECT_EQ(output["last"].u(), 0u);
  std::vector<std::uint64_t> expected(sent.begin(), sent.end());
  EXPECT_EQ(output["sequences"].numbers(), expected);
  EXPECT_EQ(output["gap_count"].u(), 3u);  // 20 -> 1, 2 -> 5, 5 -> 65535; 65535 -> 0 wraps
  EXPECT_EQ(output["gaps"][0].numbers(), (std::vector<std::uint64_t>{20, 1}));
  EXPECT_EQ(output["gaps"][1].numbers(), (std::vector<std::uint64_t>{2, 5}));
  EXPECT_EQ(output["gaps"][2].numbers(), (std::vector<std::uint64_t>{5, 65535}));
  // Building the packet for sequence 0 again gives the expected samples, which sit in words 4 to
  // 11.
  const Wire last = OutputPacket(0);
  for (std::size_t i = 0; i < 8; ++i) EXPECT_EQ(output["last_samples"][i].u(), last.w(4 + i));
  EXPECT_EQ((*sim.Report())["devices"][0]["received"]["output"].u(), sent.size());
}

TEST(Commands, ARawCommandIsAcknowledgedWithItsWordsEchoedAndRecorded) {
  DeviceUnderTest started({"--device", "family=osc,address=00112233AABB"}, kA);
  ASSERT_TRUE(started.ok());
  SimProcess& sim = started.sim;
  Session& s = started.session;
  Wire command = Command({0x1234, 0x0042, 7, 8, 9, 10, 11, 12});
  // w251 is the last word EchoesCommand compares, so a nonzero value there tests the end of the
  // echoed range.
  command.setW(251, 0xABCD);
  command.setW(255, 0x9999);  // d127 of the command is not echoed: the answer names the command there
  s.link.Send(command);
  const Wire ack = s.link.Expect();
  EXPECT_TRUE(EchoesCommand(ack, command));
  // The low word comes first in a double word: w0 = 0x1234 and w1 = 0x0042 read as 0x00421234.
  EXPECT_EQ(ack.d(127), 0x00421234u);
  const JsonValue commands = (*sim.Report())["devices"][0]["commands"];
  EXPECT_EQ(commands["count"].u(), 1u);
  EXPECT_EQ(commands["recent"][0]["kind"].s(), "command");
  // The record keeps just the first eight words, so the 0xABCD in w251 does not appear.
  EXPECT_EQ(commands["recent"][0]["words"].numbers(), (std::vector<std::uint64_t>{0x1234, 0x42, 7, 8, 9, 10, 11, 12}));
  EXPECT_TRUE(commands["recent"][0]["acked"].b());
}

TEST(Commands, ABlockWhoseFirstWordIs0xFFFEIsNotAcknowledged) {
  DeviceUnderTest started({"--device", "family=4848,address=00112233AABB"}, kA);
  ASSERT_TRUE(started.ok());
  SimProcess& sim = started.sim;
  Session& s = started.session;
  s.link.Send(Command({0xFFFE, 3, 1, 2, 3}));
  const Wire marker = Marker(2);
  s.link.Send(marker);
  // An answer to the first block would be read here instead and fail the match, since its d127
  // would differ from the marker's 0x77.
  EXPECT_TRUE(EchoesCommand(s.link.Expect(), marker)) << "the 0xFFFE block was answered";
  const JsonValue device = (*sim.Report())["devices"][0];
  EXPECT_EQ(device["received"]["command_no_ack"].u(), 1u);
  // The marker was sent later, yet entry 0 is the 0xFFFE block: the list runs oldest first.
  EXPECT_EQ(device["commands"]["recent"][0]["kind"].s(), "command_no_ack");
  EXPECT_FALSE(device["commands"]["recent"][0]["acked"].b());
}

struct DigitalCase {
  const char* device;  // the --device value
  std::uint16_t kind;  // w0
  std::size_t field;   // the double word sent and answered
  std::uint32_t sent;
  std::uint32_t answered;
  const char* reportKey;  // where the report keeps the state
};

TEST(DigitalIo, EachRequestIsAnsweredInItsFieldAndTheStatesAreKept) {
  // Kind 1 reads the inputs, so the value sent is ignored: 0x77 goes out and 0xFFFF0001 comes
  // back. Kinds 2 and 3 store what is sent, limited by dout-mask when one is given: 15 with mask
  // 0x3 leaves 3, and 0xF0 with mask 0x30 leaves 0x30.
  const DigitalCase cases[] = {
      {"family=4848,address=00112233AABB,inputs=0x5A", 1, 54, 0, 0x5A, "inputs"},
      {"family=osc,address=00112233AABB,inputs=0xFFFF0001", 1, 54, 0x77, 0xFFFF0001, "inputs"},
      {"family=4848,address=00112233AABB", 2, 55, 15, 15, "outputs"},
      {"family=4848,address=00112233AABB,dout-mask=0x3", 2, 55, 15, 3, "outputs"},
      {"family=4848,address=00112233AABB", 3, 79, 0xF0, 0xF0, "output_enable"},
      {"family=osc,address=00112233AABB,dout-mask=0x30", 3, 79, 0xF0, 0x30, "output_enable"},
  };
  for (const DigitalCase& c : cases) {
    if (HasFailure()) break;
    SCOPED_TRACE(std::string(c.device) + " kind " + std::to_string(c.kind));
    TempDir dir;
    // A new simulator for each row keeps outputs or enables set by one case out of the next.
    SimProcess sim(dir, {"--device", c.device}, {kA});
    ASSERT_TRUE(sim.running());
    Session s(sim.port(kA));
    ASSERT_TRUE(s.ok);
    // The host sends its last parameter image with w0 and the field set.
    Wire request = s.reply;
    // This replaces only the low half of d0; w1 keeps its value from the reply. The
    // acknowledgement is therefore compared with the whole request.d(0), not with the kind alone.
    request.setW(0, c.kind);
    request.setD(c.field, c.sent);
    s.link.Send(request);
    const Wire answer = s.link.Expect();
    EXPECT_TRUE(answer.isAck());
    EXPECT_EQ(answer.d(c.field), c.answered);
    EXPECT_EQ(answer.d(127), request.d(0));
    EXPECT_EQ((*sim.Report())["devices"][0]["digital"][c.reportKey].u(), c.answered);
    // A separate read shows that the device kept the state, rather than just returning it in the
    // one answer.
    s.link.Send(ParamReadRequest());
    EXPECT_EQ(s.link.Expect().d(c.field), c.answered) << "the parameter reply shows the same state";
  }
}

TEST(DigitalIo, InputStatesAndOutputLinesCanBeChangedThroughTheControlChannel) {
  DeviceUnderTest started({"--device", "family=4848,address=00112233AABB"}, kA);
  ASSERT_TRUE(started.ok());
  SimProcess& sim = started.sim;
  Session& s = started.session;
  // Both settings are changed with the session already open, so the answers below show that they
  // reach a connected device. The address after @ is optional, as the next command shows.
  ASSERT_EQ(sim.Control("set inputs=0x81@00112233AABB"), "ok");
  ASSERT_EQ(sim.Control("set dout-mask=0x1"), "ok");
  s.link.Send(Command({1}));
  EXPECT_EQ(s.link.Expect().d(54), 0x81u);
  Wire write = Command({2});
  write.setD(55, 0xFF);
  s.link.Send(write);
  // 0xFF limited by the mask 0x1 leaves 0x1.
  EXPECT_EQ(s.link.Expect().d(55), 0x1u) << "the answer differs from the value sent";
  // An unknown key and an unknown address each get an error text of their own in place of "ok".
  EXPECT_EQ(sim.Control("set colour=3"), "error expected inputs=N, dout-mask=N, rate=N|max, waveform=W or send-log=N");
  EXPECT_EQ(sim.Control("set inputs=1@FFEEDDCCBBAA"), "error no such device");
}

}  // namespace
}  // namespace devsim_test
