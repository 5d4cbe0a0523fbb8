// Classification of what the device sends, from w0/d0 and d126/d127 alone
// (and, while the device streams, the counter its next SamplePacket carries).
#include <gtest/gtest.h>

#include <cstring>

#include "protocol/link_packet.h"

namespace vorn {
namespace {

struct PacketCase {
  const char* what;
  std::uint32_t d0;
  std::uint32_t d126;
  std::uint32_t d127;
  std::uint16_t middleWord;  // w100, a word nothing looks at
  DevicePacketKind kind;
  bool ack;
  bool streaming;
  std::uint64_t nextSampleCounter = 0;  // the counter the stream's next SamplePacket carries
};

constexpr PacketCase kCases[] = {
    {"all zero is the end of a stream", 0, 0, 0, 0, DevicePacketKind::End, false, false},
    {"acknowledgement", 0, 0x00020001, 0, 0, DevicePacketKind::Ack, true, false},
    {"acknowledgement with answer words", 0, 0x00020001, 0x1234, 0xBEEF, DevicePacketKind::Ack, true, false},
    {"ack marker with d0 set is sample data", 5, 0x00020001, 0, 0, DevicePacketKind::Sample, false, true},
    {"sample packet", 0x00070003, 17, 0, 0, DevicePacketKind::Sample, false, true},
    {"sample whose first samples are zero", 0, 9, 0, 0, DevicePacketKind::Sample, false, true},
    {"counter low half zero is not sample data", 0x00070003, 0, 1, 0, DevicePacketKind::Other, false, false},
    {"other words only", 0, 0, 0, 0x0001, DevicePacketKind::Other, false, false},
    // While the device streams, the SamplePacket 131073 whose first two
    // samples are 0 looks like an acknowledgement; in its place in the
    // stream it is the SamplePacket.
    {"the stream's next sample packet", 0, 0x00020001, 0, 0x0001, DevicePacketKind::Sample, false, true, 0x00020001},
    {"an acknowledgement while another counter is next", 0, 0x00020001, 0, 0, DevicePacketKind::Ack, true, false,
     0x00020002},
    {"an acknowledgement whose d127 is not the next counter's", 0, 0x00020001, 7, 0, DevicePacketKind::Ack, true, false,
     0x00020001},
    {"the next sample packet of a later lap", 0, 0x00020001, 1, 0, DevicePacketKind::Sample, false, true, 0x100020001},
    {"the end of a stream while a counter is next", 0, 0, 0, 0, DevicePacketKind::End, false, false, 0x00020001},
};

LinkPacket Make(const PacketCase& c) {
  LinkPacket packet{};
  packet.setD(0, c.d0);
  packet.setD(126, c.d126);
  packet.setD(127, c.d127);
  packet.setW(100, c.middleWord);
  return packet;
}

TEST(LinkPacket, ClassifiesDevicePackets) {
  for (const PacketCase& c : kCases) {
    const LinkPacket packet = Make(c);
    EXPECT_EQ(ClassifyDevicePacket(packet.bytes, c.nextSampleCounter), c.kind) << c.what;
    EXPECT_EQ(IsAckPacket(packet.bytes, c.nextSampleCounter), c.ack) << c.what;
    EXPECT_EQ(IsStreamingData(packet.bytes, c.nextSampleCounter), c.streaming) << c.what;
    EXPECT_EQ(SampleCounterOf(packet.bytes), std::uint64_t{c.d126} | (std::uint64_t{c.d127} << 32)) << c.what;
  }
}

TEST(LinkPacket, WordViewsAreLittleEndian) {
  LinkPacket packet{};
  packet.setD(126, 0x44332211);
  packet.setD(127, 0x88776655);
  // d126 starts at byte 126 * 4 = 504 and its low word is w252, so 0x44332211 begins with 0x11 and
  // w252 reads 0x2211. The counter takes d126 as its low half.
  EXPECT_EQ(packet.bytes[504], 0x11);
  EXPECT_EQ(packet.bytes[511], 0x88);
  EXPECT_EQ(packet.w(252), 0x2211);
  EXPECT_EQ(packet.w(253), 0x4433);
  EXPECT_EQ(packet.counter(), 0x8877665544332211ull);
}

TEST(LinkPacket, OutputPacketCarriesSequenceAndSamples) {
  std::uint16_t samples[300];
  for (int i = 0; i < 300; ++i) samples[i] = static_cast<std::uint16_t>(1000 + i);
  // 300 samples are offered, but four of the 256 words are taken by the header, so 252 fit. The
  // last one sent is samples[251], which holds 1251.
  const LinkPacket packet = MakeOutputPacket(21, samples, 300);
  EXPECT_TRUE(IsOutputPacket(packet.bytes));
  EXPECT_EQ(packet.w(0), 0xFFFE);
  EXPECT_EQ(packet.w(1), 0);
  EXPECT_EQ(packet.w(2), 21);
  EXPECT_EQ(packet.w(3), 0);
  EXPECT_EQ(packet.w(4), 1000);
  EXPECT_EQ(packet.w(255), 1000 + 251) << "252 samples fill w4..w255";
  LinkPacket command{};
  command.setW(0, 0xFFFD);
  EXPECT_FALSE(IsOutputPacket(command.bytes));
}

}  // namespace
}  // namespace vorn
