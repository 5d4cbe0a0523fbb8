// The parameter read and write: the words the device answers, and the
// configuration it keeps.
#include <gtest/gtest.h>

#include <cstring>

#include "devsim_harness.h"

namespace devsim_test {
namespace {

constexpr const char* kA = "00112233AABB";
// 1601-01-01 to 2020-01-01 in 100 ns units: any clock of today is later.
constexpr std::uint64_t kFileTime2020 = 132223104000000000ULL;

// One command line and the reply fields it must produce. The rows come in pairs for each family:
// first the defaults, then a row that overrides some of them, such as outputs=0, which must also
// turn outputsPresent to 0.
struct ReplyCase {
  const char* device;  // the --device value
  std::uint16_t infoWord, outputsPresent, flags, inputs, outputs, revision;
  float inputResolution;
  const char* name;
};

const ReplyCase kReplies[] = {
    {"family=4848,address=00112233AABB", 0x4848, 1, 0, 16, 2, 3, 10.0f / 32768, "Simulated 4848 00112233AABB"},
    {"family=4848,address=00112233AABB,channels=8,outputs=0,revision=2,flags=4,name=Bench rig", 0x4848, 0, 4, 8, 0, 2,
     10.0f / 32768, "Bench rig"},
    {"family=osc,address=00112233AABB", 0x0705, 1, 0, 2, 1, 3, 20.0f / 32768, "Simulated osc 00112233AABB"},
    {"family=osc,address=00112233AABB,channels=3,outputs=1,revision=7", 0x0705, 1, 0, 3, 1, 7, 20.0f / 32768,
     "Simulated osc 00112233AABB"},
};

// Reads a text field of at most size bytes. strnlen stops at the first zero byte or at the field's
// end, so a field filled to the brim does not run on into the next one.
std::string TextAt(const Wire& p, std::size_t byte, std::size_t size) {
  return std::string(reinterpret_cast<const char*>(p.bytes.data() + byte),
                     strnlen(reinterpret_cast<const char*>(p.bytes.data() + byte), size));
}

// In the reply, w counts 16-bit words and d counts 32-bit ones, so d(49) covers w98 and w99. The
// address is split into words with the last digits first: 00112233AABB gives 0xAABB, 0x2233,
// 0x0011.
TEST(ParameterExchange, TheReplyCarriesTheDeviceWordsAndKeepsTheAcknowledgementIdentity) {
  for (const ReplyCase& c : kReplies) {
    if (HasFailure()) break;
    SCOPED_TRACE(c.device);
    TempDir dir;
    SimProcess sim(dir, {"--device", c.device}, {kA});
    ASSERT_TRUE(sim.running());
    HostLink link(sim.port(kA));
    // A bare link is used instead of a Session, because a Session writes parameters on opening and
    // this test wants the reply of a device that has not been configured yet.
    ASSERT_EQ(link.Handshake(), 'A');
    link.Send(ParamReadRequest());
    const Wire r = link.Expect();
    EXPECT_EQ(r.d(0), 0u);
    EXPECT_EQ(r.d(126), 0x00020001u);
    EXPECT_EQ(r.w(4), c.infoWord);
    EXPECT_EQ(r.w(5), c.outputsPresent);
    EXPECT_EQ(r.w(6), c.flags);
    EXPECT_EQ(r.w(7), c.inputs);
    EXPECT_EQ(r.w(8), c.outputs);
    EXPECT_EQ(r.w(96), 252);
    EXPECT_EQ(r.w(97), 252);
    EXPECT_EQ(r.d(49), 524288u);
    EXPECT_EQ(r.q(50), 0u) << "no stream yet: the device's count is 0";
    EXPECT_EQ(r.w(112), 0xAABB);
    EXPECT_EQ(r.w(113), 0x2233);
    EXPECT_EQ(r.w(114), 0x0011);
    EXPECT_EQ(TextAt(r, 236, 64), c.name);
    // The name field spans bytes 236 to 299; its last byte stays zero so that the text is always
    // terminated.
    EXPECT_EQ(r.bytes[299], 0);
    EXPECT_EQ(r.d(75), 0x101u);
    EXPECT_EQ(r.w(152), c.revision);
    EXPECT_EQ(r.floatAt(320), c.inputResolution);
    EXPECT_EQ(r.floatAt(328), 5.0f / 32768);
    // Each channel has its own factor, growing by 1/4096 per channel: channel 0 has the plain
    // resolution, channel 31 has 4127/4096 of it. Distinct values reveal swapped channels. The 32
    // input floats end at byte 464, where the four output floats begin.
    for (std::size_t i = 0; i < 32; ++i) EXPECT_EQ(r.floatAt(336 + 4 * i), c.inputResolution * (4096 + i) / 4096) << i;
    for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(r.floatAt(464 + 4 * i), 5.0f / 32768 * (4096 + i) / 4096) << i;
    EXPECT_GT(r.q(120), kFileTime2020);
  }
}

// Configuration words of a parameter write and the values written.
const std::map<std::size_t, std::uint16_t> kConfiguration = [] {
  // Nearly every value is derived from its word index, so a word echoed at the wrong place shows
  // up as a mismatch.
  std::map<std::size_t, std::uint16_t> words;
  for (std::size_t w = 10; w <= 17; ++w) words[w] = static_cast<std::uint16_t>(0x1100 + w);  // masks d5..d8
  for (std::size_t w = 20; w <= 83; ++w) words[w] = static_cast<std::uint16_t>(0x2000 + w);  // codes
  for (std::size_t w = 84; w <= 87; ++w) words[w] = static_cast<std::uint16_t>(0xFF00 + w);  // output codes
  for (std::size_t w = 88; w <= 92; ++w) words[w] = static_cast<std::uint16_t>(w);           // settings
  words[94] = 1234;
  words[95] = 567;
  words[96] = 100;
  words[97] = 300;  // kept as written: clamping is the host's business
  words[98] = 0x0800;
  words[99] = 0x0001;   // d49 = 0x10800
  words[110] = 0x000F;  // digital outputs d55
  words[156] = 0xBEEF;  // d78
  words[158] = 0x00F0;  // output enable d79
  return words;
}();

TEST(ParameterExchange, TheLastParameterWriteIsTheConfigurationLaterRepliesEcho) {
  DeviceUnderTest started({"--device", "family=4848,address=00112233AABB"}, kA);
  ASSERT_TRUE(started.ok());
  SimProcess& sim = started.sim;
  Session& s = started.session;
  std::map<std::size_t, std::uint16_t> write = kConfiguration;
  write[7] = 99;  // device words in a write change nothing
  write[152] = 9;
  s.link.Send(ParamWrite(0, 0, write));
  const Wire writeAck = s.link.Expect();
  EXPECT_TRUE(writeAck.isAck());
  EXPECT_EQ(writeAck.d(127), 18u) << "an acknowledgement names the kind it answers";
  s.link.Send(ParamReadRequest());
  const Wire r = s.link.Expect();
  for (const auto& [word, value] : kConfiguration) EXPECT_EQ(r.w(word), value) << "w" << word;
  EXPECT_EQ(r.w(7), 16);
  EXPECT_EQ(r.w(152), 3);
  // The write's answer is a full reply as well.
  for (const auto& [word, value] : kConfiguration) EXPECT_EQ(writeAck.w(word), value) << "w" << word;

  const JsonValue config = (*sim.Report())["devices"][0]["configuration"];
  ASSERT_FALSE(config.isNull());
  const Wire sent = ParamWrite(0, 0, write);
  for (std::size_t w = 0; w < 256; ++w) EXPECT_EQ(config["words"][w].u(), sent.w(w)) << "w" << w;
  EXPECT_EQ(config["channel_mask"].u(), 0x110B110Au);
  EXPECT_EQ(config["channel_mask3"].u(), 0x11111110u);
  EXPECT_EQ(config["codes_a"][0].u(), 0x2014u);
  EXPECT_EQ(config["codes_b"][31].u(), 0x2053u);
  EXPECT_EQ(config["input_rate_code"].u(), 1234u);
  EXPECT_EQ(config["device_buffer_length"].u(), 0x10800u);
  EXPECT_EQ(config["setting_w156"].u(), 0xBEEFu);
}

TEST(ParameterExchange, RunValuesAreReportedInOrderAndTheOutputRunValueIsKept) {
  TempDir dir;
  SimProcess sim(dir, {"--device", "family=osc,address=00112233AABB"}, {kA});
  ASSERT_TRUE(sim.running());
  Session s(sim.port(kA));  // writes (0, 0)
  ASSERT_TRUE(s.ok);
  s.link.Send(ParamWrite(0, 1));
  EXPECT_TRUE(s.link.Expect().isAck());
  EXPECT_TRUE((*sim.Report())["devices"][0]["output_running"].b());
  s.link.Send(ParamWrite(0, 0));  // 0 leaves the output side as it is
  EXPECT_TRUE(s.link.Expect().isAck());
  EXPECT_TRUE((*sim.Report())["devices"][0]["output_running"].b());
  // 0xFFFF is the run value -1 as a 16-bit word; the report shows it signed, which is why the
  // pairs below are read with i().
  s.link.Send(ParamWrite(0, 0xFFFF));
  EXPECT_TRUE(s.link.Expect().isAck());
  ASSERT_TRUE(StartStream(s.link));
  StopStream(s.link);
  s.link.Send(ParamWrite(0, 0));
  EXPECT_TRUE(s.link.Expect().isAck());
  const JsonValue device = (*sim.Report())["devices"][0];
  // One pair per parameter write, input side first: the Session's own (0, 0), the three writes
  // above, (1, 0) from StartStream, (-1, -1) from StopStream and the closing (0, 0). An extra
  // write in one of those helpers would change this list.
  const std::vector<std::pair<std::int64_t, std::int64_t>> expected = {{0, 0}, {0, 1},   {0, 0}, {0, -1},
                                                                       {1, 0}, {-1, -1}, {0, 0}};
  ASSERT_EQ(device["run_values"].size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(device["run_values"][i][0].i(), expected[i].first) << i;
    EXPECT_EQ(device["run_values"][i][1].i(), expected[i].second) << i;
  }
  EXPECT_FALSE(device["output_running"].b());
  EXPECT_FALSE(device["input_running"].b());
}

TEST(ParameterExchange, TheDevicesCountIsTheCounterOfItsLastPacket) {
  DeviceUnderTest started({"--device", "family=4848,address=00112233AABB", "--rate", "2000"}, kA);
  ASSERT_TRUE(started.ok());
  Session& s = started.session;
  ASSERT_TRUE(StartStream(s.link));
  for (int i = 0; i < 30; ++i) s.link.Expect();
  const std::vector<Wire> rest = StopStream(s.link);
  const std::uint64_t last = rest.empty() ? 30 : rest.back().counter();
  s.link.Send(ParamReadRequest());
  EXPECT_EQ(s.link.Expect().q(50), last);
}

}  // namespace
}  // namespace devsim_test
