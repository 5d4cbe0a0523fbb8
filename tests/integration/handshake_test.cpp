// The connection handshake and the parameter exchange of an opened device,
// through the exports of both families:
// - the two packets of every connection, seen by a device the test plays
//   itself: a ParamReadRequest built from the record (the cleared one on a
//   first connection), then a ParamWrite built after the reply was parsed and
//   the first-connection defaults applied;
// - the record a first connection leaves, from replies of the test's making;
// - a reconnection after a lost link, with the played device and against
//   vorn-devsim: the record is neither cleared, parsed nor defaulted again,
//   and the application's configuration is written back to the device;
// - GetInfo and PutInfo: what GetInfo refreshes, which time a PutInfo
//   carries, and refused masks that leave the shared record as it was.
#include <gtest/gtest.h>

#include <atomic>
#include <bit>
#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "json_value.h"
#include "protocol/link_packet.h"
#include "record/device_data.h"
#include "family_exports.h"
#include "settled_record.h"
#include "sim_radio.h"
#include "test_seam.h"

namespace vorn {
namespace {

using devsim_test::JsonValue;
using testing::DevsimProcess;
using testing::LoopbackPeer;
using testing::Packet;

constexpr std::int32_t kTimeout = 1000;
constexpr std::int32_t kLinkTimeout = 10000;
constexpr std::uint64_t kPeerAddress = 0x00A0B0C0D0E1;
// Upper bound of the waits for a reconnection: the control thread gives up
// the silent link after its link time-out, pauses and connects again.
constexpr int kReconnectPatienceMs = 60000;

using testing::FamilyExports;
const FamilyExports& k4848 = testing::Exports4848();
const FamilyExports& kOsc = testing::ExportsOsc();

// What an earlier opening of the slot in this process may have left in the
// shared record: a first connection clears it before it asks the device.
void LeaveStaleRecord(const FamilyExports& f) {
  DeviceData stale;
  std::memset(&stale, 0xA5, sizeof stale);
  CopyRecordIn(testing::TableOf(f.id).slots[0].Record, stale);
}

DeviceData Record(const FamilyExports& f) {
  DeviceData record{};
  EXPECT_EQ(f.GetData(0, kTimeout, &record), ResultOk);
  return record;
}

std::uint64_t Stamp(const DeviceData& record) {
  return std::uint64_t{record.timeStamp.lowDateTime} | (std::uint64_t{record.timeStamp.highDateTime} << 32);
}

// The shared record's time stamp as it stands, read without an export (each
// GetData would stamp it anew).
std::uint64_t SharedStamp(const FamilyExports& f) {
  SharedRecord& shared = testing::TableOf(f.id).slots[0].Record;
  return std::atomic_ref<std::uint64_t>(*reinterpret_cast<std::uint64_t*>(reinterpret_cast<unsigned char*>(&shared) +
                                                                          offsetof(DeviceData, timeStamp)))
      .load();
}

// The current time as a FILETIME, from the clock of the C++ library.
std::uint64_t FileTimeNow() {
  constexpr std::uint64_t kUnixEpoch = 116444736000000000ULL;
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  return kUnixEpoch +
         static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(since).count() / 100);
}

std::uint32_t FloatBits(float value) { return std::bit_cast<std::uint32_t>(value); }
float BitsFloat(std::uint32_t bits) { return std::bit_cast<float>(bits); }

LinkPacket AsLinkPacket(const Packet& packet) { return LinkPacket::FromBytes(packet.data()); }

// An AckPacket: d0 = 0, d126 = the acknowledgement marker.
LinkPacket Ack() {
  LinkPacket ack{};
  ack.setD(126, kAckMarker);
  return ack;
}

// Waits (bounded) until `done` answers true.
bool Eventually(const std::function<bool()>& done, int patienceMs) {
  for (int waited = 0; waited < patienceMs; waited += 20) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return done();
}

// ---- a device the test plays --------------------------------------------------

// What the played device does on one connection: the answer to each
// ParamReadRequest (every other packet gets a plain AckPacket) and how many
// packets it answers before it waits.
struct ConnectionPlay {
  LinkPacket reply;
  int packets;
};

// A device of the test's making, played in a thread of its own over the
// simulated radio. It takes the host's connections one after another; on
// each it answers its packets as the play says and keeps them, then stays
// connected and quiet: until the test drops the link (the next connection is
// then awaited) or ends the play.
class PlayedDevice {
 public:
  PlayedDevice(const FamilyExports& f, std::vector<ConnectionPlay> plays)
      : peer_(kPeerAddress, f.classOfDevice), plays_(std::move(plays)), thread_([this] { Play(); }) {}
  ~PlayedDevice() { End(); }

  // The packets the host sent, by connection.
  std::vector<std::vector<LinkPacket>> Seen() {
    std::lock_guard<std::mutex> hold(lock_);
    return seen_;
  }
  int answered() const { return answered_.load(); }
  bool failed() const { return failed_.load(); }
  // Closes the current connection once its packets are answered.
  void DropLink() { drop_ = true; }
  bool dropped() const { return droppedCount_.load() > 0; }
  void End() {
    done_ = true;
    if (thread_.joinable()) thread_.join();
  }

 private:
  void Play() {
    try {
      for (const ConnectionPlay& play : plays_) {
        if (!Accept()) return Fail();
        {
          std::lock_guard<std::mutex> hold(lock_);
          seen_.emplace_back();
        }
        for (int n = 0; n < play.packets; ++n) {
          Packet in;
          if (!peer_.Receive(in)) return Fail();
          const LinkPacket packet = AsLinkPacket(in);
          {
            std::lock_guard<std::mutex> hold(lock_);
            seen_.back().push_back(packet);
          }
          const LinkPacket& answer = packet.d(0) == 0 ? play.reply : Ack();
          Packet out;
          std::memcpy(out.data(), answer.bytes, out.size());
          peer_.Send(out);
          answered_.fetch_add(1);
        }
        // Quiet on the link until the test drops it or is done.
        for (int waited = 0; !done_.load() && !drop_.load() && waited < 6 * testing::kPeerPatienceMs; waited += 5) {
          std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        if (done_.load()) return;
        drop_ = false;
        peer_.CloseConnection();
        droppedCount_.fetch_add(1);
      }
    } catch (const std::exception&) {
      Fail();
    }
  }

  // A reconnecting host comes only after its link time-out: several bounded
  // waits.
  bool Accept() {
    for (int attempt = 0; attempt < 6 && !done_.load(); ++attempt) {
      if (peer_.AwaitHost()) return true;
    }
    return false;
  }
  void Fail() { failed_ = true; }

  LoopbackPeer peer_;
  std::vector<ConnectionPlay> plays_;
  std::mutex lock_;
  std::vector<std::vector<LinkPacket>> seen_;
  std::atomic<int> answered_{0};
  std::atomic<int> droppedCount_{0};
  std::atomic<bool> drop_{false};
  std::atomic<bool> done_{false};
  std::atomic<bool> failed_{false};
  std::thread thread_;  // last: starts once everything above exists
};

// The parameter reply of a played device: an AckPacket with the device words.
struct ReplyWords {
  std::uint16_t dacPresent = 1;                   // w5
  std::uint16_t deviceFlags = 0;                  // w6
  std::uint16_t inputs = 16;                      // w7
  std::uint16_t outputs = 2;                      // w8
  std::uint32_t adcNominal = 0;                   // the float at byte 320, as bits
  std::uint32_t dacNominal = 0;                   // the float at byte 328
  std::map<std::size_t, std::uint32_t> adcTable;  // entry -> bits, of the 32 floats at byte 336
  std::map<std::size_t, std::uint32_t> dacTable;  // entry -> bits, of the 4 floats at byte 464
  std::map<std::size_t, std::uint16_t> words;     // any further reply words

  ReplyWords& Device(std::uint16_t present, std::uint16_t flags, std::uint16_t in, std::uint16_t out) {
    dacPresent = present;
    deviceFlags = flags;
    inputs = in;
    outputs = out;
    return *this;
  }
  ReplyWords& Nominals(std::uint32_t adc, std::uint32_t dac) {
    adcNominal = adc;
    dacNominal = dac;
    return *this;
  }
  ReplyWords& Tables(std::map<std::size_t, std::uint32_t> adc, std::map<std::size_t, std::uint32_t> dac) {
    adcTable = std::move(adc);
    dacTable = std::move(dac);
    return *this;
  }
  ReplyWords& Words(const std::map<std::size_t, std::uint16_t>& more) {
    for (const auto& [word, value] : more) words[word] = value;
    return *this;
  }
};

LinkPacket MakeReply(const ReplyWords& r) {
  LinkPacket p = Ack();
  p.setW(4, 0x4848);
  p.setW(5, r.dacPresent);
  p.setW(6, r.deviceFlags);
  p.setW(7, r.inputs);
  p.setW(8, r.outputs);
  p.setD(80, r.adcNominal);
  p.setD(82, r.dacNominal);
  for (const auto& [entry, bits] : r.adcTable) p.setD(84 + entry, bits);
  for (const auto& [entry, bits] : r.dacTable) p.setD(116 + entry, bits);
  for (const auto& [word, value] : r.words) p.setW(word, value);
  return p;
}

// ---- the two packets of a connection --------------------------------------------

struct FirstPacketsCase {
  const char* name;
  const FamilyExports* family;
  ReplyWords reply;
  // The ParamWrite's words that are not 0, but for the time stamp w240..w243.
  std::map<std::size_t, std::uint16_t> write;
};

// Reply words the first connection parses and the defaults then replace, or
// that it keeps: masks, codes, settings, rates, digital lines.
const std::map<std::size_t, std::uint16_t> kReplyConfiguration = {
    {10, 0xFFFF},  {11, 0x00FF},   // d5 adcChannelMask: replaced by the default
    {14, 0x000A},                  // d7 adcChannelMask2: parsed in the paired layout, bits 1 and 3 -> channels 0, 1
    {16, 0x0077},                  // d8 adcChannelMask3: replaced by 0
    {20, 55},      {21, 56},       // adcCodeA: cleared
    {84, 9},       {85, 9},        // dacCode: replaced
    {88, 9},       {89, 9},        // deviceSetting712/714: 0
    {94, 777},     {95, 778},      // rate codes: the family's
    {96, 17},      {97, 300},      // samples per packet: 252
    {98, 100},                     // deviceBufferLength: 524288
    {110, 5},                      // digitalOutputs: 0
    {156, 0x1234}, {157, 0x00AB},  // deviceSetting1116: kept
    {158, 3},                      // digitalOutputEnable: 0
};

const FirstPacketsCase kFirstPacketsCases[] = {
    {"Adc4848DirectLayout",
     &k4848,
     ReplyWords().Device(1, 0, 16, 2).Words(kReplyConfiguration),
     {{0, 18},
      {10, 1},  // adcChannelMask 1, direct
      {12, 1},  // dacChannelMask 1: the device has an output
      {14, 3},  // adcChannelMask2 channels 0 and 1, direct
      {18, 1},
      {19, 1},  // enabled counts
      {84, 1},
      {85, 1},  // dacCode
      {90, 1},
      {91, 1},
      {92, 1},
      {94, 19200},
      {95, 9600},
      {96, 252},
      {97, 252},
      {99, 8},  // deviceBufferLength 524288
      {156, 0x1234},
      {157, 0x00AB}}},
    {"Adc4848PairedLayoutAlternativeOutputs",
     &k4848,
     ReplyWords().Device(0, 4, 4, 1).Words(kReplyConfiguration),
     {{0, 18},
      {6, 4},     // deviceFlags echoed
      {10, 0x2},  // adcChannelMask 1 as bit 1 of the paired layout
      {14, 0xA},  // adcChannelMask2 0x3, paired
      {18, 1},
      {84, 0xFFFF},
      {85, 0xFFFF},
      {90, 1},
      {91, 1},
      {92, 1},
      {94, 19200},
      {95, 9600},
      {96, 252},
      {97, 252},
      {99, 8},
      {156, 0x1234},
      {157, 0x00AB}}},
    {"Osc",
     &kOsc,
     ReplyWords().Device(1, 4, 2, 1).Words(kReplyConfiguration),
     {{0, 18},
      {6, 4},
      {10, 3},  // adcChannelMask 3
      {12, 1},
      {14, 0xA},  // adcChannelMask2 as the reply had it, direct
      {18, 2},
      {19, 1},
      {90, 1},
      {91, 1},  // deviceSetting1068 is 0 in this family
      {94, 100},
      {95, 100},
      {96, 252},
      {97, 252},
      {99, 8},
      {156, 0x1234},
      {157, 0x00AB}}},
};

void PrintTo(const FirstPacketsCase& c, std::ostream* out) { *out << c.name; }

class HandshakeFirstPackets : public ::testing::TestWithParam<FirstPacketsCase> {};

TEST_P(HandshakeFirstPackets, AReadRequestOfTheClearedRecordThenAWriteOfTheDefaults) {
  const FirstPacketsCase& c = GetParam();
  const FamilyExports& f = *c.family;
  testing::SeamReset(f.id);
  LeaveStaleRecord(f);
  PlayedDevice device(f, {{MakeReply(c.reply), 2}});
  const std::uint64_t before = FileTimeNow();
  ASSERT_TRUE(testing::SwitchOnAndOpen(f, 0, kLinkTimeout, kTimeout));
  const std::uint64_t after = FileTimeNow();
  EXPECT_EQ(f.Close(0, kTimeout), ResultOk);
  device.End();
  ASSERT_FALSE(device.failed());
  const auto seen = device.Seen();
  ASSERT_EQ(seen.size(), 1u);
  ASSERT_EQ(seen[0].size(), 2u);
  const LinkPacket& request = seen[0][0];
  const LinkPacket& write = seen[0][1];

  // The cleared record: every word 0 but the connection's time stamp.
  EXPECT_EQ(request.d(0), 0u) << "a ParamReadRequest";
  for (std::size_t w = 0; w < 240; ++w) EXPECT_EQ(request.w(w), 0) << "request w" << w;
  for (std::size_t w = 244; w < 256; ++w) EXPECT_EQ(request.w(w), 0) << "request w" << w;
  const std::uint64_t stamp = std::uint64_t{request.d(120)} | (std::uint64_t{request.d(121)} << 32);
  EXPECT_GE(stamp, before);
  EXPECT_LE(stamp, after);

  for (std::size_t w = 0; w < 240; ++w) {
    const auto expected = c.write.find(w);
    EXPECT_EQ(write.w(w), expected == c.write.end() ? 0 : expected->second) << "write w" << w;
  }
  EXPECT_EQ(write.d(120), request.d(120)) << "the same connection's time";
  EXPECT_EQ(write.d(121), request.d(121));
  for (std::size_t w = 244; w < 256; ++w) EXPECT_EQ(write.w(w), 0) << "write w" << w;
}

INSTANTIATE_TEST_SUITE_P(Families, HandshakeFirstPackets, ::testing::ValuesIn(kFirstPacketsCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A reconnection reads with the record as the application left it, does not
// parse what the device answers, and writes the same configuration back.
TEST(HandshakeReconnection, TheReadRequestCarriesTheRecordAndTheReplyIsNotParsed) {
  const FamilyExports& f = k4848;
  testing::SeamReset(f.id);
  // A device that answers otherwise on the second connection; "XX" as its text.
  const ReplyWords second = ReplyWords()
                                .Device(1, 4, 4, 1)
                                .Words({{10, 0xFFFF}, {94, 4242}, {95, 4243}, {88, 77}, {158, 0xF}, {118, 0x5858}});
  PlayedDevice device(f, {{MakeReply(ReplyWords{}), 3}, {MakeReply(second), 2}});
  ASSERT_TRUE(testing::SwitchOnAndOpen(f, 0, kLinkTimeout, kTimeout));

  DeviceData app = Record(f);
  app.adcChannelMask = 0x0105;
  app.adcRateCode = 12345;
  app.dacRateCode = 2345;
  app.deviceSetting712 = 7;
  app.adcCodeA[8] = 0x0808;
  ASSERT_EQ(f.PutInfo(0, kTimeout, &app), ResultOk);
  const DeviceData configured = Record(f);

  device.DropLink();
  ASSERT_TRUE(Eventually([&] { return device.dropped(); }, testing::kPeerPatienceMs));
  // A write of the same configuration finds the link gone: the control
  // thread ends the connection when no answer comes, and connects again.
  // PutInfo stamps nothing: the record's last time is that of the GetData.
  DeviceData again = configured;
  EXPECT_NE(f.PutInfo(0, kTimeout, &again), ResultOk);
  ASSERT_TRUE(Eventually([&] { return device.answered() >= 5 || device.failed(); }, kReconnectPatienceMs));
  ASSERT_TRUE(Eventually([&] { return f.GetReady(0) == StateReady; }, testing::kPeerPatienceMs));
  const std::uint64_t reconnectStamp = SharedStamp(f);
  const DeviceData after = Record(f);
  EXPECT_EQ(f.Close(0, kTimeout), ResultOk);
  device.End();
  ASSERT_FALSE(device.failed());

  const auto seen = device.Seen();
  ASSERT_EQ(seen.size(), 2u);
  ASSERT_EQ(seen[1].size(), 2u);
  const LinkPacket& request = seen[1][0];
  const LinkPacket& write = seen[1][1];
  const LinkPacket& putInfo = seen[0][2];
  EXPECT_EQ(request.d(0), 0u);
  EXPECT_EQ(write.d(0), 18u);
  // Both carry the application's configuration, as the PutInfo sent it, and
  // the reconnection's time.
  for (std::size_t w = 1; w < 240; ++w) {
    EXPECT_EQ(request.w(w), putInfo.w(w)) << "request w" << w;
    EXPECT_EQ(write.w(w), putInfo.w(w)) << "write w" << w;
  }
  EXPECT_EQ(request.d(5), 0x0105u);
  EXPECT_EQ(request.w(94), 12345);
  EXPECT_EQ(request.w(95), 2345);
  EXPECT_EQ(request.w(88), 7);
  EXPECT_EQ(request.w(28), 0x0808);
  const std::uint64_t requestStamp = std::uint64_t{request.d(120)} | (std::uint64_t{request.d(121)} << 32);
  const std::uint64_t writeStamp = std::uint64_t{write.d(120)} | (std::uint64_t{write.d(121)} << 32);
  EXPECT_EQ(requestStamp, reconnectStamp);
  EXPECT_EQ(writeStamp, reconnectStamp);
  EXPECT_GT(requestStamp, Stamp(configured));

  // The second reply was not parsed.
  EXPECT_EQ(after.adcChannelMask, 0x0105u);
  EXPECT_EQ(after.adcRateCode, 12345u);
  EXPECT_EQ(after.dacRateCode, 2345u);
  EXPECT_EQ(after.deviceSetting712, 7);
  EXPECT_EQ(after.adcChannelTotal, 16);
  EXPECT_EQ(after.deviceFlags, 0);
  EXPECT_EQ(after.digitalOutputEnable, 0u);
  EXPECT_EQ(after.deviceText[0], 0);
}

// ---- the record of a first connection ---------------------------------------------

constexpr std::uint32_t kTopFourBits = 0xF0000000;
const std::uint32_t kAdcNominal = FloatBits(0.0005f);
const std::uint32_t kDacNominal = FloatBits(0.0002f);
// Of another magnitude than the nominal values: other top four bits.
const std::uint32_t kOtherTop = FloatBits(2.0f);

// The same top four bits as `nominal`, and `salt` in the others.
std::uint32_t SameTop(std::uint32_t nominal, std::uint32_t salt) { return nominal ^ (salt & ~kTopFourBits); }

struct RecordCase {
  const char* name;
  const FamilyExports* family;
  ReplyWords reply;
  std::uint16_t adcChannelTotal;
  std::uint16_t dacChannelTotal;
  double adcResolution;
  double dacResolution;
  std::vector<std::uint32_t> adcChannels;  // bits of the leading entries; the rest are 0
  std::vector<std::uint32_t> dacChannels;
  std::uint16_t dacCode[4];
  double dacFactor[4];
};

// Every entry of the input table with other top bits than any value a case
// expects to keep: a stale entry shows up.
std::map<std::size_t, std::uint32_t> FullTable(std::size_t entries, std::uint32_t bits) {
  std::map<std::size_t, std::uint32_t> table;
  for (std::size_t i = 0; i < entries; ++i) table[i] = bits;
  return table;
}

std::map<std::size_t, std::uint32_t> Merge(std::map<std::size_t, std::uint32_t> base,
                                           const std::map<std::size_t, std::uint32_t>& over) {
  for (const auto& [k, v] : over) base[k] = v;
  return base;
}

const std::vector<RecordCase>& RecordCases() {
  static const std::vector<RecordCase> cases = {
      // w7 0: sixteen channels; a nominal 0 gives the default resolution and
      // replaces every ordinary table entry by that 0.
      {"Adc4848NoCountNoNominal",
       &k4848,
       ReplyWords().Device(1, 0, 0, 0).Tables(FullTable(32, FloatBits(0.0003f)), FullTable(4, FloatBits(0.0001f))),
       16,
       2,
       0.0002325439453125,
       0.0000762939453125,
       {},
       {},
       {1, 1, 0, 0},
       {1.0, 1.0, 0.0, 0.0}},
      // w7 17: sixteen channels, direct layout; bit 2 of the flags selects the
      // alternative output defaults.
      {"Adc4848TooManyChannelsAlternativeOutputs",
       &k4848,
       ReplyWords()
           .Device(1, 0x0005, 17, 3)
           .Nominals(kAdcNominal, kDacNominal)
           .Tables(Merge(FullTable(32, FloatBits(0.0004f)), {{0, SameTop(kAdcNominal, 0x0FFFFFFF)},
                                                             {1, kOtherTop},
                                                             {2, kAdcNominal ^ 0x80000000},
                                                             {3, 0},
                                                             {4, kAdcNominal ^ 0x10000000},
                                                             {15, SameTop(kAdcNominal, 0x15)}}),
                   {{0, SameTop(kDacNominal, 0x0FFFFFFF)}, {1, kOtherTop}, {2, kDacNominal}, {3, kDacNominal}}),
       16,
       2,
       static_cast<double>(0.0005f),
       static_cast<double>(0.0002f),
       {SameTop(kAdcNominal, 0x0FFFFFFF), kAdcNominal, kAdcNominal, kAdcNominal, kAdcNominal, FloatBits(0.0004f),
        FloatBits(0.0004f), FloatBits(0.0004f), FloatBits(0.0004f), FloatBits(0.0004f), FloatBits(0.0004f),
        FloatBits(0.0004f), FloatBits(0.0004f), FloatBits(0.0004f), FloatBits(0.0004f), SameTop(kAdcNominal, 0x15)},
       {SameTop(kDacNominal, 0x0FFFFFFF), kDacNominal},
       {0xFFFF, 0xFFFF, 0, 0},
       {0.999985, 0.999985, 0.0, 0.0}},
      // Four channels: channel k is table entry 2k+1.
      {"Adc4848PairedChannels",
       &k4848,
       ReplyWords()
           .Device(1, 0x0003, 4, 1)
           .Nominals(kAdcNominal, kDacNominal)
           .Tables({{0, SameTop(kAdcNominal, 0x100)},
                    {1, SameTop(kAdcNominal, 0x101)},
                    {2, SameTop(kAdcNominal, 0x200)},
                    {3, kOtherTop},
                    {4, SameTop(kAdcNominal, 0x300)},
                    {5, SameTop(kAdcNominal, 0x301)},
                    {6, SameTop(kAdcNominal, 0x400)},
                    {7, SameTop(kAdcNominal, 0x401)},
                    {9, SameTop(kAdcNominal, 0x501)}},
                   {{0, SameTop(kDacNominal, 0x7)}, {1, SameTop(kDacNominal, 0x8)}}),
       4,
       1,
       static_cast<double>(0.0005f),
       static_cast<double>(0.0002f),
       {SameTop(kAdcNominal, 0x101), kAdcNominal, SameTop(kAdcNominal, 0x301), SameTop(kAdcNominal, 0x401)},
       {SameTop(kDacNominal, 0x7)},
       {1, 1, 0, 0},
       {1.0, 1.0, 0.0, 0.0}},
      // w7 3: two channels; any w8: one output; nominal 0: the family's input
      // default, and the output resolution stays as the cleared record had it.
      {"OscTooManyChannelsNoNominal",
       &kOsc,
       ReplyWords().Device(1, 4, 3, 2).Tables(FullTable(32, FloatBits(0.0003f)), FullTable(4, FloatBits(0.0001f))),
       2,
       1,
       0.000335693359375,
       0.0,
       {},
       {},
       {0, 0, 0, 0},
       {0.0, 0.0, 0.0, 0.0}},
      // Osc channels are always direct: channel 1 is entry 1, not 3.
      {"OscDirectChannels",
       &kOsc,
       ReplyWords()
           .Device(1, 0, 2, 0)
           .Nominals(kAdcNominal, kDacNominal)
           .Tables({{0, SameTop(kAdcNominal, 0x0FFFFFFF)},
                    {1, SameTop(kAdcNominal, 0x11)},
                    {2, SameTop(kAdcNominal, 0x22)},
                    {3, SameTop(kAdcNominal, 0x33)}},
                   {{0, kOtherTop}, {1, SameTop(kDacNominal, 0x1)}}),
       2,
       1,
       static_cast<double>(0.0005f),
       static_cast<double>(0.0002f),
       {SameTop(kAdcNominal, 0x0FFFFFFF), SameTop(kAdcNominal, 0x11)},
       {kDacNominal},
       {0, 0, 0, 0},
       {0.0, 0.0, 0.0, 0.0}},
  };
  return cases;
}

void PrintTo(const RecordCase& c, std::ostream* out) { *out << c.name; }

class HandshakeFirstRecord : public ::testing::TestWithParam<RecordCase> {};

TEST_P(HandshakeFirstRecord, ChannelTotalsResolutionsAndOutputDefaultsComeFromTheReply) {
  const RecordCase& c = GetParam();
  const FamilyExports& f = *c.family;
  testing::SeamReset(f.id);
  LeaveStaleRecord(f);
  PlayedDevice device(f, {{MakeReply(c.reply), 2}});
  ASSERT_TRUE(testing::SwitchOnAndOpen(f, 0, kLinkTimeout, kTimeout));
  const DeviceData record = Record(f);
  EXPECT_EQ(f.Close(0, kTimeout), ResultOk);
  device.End();
  ASSERT_FALSE(device.failed());

  EXPECT_EQ(record.adcChannelTotal, c.adcChannelTotal);
  EXPECT_EQ(record.dacChannelTotal, c.dacChannelTotal);
  EXPECT_EQ(record.adcResolution, c.adcResolution);
  EXPECT_EQ(record.dacResolution, c.dacResolution);
  for (std::size_t k = 0; k < 32; ++k) {
    const std::uint32_t expected = k < c.adcChannels.size() ? c.adcChannels[k] : 0;
    EXPECT_EQ(FloatBits(record.adcChannelResolution[k]), expected)
        << "input channel " << k << ": " << record.adcChannelResolution[k] << " for " << BitsFloat(expected);
  }
  for (std::size_t k = 0; k < 4; ++k) {
    const std::uint32_t expected = k < c.dacChannels.size() ? c.dacChannels[k] : 0;
    EXPECT_EQ(FloatBits(record.dacChannelResolution[k]), expected)
        << "output channel " << k << ": " << record.dacChannelResolution[k] << " for " << BitsFloat(expected);
  }
  for (std::size_t k = 0; k < 4; ++k) {
    EXPECT_EQ(record.dacCode[k], c.dacCode[k]) << "dacCode " << k;
    EXPECT_EQ(record.dacFactor[k], c.dacFactor[k]) << "dacFactor " << k;
  }
}

INSTANTIATE_TEST_SUITE_P(Replies, HandshakeFirstRecord, ::testing::ValuesIn(RecordCases()),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- against vorn-devsim ----------------------------------------------------------

JsonValue DeviceReport(const DevsimProcess& sim) {
  const auto report = JsonValue::Parse(sim.Control("report"));
  return report ? (*report)["devices"][0] : JsonValue{};
}

std::string DevsimDevice(const FamilyExports& f) {
  return std::string("family=") + f.devsimFamily + ",address=000000000001";
}

// Whether two records read by GetData are the same but for the fields GetData
// fills itself and the ranges `ignored` (offset, size).
::testing::AssertionResult SameRecord(const DeviceData& a, const DeviceData& b,
                                      std::vector<std::pair<std::size_t, std::size_t>> ignored = {}) {
  ignored.insert(ignored.end(), {{offsetof(DeviceData, timeStamp), sizeof(VornFileTime)},
                                 {offsetof(DeviceData, diagValueA), 4},
                                 {offsetof(DeviceData, diagValueB), 4},
                                 {offsetof(DeviceData, commandBytes), 4}});
  const auto* x = reinterpret_cast<const unsigned char*>(&a);
  const auto* y = reinterpret_cast<const unsigned char*>(&b);
  for (std::size_t at = 0; at < sizeof(DeviceData); ++at) {
    bool skip = false;
    for (const auto& [offset, size] : ignored) skip = skip || (at >= offset && at < offset + size);
    if (!skip && x[at] != y[at]) {
      return ::testing::AssertionFailure() << "byte " << at << ": " << int{x[at]} << " then " << int{y[at]};
    }
  }
  return ::testing::AssertionSuccess();
}

class HandshakeDevsim : public ::testing::TestWithParam<const FamilyExports*> {
 protected:
  void SetUp() override { testing::SeamReset(f().id); }
  void TearDown() override { f().Close(0, kTimeout); }
  const FamilyExports& f() const { return *GetParam(); }
};

using HandshakeReconnectionDevsim = HandshakeDevsim;

TEST_P(HandshakeReconnectionDevsim, TheApplicationsConfigurationSurvivesADroppedLinkAndIsWrittenBack) {
  DevsimProcess sim({DevsimDevice(f())});
  ASSERT_TRUE(sim.running());
  ASSERT_TRUE(testing::SwitchOnAndOpen(f(), 0, kLinkTimeout, kTimeout));
  const bool is4848 = f().id == FamilyId::Adc4848;

  // Values the first-connection defaults would reset.
  DeviceData app = Record(f());
  app.adcChannelMask = is4848 ? 0x5 : 0x2;
  app.adcRateCode = 12345;
  app.dacRateCode = 2345;
  app.deviceSetting712 = 7;
  app.deviceSetting716 = 0;
  app.adcFactorA[1] = 2.5;  // kept by the driver, never sent
  app.digitalOutputs = 0x3;
  ASSERT_EQ(f().PutInfo(0, kTimeout, &app), ResultOk);
  // Stored but not sent: it reaches the device with the reconnection's write.
  DeviceData stored = Record(f());
  stored.deviceSetting714 = 0x2222;
  ASSERT_EQ(f().PutData(0, kTimeout, &stored), ResultOk);
  const DeviceData before = Record(f());
  const JsonValue seenBefore = DeviceReport(sim);
  const std::uint64_t writesBefore = seenBefore["received"]["param_write"].u();
  ASSERT_EQ(seenBefore["connections"]["accepted"].u(), 1u);
  EXPECT_EQ(seenBefore["configuration"]["settings"][1].u(), 0u) << "PutData sends nothing";

  ASSERT_EQ(sim.Control("fault drop"), "ok");
  // A write of the same configuration finds the link gone: the control
  // thread ends the connection when no answer comes, and connects again.
  // PutInfo stamps nothing: the record's last time is that of the GetData.
  DeviceData again = before;
  EXPECT_NE(f().PutInfo(0, kTimeout, &again), ResultOk);
  JsonValue seen;
  ASSERT_TRUE(Eventually(
      [&] {
        if (f().GetReady(0) != StateReady) return false;
        seen = DeviceReport(sim);
        return seen["connections"]["accepted"].u() >= 2 && seen["received"]["param_write"].u() > writesBefore;
      },
      kReconnectPatienceMs));
  const std::uint64_t reconnectStamp = SharedStamp(f());
  const DeviceData after = Record(f());

  EXPECT_EQ(seen["connections"]["accepted"].u(), 2u);
  EXPECT_EQ(seen["connections"]["dropped_by_fault"].u(), 1u);
  EXPECT_EQ(seen["received"]["param_write"].u(), writesBefore + 1) << "one write: the reconnection's";
  const JsonValue& configuration = seen["configuration"];
  EXPECT_EQ(configuration["channel_mask"].u(), app.adcChannelMask);
  EXPECT_EQ(configuration["input_rate_code"].u(), 12345u);
  EXPECT_EQ(configuration["output_rate_code"].u(), 2345u);
  EXPECT_EQ(configuration["settings"].numbers(), (std::vector<std::uint64_t>{7, 0x2222, 0, 1, is4848 ? 1u : 0u}));
  EXPECT_EQ(configuration["digital_outputs"].u(), 0x3u);
  EXPECT_EQ(configuration["host_time"].u(), reconnectStamp) << "the reconnection's time";
  EXPECT_GT(reconnectStamp, Stamp(before));

  EXPECT_EQ(after.adcChannelMask, app.adcChannelMask);
  EXPECT_EQ(after.adcRateCode, 12345u);
  EXPECT_EQ(after.dacRateCode, 2345u);
  EXPECT_EQ(after.deviceSetting712, 7);
  EXPECT_EQ(after.deviceSetting714, 0x2222);
  EXPECT_EQ(after.deviceSetting716, 0);
  EXPECT_EQ(after.adcFactorA[1], 2.5);
  EXPECT_EQ(after.digitalOutputs, 0x3u);
  EXPECT_EQ(after.adcChannelTotal, before.adcChannelTotal) << "not cleared";
  EXPECT_NE(after.adcChannelTotal, 0);
  EXPECT_STREQ(after.deviceText, before.deviceText);
  EXPECT_NE(after.deviceText[0], 0);
  EXPECT_EQ(after.updateCount, static_cast<std::uint16_t>(before.updateCount + 1)) << "one connection";
  // Nothing else changed: only the per-connection fields.
  EXPECT_TRUE(SameRecord(before, after,
                         {{offsetof(DeviceData, updateCount), sizeof(std::uint16_t)},
                          {offsetof(DeviceData, deviceInfo910), sizeof(std::uint16_t)},
                          {offsetof(DeviceData, deviceRevision), sizeof(std::uint16_t)}}));
}

INSTANTIATE_TEST_SUITE_P(Families, HandshakeReconnectionDevsim, testing::BothFamilies(), testing::FamilyParamName);

using HandshakeParameterExchange = HandshakeDevsim;

// GetInfo reads the device's parameters into the shared record while the link
// is healthy; with a link error on record it answers that and parses nothing.
TEST_P(HandshakeParameterExchange, GetInfoWithoutARecordRefreshesTheSharedRecordAndAnswersTheLinkStatus) {
  DevsimProcess sim({DevsimDevice(f())});
  ASSERT_TRUE(sim.running());
  ASSERT_TRUE(testing::SwitchOnAndOpen(f(), 0, kLinkTimeout, kTimeout));
  const std::uint64_t deviceRate = DeviceReport(sim)["configuration"]["input_rate_code"].u();
  ASSERT_NE(deviceRate, 0u);

  struct Case {
    const char* name;
    std::int32_t linkStatus;
    std::uint32_t storedRate;  // what the shared record holds after the GetInfo
  };
  const Case cases[] = {
      {"a link error on record", 5, 4321},
      {"a healthy link", 0, static_cast<std::uint32_t>(deviceRate)},
  };
  std::int32_t& linkStatus = testing::TableOf(f().id).slots[0].LinkStatus;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DeviceData record = Record(f());
    record.adcRateCode = 4321;  // stored only: the device keeps its own
    ASSERT_EQ(f().PutData(0, kTimeout, &record), ResultOk);
    const std::uint64_t reads = DeviceReport(sim)["received"]["param_read"].u();
    std::atomic_ref<std::int32_t>(linkStatus).store(c.linkStatus);
    EXPECT_EQ(f().GetInfo(0, kTimeout, nullptr), static_cast<std::uint32_t>(c.linkStatus));
    std::atomic_ref<std::int32_t>(linkStatus).store(0);
    EXPECT_EQ(DeviceReport(sim)["received"]["param_read"].u(), reads + 1) << "the device was asked";
    EXPECT_EQ(Record(f()).adcRateCode, c.storedRate);
  }
}

// PutInfo sends the shared record's time stamp as it stands: the time of the
// last GetData, GetInfo or connection, never the caller's nor its own.
TEST_P(HandshakeParameterExchange, PutInfoCarriesTheTimeOfTheLastGetDataGetInfoOrConnection) {
  DevsimProcess sim({DevsimDevice(f())});
  ASSERT_TRUE(sim.running());
  ASSERT_TRUE(testing::SwitchOnAndOpen(f(), 0, kLinkTimeout, kTimeout));
  const std::uint64_t connectionTime = DeviceReport(sim)["configuration"]["host_time"].u();
  ASSERT_NE(connectionTime, 0u);

  struct Case {
    const char* name;
    // Takes the caller's record (or leaves it), answers the time PutInfo must send.
    std::function<std::uint64_t(DeviceData&)> before;
  };
  const Case cases[] = {
      {"the connection", [&](DeviceData&) { return connectionTime; }},
      {"GetData",
       [&](DeviceData& record) {
         record = Record(f());
         return Stamp(record);
       }},
      {"GetInfo",
       [&](DeviceData& record) {
         EXPECT_EQ(f().GetInfo(0, kTimeout, &record), ResultOk);
         return Stamp(record);
       }},
      {"GetInfo without a record",
       [&](DeviceData&) {
         EXPECT_EQ(f().GetInfo(0, kTimeout, nullptr), ResultOk);
         return SharedStamp(f());
       }},
  };
  // The first case's record: nothing read since the connection, so a blank
  // configuration of the caller's own.
  DeviceData record{};
  std::uint64_t previous = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::uint64_t expected = c.before(record);
    EXPECT_GT(expected, previous) << "each step stamps anew";
    previous = expected;
    record.timeStamp = {0x1234, 0x5678};  // the caller's copy is not what is sent
    const std::uint64_t writes = DeviceReport(sim)["received"]["param_write"].u();
    ASSERT_EQ(f().PutInfo(0, kTimeout, &record), ResultOk);
    const JsonValue seen = DeviceReport(sim);
    EXPECT_EQ(seen["received"]["param_write"].u(), writes + 1);
    EXPECT_EQ(seen["configuration"]["host_time"].u(), expected);
    EXPECT_EQ(SharedStamp(f()), expected) << "PutInfo does not stamp";
  }
}

// A mask outside the device's channel totals: PutInfo answers 3 (inputs) or 4
// (outputs), takes nothing and sends nothing.
TEST_P(HandshakeParameterExchange, PutInfoRefusesAMaskOutsideTheChannelTotalAndLeavesTheRecord) {
  DevsimProcess sim({DevsimDevice(f())});
  ASSERT_TRUE(sim.running());
  ASSERT_TRUE(testing::SwitchOnAndOpen(f(), 0, kLinkTimeout, kTimeout));
  const bool is4848 = f().id == FamilyId::Adc4848;
  // The simulated devices: 16 inputs and 2 outputs, or 2 inputs and 1 output.
  const std::uint32_t firstBadInput = is4848 ? 0x10000 : 0x4;
  const std::uint32_t firstBadOutput = is4848 ? 0x4 : 0x2;
  ASSERT_EQ(testing::SettledRecord([&] { return Record(f()); }).adcChannelTotal, is4848 ? 16 : 2);

  struct Case {
    const char* name;
    std::uint32_t adcChannelMask, adcChannelMask2, dacChannelMask;
    std::uint32_t result;
  };
  const Case cases[] = {
      {"input mask", firstBadInput, 0, 1, 3},
      {"input mask, all bits", 0xFFFFFFFF, 0, 1, 3},
      {"second input mask", 1, firstBadInput, 1, 3},
      {"output mask", firstBadInput - 1, firstBadInput - 1, firstBadOutput, 4},
      {"both: the inputs first", firstBadInput, 0, firstBadOutput, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const DeviceData before = Record(f());
    const std::uint64_t writes = DeviceReport(sim)["received"]["param_write"].u();
    DeviceData caller = before;
    caller.adcChannelMask = c.adcChannelMask;
    caller.adcChannelMask2 = c.adcChannelMask2;
    caller.dacChannelMask = c.dacChannelMask;
    // Everything else a merge would take differs as well.
    caller.adcChannelMask3 = 0x7;
    caller.adcRateCode = 999;
    caller.dacRateCode = 998;
    caller.deviceSetting712 = 5;
    caller.deviceSetting1116 = 0x42;
    caller.adcPacketsPerBlock = 9;
    caller.adcCodeA[0] = 0x77;
    caller.adcFactorA[0] = 3.5;
    caller.dacCode[0] = 0x66;
    caller.digitalOutputs = 0xF;
    caller.adcFrequency = 1234.5;
    EXPECT_EQ(f().PutInfo(0, kTimeout, &caller), c.result);
    EXPECT_TRUE(SameRecord(before, Record(f())));
    EXPECT_EQ(DeviceReport(sim)["received"]["param_write"].u(), writes) << "nothing sent";
  }
}

INSTANTIATE_TEST_SUITE_P(Families, HandshakeParameterExchange, testing::BothFamilies(), testing::FamilyParamName);

}  // namespace
}  // namespace vorn
