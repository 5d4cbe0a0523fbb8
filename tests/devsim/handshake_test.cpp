// The connection handshake, one host connection at a time, and what garbage
// from the host does to the simulator: nothing.
#include <gtest/gtest.h>

#include "devsim_harness.h"

namespace devsim_test {
namespace {

constexpr const char* kA = "00112233AABB";

struct HandshakeCase {
  const char* device;
  std::string hello;  // the 8 bytes the host sends
  char answer;
};

TEST(Handshake, AcceptsExactlyTheDevicesPasskeyAndClosesAfterARefusal) {
  const HandshakeCase cases[] = {
      {"family=4848,address=00112233AABB", "VSIM7193", 'A'},
      {"family=4848,address=00112233AABB", "VSIM7194", 'R'},
      {"family=4848,address=00112233AABB", "VSIM----", 'R'},
      {"family=4848,address=00112233AABB", "vsim7193", 'R'},
      {"family=4848,address=00112233AABB", std::string("\0SIM7193", 8), 'R'},
      {"family=osc,address=00112233AABB,passkey=4242", "VSIM4242", 'A'},
      {"family=osc,address=00112233AABB,passkey=4242", "VSIM7193", 'R'},
  };
  for (const HandshakeCase& c : cases) {
    if (HasFailure()) break;
    SCOPED_TRACE(std::string(c.device) + " " + c.hello);
    TempDir dir;
    SimProcess sim(dir, {"--device", c.device}, {kA});
    ASSERT_TRUE(sim.running());
    HostLink link(sim.port(kA));
    ASSERT_TRUE(link.connected());
    ASSERT_EQ(link.Hello(c.hello), c.answer);
    if (c.answer == 'R') {
      EXPECT_TRUE(link.ClosesWithoutMore());
    } else {
      // After 'A' the stream carries packets: a parameter read is answered.
      link.Send(ParamReadRequest());
      EXPECT_TRUE(link.Expect().isAck());
    }
    const JsonValue device = (*sim.Report())["devices"][0];
    EXPECT_EQ(device["connections"]["accepted"].u(), c.answer == 'A' ? 1u : 0u);
    EXPECT_EQ(device["connections"]["refused"].u(), c.answer == 'R' ? 1u : 0u);
  }
}

TEST(Handshake, TakesAHandshakeThatArrivesInPiecesAndPacketsSentRightBehindIt) {
  TempDir dir;
  SimProcess sim(dir, {"--device", "family=4848,address=00112233AABB"}, {kA});
  ASSERT_TRUE(sim.running());
  HostLink link(sim.port(kA));
  link.SendBytes("VS", 2);
  link.SendBytes("IM71", 4);
  // The rest of the handshake and a whole parameter read in one write.
  std::string rest = "93" + std::string(512, '\0');
  link.SendBytes(rest.data(), rest.size());
  ASSERT_EQ(link.Hello(""), 'A');
  EXPECT_TRUE(link.Expect().isAck());
}

TEST(Handshake, ANewConnectionTakesThePlaceOfTheOpenOne) {
  DeviceUnderTest started({"--device", "family=4848,address=00112233AABB"}, kA);
  ASSERT_TRUE(started.ok());
  SimProcess& sim = started.sim;
  Session& first = started.session;
  Session second(sim.port(kA));
  ASSERT_TRUE(second.ok);
  EXPECT_TRUE(first.link.ClosesWithoutMore());
  second.link.Send(ParamReadRequest());
  EXPECT_TRUE(second.link.Expect().isAck());
  const JsonValue device = (*sim.Report())["devices"][0];
  EXPECT_EQ(device["connections"]["accepted"].u(), 2u);
  EXPECT_EQ(device["connections"]["replaced"].u(), 1u);
}

TEST(Handshake, GarbageAndHalfPacketsFromTheHostNeverStopTheDevice) {
  TempDir dir;
  SimProcess sim(dir, {"--device", "family=4848,address=00112233AABB"}, {kA});
  ASSERT_TRUE(sim.running());
  {
    HostLink link(sim.port(kA));  // connects and leaves without a word
  }
  {
    HostLink link(sim.port(kA));
    link.SendBytes("VSI", 3);  // half a handshake
  }
  {
    HostLink link(sim.port(kA));
    ASSERT_EQ(link.Handshake(), 'A');
    const std::string half(300, '\x5A');  // part of a packet, then the host is gone
    link.SendBytes(half.data(), half.size());
  }
  {
    HostLink link(sim.port(kA));
    ASSERT_EQ(link.Handshake(), 'A');
    // Whole packets of noise are raw commands: each is acknowledged.
    Wire noise;
    for (std::size_t i = 0; i < 512; ++i) noise.bytes[i] = static_cast<std::uint8_t>(i * 37 + 11);
    for (int i = 0; i < 3; ++i) link.Send(noise);
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(link.Expect().isAck());
  }
  Session session(sim.port(kA));
  EXPECT_TRUE(session.ok) << "the device no longer serves a well-behaved host";
  const JsonValue device =
      sim.WaitForDevice(0, [](const JsonValue& d) { return d["connections"]["accepted"].u() == 3; });
  EXPECT_EQ(device["connections"]["partial_bytes_discarded"].u(), 300u);
  EXPECT_EQ(device["received"]["command"].u(), 3u);
}

TEST(Handshake, AHostThatSendsOnAndOnWithoutReadingIsDroppedAndTheNextOneServed) {
  TempDir dir;
  SimProcess sim(dir, {"--device", "family=4848,address=00112233AABB"}, {kA});
  ASSERT_TRUE(sim.running());
  {
    HostLink link(sim.port(kA));
    ASSERT_EQ(link.Handshake(), 'A');
    // Up to 64 MiB of commands, each of which the device answers, and not
    // one answer read: far more than the sockets and the device may hold.
    const Wire command = Command({0x0042, 0, 1});
    for (int i = 0; i < 131072 && link.TrySend(command); ++i) {
    }
    EXPECT_TRUE(link.ClosesSoon());
  }
  Session s(sim.port(kA));
  EXPECT_TRUE(s.ok);
  EXPECT_EQ((*sim.Report())["devices"][0]["connections"]["closed_by_host"].u(), 1u);
}

}  // namespace
}  // namespace devsim_test
