// Several devices of one family in one process, against one vorn-devsim that
// plays them all: each open device has a link of its own, so each slot
// reaches its own device (its text, its configuration, its stream, told
// apart by a waveform offset of its own), and stopping, closing, failing to
// open or losing the link of one device leaves the others streaming.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "json_value.h"
#include "record/device_data.h"
#include "family_exports.h"
#include "sim_radio.h"
#include "test_seam.h"
#include "waveform.h"
#include "link/slot_links.h"

namespace vorn {
namespace {

using devsim_test::JsonValue;
using testing::DevsimProcess;
using Clock = std::chrono::steady_clock;

constexpr std::int32_t kTimeout = 1000;
constexpr std::int32_t kLinkTimeout = 10000;
constexpr std::uint32_t kSamples = 252;

using testing::FamilyExports;
const FamilyExports& k4848 = testing::Exports4848();
const FamilyExports& kOsc = testing::ExportsOsc();

// The address of a family's first device; the others follow it.
std::uint64_t FirstAddress(const FamilyExports& family) {
  return family.id == FamilyId::Osc ? 0x00A0B0C0F000 : 0x00A0B0C04800;
}

// Device i of a family: its own address, name, stream rate and waveform
// offset, so that a slot that reached another device's link shows it.
struct SimDevice {
  const FamilyExports* family;
  int slot;
  std::uint16_t offset;
  std::string name;
  std::string address;
};

std::string AddressText(std::uint64_t address) {
  char text[13];
  std::snprintf(text, sizeof text, "%012llX", static_cast<unsigned long long>(address));
  return text;
}

std::vector<SimDevice> Devices(const FamilyExports& family, int count) {
  std::vector<SimDevice> devices;
  for (int i = 0; i < count; ++i) {
    const auto offset = static_cast<std::uint16_t>(1000 * (i + 1) + (family.id == FamilyId::Osc ? 500 : 0));
    devices.push_back({&family, i, offset, std::string(family.devsimFamily) + " device " + std::to_string(i),
                       AddressText(FirstAddress(family) + static_cast<std::uint64_t>(i))});
  }
  return devices;
}

std::string Description(const SimDevice& d) {
  return "family=" + std::string(d.family->devsimFamily) + ",address=" + d.address + ",name=" + d.name +
         ",offset=" + std::to_string(d.offset) + ",rate=" + std::to_string(150 + 25 * d.slot);
}

std::vector<std::string> Descriptions(const std::vector<SimDevice>& devices) {
  std::vector<std::string> out;
  for (const SimDevice& d : devices) out.push_back(Description(d));
  return out;
}

DeviceData Record(const SimDevice& d) {
  DeviceData record{};
  EXPECT_EQ(d.family->GetData(d.slot, kTimeout, &record), ResultOk) << d.name;
  return record;
}

std::uint64_t PacketsOf(const SimDevice& d) { return Record(d).adcPacketCount; }

// What makes each device's configuration its own: its channels and its ring.
std::uint32_t MaskOf(const SimDevice& d) {
  return d.family->id == FamilyId::Osc ? (d.slot % 2 == 0 ? 0x1u : 0x3u) : (0x1u << d.slot) | 0x1u;
}
std::uint32_t RingOf(const SimDevice& d) { return 262144 + 8192 * static_cast<std::uint32_t>(d.slot); }

// Configures the device as its own, maps its ring and starts it.
void ConfigureAndStart(const SimDevice& d, const std::uint16_t*& ring) {
  SCOPED_TRACE(d.name);
  const FamilyExports& f = *d.family;
  DeviceData record = Record(d);
  EXPECT_EQ(std::string(record.deviceText), d.name) << "the slot reads its own device";
  record.adcChannelMask = MaskOf(d);
  ASSERT_EQ(f.PutInfo(d.slot, kTimeout, &record), ResultOk);
  record = Record(d);
  record.ioSelect = 0;
  record.adcBufferSize = RingOf(d);
  ASSERT_EQ(f.BufferSize(d.slot, kTimeout, &record), ResultOk);
  record.ioSelect = 0;
  ASSERT_EQ(f.Buffer(d.slot, kTimeout, &record), ResultOk);
  ring = reinterpret_cast<const std::uint16_t*>(static_cast<std::uintptr_t>(record.adcBufferView));
  ASSERT_NE(ring, nullptr);
  record = Record(d);
  record.ioSelect = 0;
  ASSERT_EQ(f.Start(d.slot, kTimeout, &record), ResultOk);
}

std::uint32_t StopDevice(const SimDevice& d) {
  DeviceData record = Record(d);
  record.ioSelect = 0;
  return d.family->Stop(d.slot, kTimeout, &record);
}

std::uint32_t CloseDevice(const SimDevice& d) {
  DeviceData record = Record(d);
  record.ioSelect = 0;
  d.family->RemBuffer(d.slot, kTimeout, &record);
  return d.family->Close(d.slot, kTimeout);
}

// Waits (bounded) until every device's ring has taken `more` packets beyond
// what it held when the wait began.
bool AwaitMorePackets(const std::vector<SimDevice>& devices, std::uint64_t more) {
  std::vector<std::uint64_t> from;
  for (const SimDevice& d : devices) from.push_back(PacketsOf(d));
  const Clock::time_point deadline = Clock::now() + std::chrono::seconds(20);
  while (Clock::now() < deadline) {
    bool all = true;
    for (std::size_t i = 0; i < devices.size(); ++i) all = all && PacketsOf(devices[i]) >= from[i] + more;
    if (all) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// After a Stop, the ring holds packets 1..count of the device's own waveform,
// the newest just behind the write position (the oldest overwritten once the
// ring has wrapped): the first wrong position, or -1.
std::int64_t FirstForeignSample(const SimDevice& d, const std::uint16_t* ring) {
  const DeviceData record = Record(d);
  const std::uint64_t count = record.adcPacketCount;
  const std::uint32_t length = record.adcBufferSize;
  if (count == 0 || length == 0) return 0;
  const std::uint64_t held = std::min<std::uint64_t>(count * kSamples, length);
  for (std::uint64_t back = 1; back <= held; ++back) {
    const std::uint64_t global = (count + 1) * kSamples - back;  // packet c, sample k is c * 252 + k
    const std::uint64_t at = (record.adcWritePos + length - back % length) % length;
    if (ring[at] != devsim::WaveformSample(global / kSamples, global % kSamples, d.offset)) {
      return static_cast<std::int64_t>(at);
    }
  }
  return -1;
}

JsonValue DeviceReport(const DevsimProcess& sim, const SimDevice& d) {
  const auto report = JsonValue::Parse(sim.Control("report"));
  if (!report) return {};
  const JsonValue& devices = (*report)["devices"];
  for (std::size_t i = 0; i < devices.size(); ++i) {
    if (devices[i]["address"].s() == d.address) return devices[i];
  }
  return {};
}

class SeveralDevices : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::SeamReset(FamilyId::Adc4848);
    testing::SeamReset(FamilyId::Osc);
  }
  void TearDown() override {
    for (const SimDevice& d : devices_) d.family->Close(d.slot, kTimeout);
  }

  // Opens the devices one after the other (or all at once from threads of
  // their own) and starts each with its own configuration.
  void OpenAndStart(bool atOnce) {
    rings_.assign(devices_.size(), nullptr);
    if (atOnce) {
      std::vector<std::uint32_t> results(devices_.size(), 1);
      std::vector<std::thread> openers;
      for (std::size_t i = 0; i < devices_.size(); ++i) {
        openers.emplace_back(
            [&, i] { results[i] = devices_[i].family->Open(devices_[i].slot, kLinkTimeout, kTimeout, 0); });
      }
      for (std::thread& t : openers) t.join();
      for (std::size_t i = 0; i < devices_.size(); ++i) ASSERT_EQ(results[i], ResultOk) << devices_[i].name;
    } else {
      for (const SimDevice& d : devices_)
        ASSERT_EQ(d.family->Open(d.slot, kLinkTimeout, kTimeout, 0), ResultOk) << d.name;
    }
    for (std::size_t i = 0; i < devices_.size(); ++i) {
      ConfigureAndStart(devices_[i], rings_[i]);
      if (::testing::Test::HasFatalFailure()) return;
    }
  }

  // Stops every device still open and checks its ring and what the
  // simulator saw of it: its own configuration, one connection.
  void StopAndCheck(const DevsimProcess& sim, const std::vector<std::size_t>& which, int connections = 1) {
    for (std::size_t i : which) {
      const SimDevice& d = devices_[i];
      SCOPED_TRACE(d.name);
      ASSERT_EQ(StopDevice(d), ResultOk);
      EXPECT_GE(PacketsOf(d), 20u);
      EXPECT_EQ(FirstForeignSample(d, rings_[i]), -1) << "the ring holds its own device's waveform";
      const JsonValue report = DeviceReport(sim, d);
      EXPECT_EQ(report["configuration"]["channel_mask"].u(), MaskOf(d)) << "its configuration reached its device";
      EXPECT_EQ(report["connections"]["accepted"].u(), static_cast<std::uint64_t>(connections));
    }
  }

  std::vector<std::size_t> All() const {
    std::vector<std::size_t> all;
    for (std::size_t i = 0; i < devices_.size(); ++i) all.push_back(i);
    return all;
  }

  std::vector<SimDevice> devices_;
  std::vector<const std::uint16_t*> rings_;
};

// Devices that acquire together: `count` of each family named, opened one
// after the other or all at once from threads of their own.
struct FamilyCount {
  const FamilyExports* family;
  int count;
};

struct Together {
  const char* name;
  std::vector<FamilyCount> families;
  bool openAtOnce;
};

void PrintTo(const Together& c, std::ostream* out) { *out << c.name; }

class SeveralDevicesTogether : public SeveralDevices, public ::testing::WithParamInterface<Together> {};

// Every device is ready and streams into its own ring, with its own
// configuration, over one connection of its own.
TEST_P(SeveralDevicesTogether, AcquireAtOnceEachIntoItsOwnRing) {
  for (const FamilyCount& group : GetParam().families) {
    for (const SimDevice& d : Devices(*group.family, group.count)) devices_.push_back(d);
  }
  DevsimProcess sim(Descriptions(devices_));
  ASSERT_TRUE(sim.running());
  for (const FamilyCount& group : GetParam().families) ASSERT_TRUE(testing::SwitchOn(*group.family));
  OpenAndStart(GetParam().openAtOnce);
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(AwaitMorePackets(devices_, 30));
  for (const SimDevice& d : devices_) EXPECT_EQ(d.family->GetReady(d.slot), StateReady) << d.name;
  StopAndCheck(sim, All());
}

INSTANTIATE_TEST_SUITE_P(Sets, SeveralDevicesTogether,
                         ::testing::Values(Together{"TwoDevicesOpenedInTurn", {{&k4848, 2}}, false},
                                           Together{"TenDevicesOpenedAtOnce", {{&k4848, 10}}, true},
                                           Together{"TenOscDevicesOpenedAtOnce", {{&kOsc, 10}}, true},
                                           Together{"BothFamiliesOpenedAtOnce", {{&k4848, 2}, {&kOsc, 2}}, true}),
                         [](const ::testing::TestParamInfo<Together>& info) { return std::string(info.param.name); });

TEST_F(SeveralDevices, StopAndCloseOfOneLeaveTheOthersStreaming) {
  devices_ = Devices(k4848, 3);
  DevsimProcess sim(Descriptions(devices_));
  ASSERT_TRUE(sim.running());
  ASSERT_TRUE(testing::SwitchOn(k4848));
  OpenAndStart(false);
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(AwaitMorePackets(devices_, 20));
  StopAndCheck(sim, {1});
  const std::vector<SimDevice> others = {devices_[0], devices_[2]};
  ASSERT_TRUE(AwaitMorePackets(others, 20)) << "Stop of one device stops only that one";
  EXPECT_EQ(CloseDevice(devices_[1]), ResultOk);
  EXPECT_EQ(VornGetReady_4848(1), StateClosed);
  ASSERT_TRUE(AwaitMorePackets(others, 20)) << "Close of one device leaves the others streaming";
  for (const SimDevice& d : others) EXPECT_EQ(VornGetReady_4848(d.slot), StateReady) << d.name;
  StopAndCheck(sim, {0, 2});
}

// A device that cannot be connected (here: nothing listens for it) fails its
// own open with the connect step's code after the connect step's pause, not
// after the link time-out, and the failed open takes nothing from the device
// that streams meanwhile.
TEST_F(SeveralDevices, AnOpenThatCannotConnectAnswersAtOnceAndLeavesTheOthersStreaming) {
  std::vector<SimDevice> both = Devices(k4848, 2);
  devices_ = {both[0]};
  DevsimProcess sim(Descriptions(both), {"--fault", "offline@" + both[1].address});
  ASSERT_TRUE(sim.running());
  ASSERT_TRUE(testing::SwitchOn(k4848));
  OpenAndStart(false);
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(AwaitMorePackets(devices_, 20));
  const Clock::time_point before = Clock::now();
  EXPECT_EQ(VornOpen_4848(1, 30000, kTimeout, 0), ResultConnectFailed);
  EXPECT_LT(Clock::now() - before, std::chrono::seconds(15)) << "the open waited for its link time-out";
  EXPECT_EQ(testing::TableOf(FamilyId::Adc4848).slots[1].LinkStatus & 0x40, 0x40);
  ASSERT_TRUE(AwaitMorePackets(devices_, 20)) << "the failed open took the streaming device's link";
  EXPECT_EQ(VornGetReady_4848(0), StateReady);
  StopAndCheck(sim, {0});
}

// The radio holds two links: a third device's open answers with the connect
// step's code (the radio's "no buffers") after the connect step's pause, not
// after the link time-out; the device never sees a connection, the two go on
// streaming, and once one of them is closed the third opens on its link.
TEST_F(SeveralDevices, AnOpenBeyondTheRadiosLinksAnswersAtOnceAndLeavesTheOthersStreaming) {
  const std::vector<SimDevice> three = Devices(k4848, 3);
  devices_ = {three[0], three[1]};
  DevsimProcess sim(Descriptions(three));
  ASSERT_TRUE(sim.running());
  const std::string radioFile = testing::RadioDirectory() + "/radio.conf";
  { std::ofstream(radioFile) << "connections=2\n"; }
  ASSERT_TRUE(testing::SwitchOn(k4848));
  OpenAndStart(false);
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(AwaitMorePackets(devices_, 20));
  const Clock::time_point before = Clock::now();
  EXPECT_EQ(VornOpen_4848(2, 30000, kTimeout, 0), ResultConnectFailed);
  EXPECT_LT(Clock::now() - before, std::chrono::seconds(15)) << "the open waited for its link time-out";
  EXPECT_EQ(testing::TableOf(FamilyId::Adc4848).slots[2].LinkStatus, 10055 | 0x40);
  EXPECT_EQ(DeviceReport(sim, three[2])["connections"]["accepted"].u(), 0u);
  ASSERT_TRUE(AwaitMorePackets(devices_, 20)) << "the refused open took a streaming device's link";
  for (const SimDevice& d : devices_) EXPECT_EQ(VornGetReady_4848(d.slot), StateReady) << d.name;
  StopAndCheck(sim, {1});
  EXPECT_EQ(CloseDevice(three[1]), ResultOk);
  devices_ = {three[0], three[2]};
  EXPECT_EQ(VornOpen_4848(2, kLinkTimeout, kTimeout, 0), ResultOk) << "the closed device's link was given back";
  EXPECT_EQ(std::string(Record(three[2]).deviceText), three[2].name);
  StopAndCheck(sim, {0});
  std::remove(radioFile.c_str());
}

// A slot never opened costs no link (and so none of its histories); an open
// makes its own slot's link and no other.
TEST_F(SeveralDevices, OnlyAnOpenedSlotHasALink) {
  devices_ = Devices(k4848, 4);
  DevsimProcess sim(Descriptions(devices_));
  ASSERT_TRUE(sim.running());
  ASSERT_TRUE(testing::SwitchOn(k4848));
  const Driver& driver = DriverFor(FamilyId::Adc4848);
  for (int slot = 0; slot < kSlotCount; ++slot) EXPECT_EQ(MadeLinkSocket(driver, slot), nullptr) << slot;
  ASSERT_EQ(VornOpen_4848(2, kLinkTimeout, kTimeout, 0), ResultOk);
  for (int slot = 0; slot < kSlotCount; ++slot) {
    EXPECT_EQ(MadeLinkSocket(driver, slot) != nullptr, slot == 2) << slot;
  }
  EXPECT_EQ(MadeLinkSocket(DriverFor(FamilyId::Osc), 2), nullptr) << "the other family's slot";
}

// The device drops its link while all stream: the others go on as if nothing
// happened, each on its own connection.
TEST_F(SeveralDevices, ALinkDropOfOneLeavesTheOthersStreaming) {
  devices_ = Devices(k4848, 3);
  DevsimProcess sim(Descriptions(devices_));
  ASSERT_TRUE(sim.running());
  ASSERT_TRUE(testing::SwitchOn(k4848));
  OpenAndStart(false);
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(AwaitMorePackets(devices_, 20));
  ASSERT_EQ(sim.Control("fault drop@" + devices_[1].address), "ok");
  const std::vector<SimDevice> others = {devices_[0], devices_[2]};
  ASSERT_TRUE(AwaitMorePackets(others, 60)) << "a drop of one device's link stopped the others";
  for (const SimDevice& d : others) EXPECT_EQ(VornGetReady_4848(d.slot), StateReady) << d.name;
  StopAndCheck(sim, {0, 2});
}

// Polls `done` until it holds or `bound` has passed; true when it held.
bool AwaitWithin(std::chrono::milliseconds bound, const std::function<bool()>& done) {
  const Clock::time_point deadline = Clock::now() + bound;
  for (;;) {
    if (done()) return true;
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// Bounds of the waits for a dropped link to be noticed and rebuilt, far
// above their times (about 20 ms and 3.5 s), for a loaded machine.
constexpr std::chrono::milliseconds kNoticeBound{5000};
constexpr std::chrono::milliseconds kRebuildBound{30000};

// One device's link fails while the others stream: it closes or resets its
// link in the middle of its stream, or (idle) never answers one request. It
// alone goes down and is rebuilt by one new connection of its own, with its
// own configuration written back, and a new acquisition fills its ring with
// its own waveform; the others never leave their link and their stream.
struct LinkFault {
  const char* fault;
  bool streaming;  // else the device is idle and one request is lost
};

TEST_F(SeveralDevices, ALinkFaultOfOneRecoversItAlone) {
  for (const LinkFault& c : {LinkFault{"drop", true}, LinkFault{"reset", true}, LinkFault{"skip-ack=1", false}}) {
    if (HasFailure()) break;
    SCOPED_TRACE(c.fault);
    devices_ = Devices(k4848, 3);
    auto sim = std::make_unique<DevsimProcess>(Descriptions(devices_));
    ASSERT_TRUE(sim->running());
    ASSERT_TRUE(testing::SwitchOn(k4848));
    OpenAndStart(false);
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(AwaitMorePackets(devices_, 20));
    const SimDevice& failing = devices_[1];
    const std::vector<SimDevice> others = {devices_[0], devices_[2]};
    if (!c.streaming) {
      EXPECT_EQ(StopDevice(failing), ResultOk);
    }
    ASSERT_EQ(sim->Control(std::string("fault ") + c.fault + "@" + failing.address), "ok");
    DeviceData info = Record(failing);
    if (c.streaming) {
      EXPECT_TRUE(AwaitWithin(kNoticeBound, [&] { return VornGetReady_4848(failing.slot) == StateLinkDown; }))
          << "GetReady still answers " << VornGetReady_4848(failing.slot);
    } else {
      EXPECT_NE(VornGetInfo_4848(failing.slot, kTimeout, &info), ResultOk) << "the device never answered";
    }
    for (const SimDevice& d : others) EXPECT_EQ(VornGetReady_4848(d.slot), StateReady) << d.name;
    EXPECT_TRUE(AwaitWithin(kRebuildBound + std::chrono::milliseconds(kLinkTimeout),
                            [&] {
                              return VornGetReady_4848(failing.slot) == StateReady &&
                                     VornGetInfo_4848(failing.slot, kTimeout, &info) == ResultOk;
                            }))
        << "not working again; GetReady " << VornGetReady_4848(failing.slot);
    EXPECT_EQ(std::string(info.deviceText), failing.name) << "the rebuilt link reaches its own device";
    EXPECT_EQ(DeviceReport(*sim, failing)["connections"]["accepted"].u(), 2u) << "one new connection";
    EXPECT_EQ(DeviceReport(*sim, failing)["configuration"]["channel_mask"].u(), MaskOf(failing));
    ASSERT_TRUE(AwaitMorePackets(others, 20)) << "the others stopped streaming";
    for (const SimDevice& d : others) EXPECT_EQ(VornGetReady_4848(d.slot), StateReady) << d.name;

    // The old link's stream is over; a new acquisition of the device's own.
    if (c.streaming) {
      EXPECT_EQ(StopDevice(failing), ResultOk);
    }
    DeviceData record = Record(failing);
    record.ioSelect = 0;
    ASSERT_EQ(VornStart_4848(failing.slot, kTimeout, &record), ResultOk);
    ASSERT_TRUE(AwaitMorePackets({failing}, 20));
    StopAndCheck(*sim, {0, 2});
    StopAndCheck(*sim, {1}, 2);
    for (const SimDevice& d : devices_) EXPECT_EQ(CloseDevice(d), ResultOk) << d.name;
    testing::SeamReset(FamilyId::Adc4848);
    sim.reset();
  }
}

}  // namespace
}  // namespace vorn
