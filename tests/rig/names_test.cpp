// The rig's subjects and descriptions: names stay one subject token each,
// subjects split back into their parts, a description survives its JSON.
#include <gtest/gtest.h>

#include "description.h"
#include "subjects.h"

namespace vorn::rig {
namespace {

TEST(RigNames, OnlyOneSubjectTokenOfSafeCharactersIsAName) {
  for (const char* good : {"lab", "host-1", "A_b-9", "4848-0"}) EXPECT_TRUE(ValidName(good)) << good;
  for (const char* bad : {"", "a.b", "a*", ">", "a b", "ä", "x\n"}) EXPECT_FALSE(ValidName(bad)) << bad;
  EXPECT_FALSE(ValidName(std::string(65, 'a')));
  EXPECT_EQ(NameFrom("bench.lab.example"), "bench-lab-example");
  EXPECT_TRUE(ValidName(NameFrom("a.b c*>")));
}

TEST(RigNames, SubjectsSplitBackIntoTheirParts) {
  EXPECT_EQ(StreamName("lab-2"), "VORN_lab-2");
  EXPECT_NE(StreamName("Lab"), StreamName("lab"));
  const std::string s = DeviceSubject("lab", "h1", "4848-0", "data");
  EXPECT_EQ(s, "vorn.lab.h1.4848-0.data");
  SubjectParts p;
  ASSERT_TRUE(SplitDeviceSubject(s, p));
  EXPECT_EQ(p.rig, "lab");
  EXPECT_EQ(p.host, "h1");
  EXPECT_EQ(p.device, "4848-0");
  EXPECT_EQ(p.kind, "data");
  for (const char* bad : {"vorn.lab.h1.data", "vorn.lab.h1.d.data.x", "other.lab.h1.d.data", "vorn..h1.d.data"})
    EXPECT_FALSE(SplitDeviceSubject(bad, p)) << bad;
}

TEST(RigDescription, SurvivesItsJsonAndRefusesOtherText) {
  DeviceDescription d;
  d.host = "h1";
  d.device = "4848-0";
  d.family = "4848";
  d.deviceNumber = 3;
  d.deviceText = "bench \"one\"";
  d.address = "00:A0:B0:C0:D0:E1";
  d.runId = 0xFFFFFFFFFFFFFFF0ull;
  d.channelMask = 0x29;
  d.channels = {0, 3, 5};
  d.voltsPerStep = {0.0003, 0.0003, 0.00031};
  d.samplesPerPacket = 252;
  d.startTime = "2027-01-05T03:00:00.000Z";
  d.wallMinusMonotonicNs = 1'700'000'000'000'000'000;
  d.libraryVersion = "lib 1";
  d.toolVersion = "0.1";
  DeviceDescription back;
  ASSERT_TRUE(ParseDescription(DescriptionJson(d), back));
  EXPECT_EQ(back.deviceText, d.deviceText);
  EXPECT_EQ(back.runId, d.runId);
  EXPECT_EQ(back.channels, d.channels);
  EXPECT_EQ(back.voltsPerStep, d.voltsPerStep);
  EXPECT_EQ(back.wallMinusMonotonicNs, d.wallMinusMonotonicNs);
  for (const char* bad : {"", "[]", "{\"format\":2}", "{\"format\":1}", "not json"})
    EXPECT_FALSE(ParseDescription(bad, back)) << bad;
}

}  // namespace
}  // namespace vorn::rig
