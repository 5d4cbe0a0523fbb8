// The BlueZ backend against a mock of bluetoothd on a private bus: the radio
// is the first adapter, discovery reports the adapter's devices and the
// family's class picks them as on the simulated radio, the pairing agent
// answers the passkey setting, the link runs over the stream the mock hands
// over in Profile1.NewConnection to a real vorn-devsim device, and a device
// that ends the stream is seen as an end of stream by the socket services.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "both_families_test.h"
#include "child_process.h"
#include "link/discovery.h"
#include "link/slot_assignment.h"
#include "mock_bluez.h"
#include "platform/bluetooth.h"
#include "sim_radio.h"
#include "test_seam.h"
#include "waveform.h"

namespace vorn {
namespace {

using testing::DevsimDevice;
using testing::DevsimProcess;
using testing::MockBluez;
using testing::MockOptions;
using testing::PrivateBus;

constexpr std::int32_t kDiscover = 1;
constexpr std::int32_t kSwitchOn = 0xFF;
constexpr std::int32_t kTimeout = 1000;
constexpr std::uint32_t kSamples = 252;
constexpr int kPatienceMs = testing::kPeerPatienceMs;

std::uint64_t SlotDeviceAddress(const DeviceTable& table, int slot) {
  std::uint64_t address = 0;
  for (int i = 7; i >= 0; --i) address = (address << 8) | table.slots[slot].Address.bytes[2 + i];
  return address;
}

class BluezBackend : public testing::BothFamiliesTest {
 protected:
  void SetUp() override {
    if (const std::string why = testing::BusUnavailable(); !why.empty()) GTEST_SKIP() << why;
    BothFamiliesTest::SetUp();
  }
};

// ---- the radio ----------------------------------------------------------------------

TEST_F(BluezBackend, NoBusNoBluetoothdOrNoAdapterIsNoRadio) {
  struct Case {
    const char* label;
    bool bus;
    bool bluetoothd;
    bool adapter;
    std::uint32_t discovery;
  };
  const Case cases[] = {
      {"no system bus", false, false, false, ResultNoRadio},
      {"a bus without bluetoothd", true, false, false, ResultNoRadio},
      {"bluetoothd without an adapter", true, true, false, ResultNoRadio},
      {"an adapter that finds nothing", true, true, true, ResultSearchFailed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::optional<PrivateBus> bus;
    if (c.bus) {
      bus.emplace();
      ASSERT_TRUE(bus->running());
    } else {
      setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + testing::RadioDirectory() + "/no-bus").c_str(), 1);
    }
    std::optional<MockBluez> bluetoothd;
    if (c.bluetoothd) {
      bluetoothd.emplace(*bus, MockOptions{.adapter = c.adapter});
      ASSERT_TRUE(bluetoothd->running());
    }
    EXPECT_EQ(VornOpen_4848(0, 0, 0, kDiscover), c.discovery);
    if (c.discovery == ResultNoRadio) {
      EXPECT_EQ(VornOpen_4848(0, 0, 0, kSwitchOn), ResultRefused);
      EXPECT_EQ(VornOpen_4848(0, 0, 0, 0), ResultNoRadio);
      VornOpen_4848(0, 0, 0, 0xEF);
    }
    unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
  }
}

// Exit codes: 0 no radio and no Bluetooth sockets (10047); 1 a radio.
VORN_CHILD_ROUTINE(look_for_radio) {
  using namespace platform;
  if (Radio* radio = FindFirstRadio(); radio != nullptr) {
    CloseRadio(radio);
    return 1;
  }
  StartSockets();
  if (OpenLinkSocket() != kInvalidSocket || LastSocketError() != kErrorAddressFamily) return 2;
  return VornOpen_4848(0, 0, 0, kDiscover) == ResultNoRadio ? 0 : 3;
}

// A libsystemd.so.0 without sd-bus (the one built beside the tests) found
// first stands for a machine without it: the library loads and has no radio,
// with bluetoothd and an adapter on the bus.
TEST_F(BluezBackend, WithoutSdBusTheLibraryLoadsAndHasNoRadio) {
  PrivateBus bus;
  MockBluez bluetoothd(bus);
  ASSERT_TRUE(bus.running() && bluetoothd.running());
  EXPECT_EQ(testing::WaitChild(testing::SpawnChild("look_for_radio"), kPatienceMs), 1) << "with sd-bus";
  setenv("LD_LIBRARY_PATH", VORN_NO_SD_BUS_DIR, 1);
  EXPECT_EQ(testing::WaitChild(testing::SpawnChild("look_for_radio"), kPatienceMs), 0) << "without sd-bus";
  unsetenv("LD_LIBRARY_PATH");
}

// ---- discovery --------------------------------------------------------------------

struct DiscoveryTables {
  DeviceInfoBytes foundInfo[kSlotCount];
  DeviceInfoBytes slotInfo[kSlotCount];
  SocketAddressBytes slotAddress[kSlotCount];
  std::int32_t slotChannel[kSlotCount];
};

DiscoveryTables TablesOf(const DeviceTable& table) {
  DiscoveryTables tables{};
  std::memcpy(tables.foundInfo, table.FoundDeviceInfo, sizeof tables.foundInfo);
  for (int i = 0; i < kSlotCount; ++i) {
    tables.slotInfo[i] = table.slots[i].DeviceInfo;
    tables.slotAddress[i] = table.slots[i].Address;
    tables.slotChannel[i] = table.slots[i].Channel;
  }
  return tables;
}

// The same discovery on the simulated radio, whose directory holds the very
// devices the mock reports; its tables go to the file args[0].
VORN_CHILD_ROUTINE(discover_on_simulated_radio) {
  if (VornOpen_4848(0, 0, 0, kDiscover) != ResultOk) return 1;
  const DiscoveryTables tables = TablesOf(testing::TableOf(FamilyId::Adc4848));
  std::ofstream out(args.at(0), std::ios::binary);
  out.write(reinterpret_cast<const char*>(&tables), sizeof tables);
  return out ? 0 : 2;
}

DiscoveryTables SimulatedRadioTables() {
  const std::string file = testing::RadioDirectory() + "/sim-tables";
  const std::string ownNamespace = getenv("VORN_NAMESPACE");
  setenv("VORN_BTH_SIM", testing::RadioDirectory().c_str(), 1);
  setenv("VORN_NAMESPACE", (ownNamespace + "sim-").c_str(), 1);
  const int exit = testing::WaitChild(testing::SpawnChild("discover_on_simulated_radio", {file}), kPatienceMs);
  setenv("VORN_NAMESPACE", ownNamespace.c_str(), 1);
  unsetenv("VORN_BTH_SIM");
  DiscoveryTables tables{};
  std::ifstream in(file, std::ios::binary);
  if (exit != 0 || !in.read(reinterpret_cast<char*>(&tables), sizeof tables)) ADD_FAILURE() << "exit " << exit;
  return tables;
}

TEST_F(BluezBackend, DiscoveryAssignsTheFamilysDevicesAsTheSimulatedRadioDoes) {
  // Given out of order, and interleaved with devices of the other family.
  DevsimProcess adc({DevsimDevice("4848", "000000000005"), DevsimDevice("4848", "000000000001"),
                     DevsimDevice("4848", "000000000003")});
  DevsimProcess osc({DevsimDevice("osc", "000000000002"), DevsimDevice("osc", "000000000004")});
  PrivateBus bus;
  MockBluez bluetoothd(bus);
  ASSERT_TRUE(adc.running() && osc.running() && bus.running() && bluetoothd.running());

  ASSERT_EQ(VornOpen_4848(0, 0, 0, kDiscover), ResultOk);
  const std::uint64_t expected[] = {1, 3, 5};
  for (int slot = 0; slot < 3; ++slot) {
    EXPECT_EQ(SlotDeviceAddress(table4848(), slot), expected[slot]) << slot;
    EXPECT_EQ(table4848().slots[slot].Channel, -1) << slot;
  }
  for (int slot = 3; slot < kSlotCount; ++slot) EXPECT_FALSE(SlotHoldsDevice(table4848(), slot)) << slot;
  EXPECT_TRUE(bluetoothd.Saw("SetDiscoveryFilter Transport=bredr"));
  EXPECT_TRUE(bluetoothd.Saw("StartDiscovery"));
  EXPECT_TRUE(bluetoothd.Saw("StopDiscovery"));

  // Record for record (address, class, name) what the simulated radio finds.
  const DiscoveryTables own = TablesOf(table4848());
  const DiscoveryTables simulated = SimulatedRadioTables();
  for (int i = 0; i < kSlotCount; ++i) {
    EXPECT_EQ(0, std::memcmp(&own.foundInfo[i], &simulated.foundInfo[i], sizeof own.foundInfo[i])) << i;
    EXPECT_EQ(0, std::memcmp(&own.slotInfo[i], &simulated.slotInfo[i], sizeof own.slotInfo[i])) << i;
    EXPECT_EQ(0, std::memcmp(&own.slotAddress[i], &simulated.slotAddress[i], sizeof own.slotAddress[i])) << i;
    EXPECT_EQ(own.slotChannel[i], simulated.slotChannel[i]) << i;
  }

  ASSERT_EQ(VornOpen_Osc(0, 0, 0, kDiscover), ResultOk);
  EXPECT_EQ(SlotDeviceAddress(tableOsc(), 0), 2u);
  EXPECT_EQ(SlotDeviceAddress(tableOsc(), 1), 4u);
  EXPECT_FALSE(SlotHoldsDevice(tableOsc(), 2));

  EXPECT_EQ(VornOpen_4848(0, 0, 0, kSwitchOn), ResultRefused);
  EXPECT_EQ(VornOpen_4848(3, 0, 0, 0), ResultNotOpen) << "slot 3 holds no device";
}

TEST_F(BluezBackend, TheOtherFamilysDevicesAloneAreNoDevice) {
  DevsimProcess osc({DevsimDevice("osc", "000000000002"), DevsimDevice("osc", "000000000004")});
  PrivateBus bus;
  MockBluez bluetoothd(bus);
  ASSERT_TRUE(osc.running() && bus.running() && bluetoothd.running());
  EXPECT_EQ(VornOpen_4848(0, 0, 0, kDiscover), ResultNoDevice);
  for (int slot = 0; slot < kSlotCount; ++slot) EXPECT_FALSE(SlotHoldsDevice(table4848(), slot)) << slot;
}

// ---- pairing ----------------------------------------------------------------------

constexpr int kRefusedByDevice = 13;

VORN_CHILD_ROUTINE(pair_and_open) {
  if (VornOpen_4848(0, 0, 0, kSwitchOn) != ResultRefused || VornOpen_4848(0, 0, 0, kDiscover) != ResultOk) return 100;
  const std::uint32_t opened = VornOpen_4848(0, 10000, 500, 0);
  if (opened == ResultConnectFailed) {
    const std::int32_t status = testing::TableOf(FamilyId::Adc4848).slots[0].LinkStatus;
    return status == (10013 | 0x40) ? kRefusedByDevice : 101;
  }
  if (opened != ResultOk) return 102;
  return VornClose_4848(0, 500) == ResultOk ? 0 : 103;
}

// The device takes the passkey 2468 only. The agent answers whichever
// request bluetoothd makes with the setting (the default when unset), and a
// refused pairing fails the open as a refused connection does.
TEST_F(BluezBackend, TheAgentAnswersThePasskeySettingAndARefusedPairingFailsTheOpen) {
  struct Case {
    const char* request;
    const char* setting;  // null: unset
    const char* answer;
    int exit;
  };
  const Case cases[] = {
      {"pin", nullptr, "agent-answer pin 7193", kRefusedByDevice},
      {"pin", "2468", "agent-answer pin 2468", 0},
      {"passkey", nullptr, "agent-answer passkey 7193", kRefusedByDevice},
      {"passkey", "2468", "agent-answer passkey 2468", 0},
  };
  DevsimProcess adc({DevsimDevice("4848", "000000000001", "passkey=2468")});
  PrivateBus bus;
  ASSERT_TRUE(adc.running() && bus.running());
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.request) + " with " + (c.setting != nullptr ? c.setting : "the default"));
    MockBluez bluetoothd(bus, MockOptions{.pairing = c.request});
    ASSERT_TRUE(bluetoothd.running());
    if (c.setting != nullptr) setenv("VORN_PASSKEY", c.setting, 1);
    EXPECT_EQ(testing::WaitChild(testing::SpawnChild("pair_and_open")), c.exit);
    unsetenv("VORN_PASSKEY");
    EXPECT_TRUE(bluetoothd.Saw("RegisterAgent KeyboardOnly"));
    EXPECT_TRUE(bluetoothd.Saw(c.answer));
    EXPECT_TRUE(bluetoothd.Saw("UnregisterAgent")) << "the agent is only there for the pairing";
    EXPECT_EQ(bluetoothd.Saw("ConnectProfile 00:00:00:00:00:01 00001101-0000-1000-8000-00805f9b34fb"), c.exit == 0)
        << "no connect after a refused pairing";
  }
}

// The agent gives the passkey to bluetoothd, for the device being paired,
// and to no one else; the profile takes from bluetoothd the connection of
// the device being connected and no other.
TEST_F(BluezBackend, AgentAndProfileAnswerOnlyBluetoothdAboutTheirOwnDevice) {
  DevsimProcess adc({DevsimDevice("4848", "000000000001")});
  PrivateBus bus;
  MockBluez bluetoothd(bus, MockOptions{.probe = true});
  ASSERT_TRUE(adc.running() && bus.running() && bluetoothd.running());
  EXPECT_EQ(testing::WaitChild(testing::SpawnChild("pair_and_open")), 0);
  EXPECT_TRUE(bluetoothd.Saw("probe other-device refused org.bluez.Error.Rejected"));
  EXPECT_TRUE(bluetoothd.Saw("probe other-sender refused org.bluez.Error.Rejected"));
  EXPECT_TRUE(bluetoothd.Saw("agent-answer pin 7193"));
  EXPECT_TRUE(bluetoothd.Saw("probe connection other-device refused org.bluez.Error.Rejected"));
  EXPECT_TRUE(bluetoothd.Saw("probe connection other-sender refused org.bluez.Error.Rejected"));
  EXPECT_TRUE(bluetoothd.Saw("NewConnection-taken 00:00:00:00:00:01"));
}

// ---- the link -----------------------------------------------------------------------

std::uint32_t OpenDevice() {
  if (VornOpen_4848(0, 0, 0, kSwitchOn) != ResultRefused) return 1;
  if (VornOpen_4848(0, 0, 0, kDiscover) != ResultOk) return 2;
  return VornOpen_4848(0, 10000, kTimeout, 0);
}

DeviceData Record() {
  DeviceData record{};
  VornGetData_4848(0, kTimeout, &record);
  return record;
}

bool AwaitPackets(std::uint64_t packets) {
  for (int i = 0; i < 1000; ++i) {
    if (Record().adcPacketCount >= packets) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// The samples behind the write position, newest last, must be those of the
// packets with counters up to `last`, without a break: the first wrong
// position, or -1.
std::int64_t FirstMismatchBehind(const std::uint16_t* ring, std::uint32_t length, std::uint32_t position,
                                 std::uint64_t last, std::uint32_t count) {
  for (std::uint32_t back = 1; back <= count; ++back) {
    const std::uint64_t global = (last + 1) * kSamples - back;
    const std::uint32_t at = (position + length - back % length) % length;
    if (ring[at] != devsim::WaveformSample(global / kSamples, global % kSamples)) return at;
  }
  return -1;
}

TEST_F(BluezBackend, AnAcquisitionRunsOverTheHandedOverStream) {
  DevsimProcess sim({DevsimDevice("4848", "000000000001")}, {"--rate", "1000"});
  PrivateBus bus;
  MockBluez bluetoothd(bus);
  ASSERT_TRUE(sim.running() && bus.running() && bluetoothd.running());
  ASSERT_EQ(OpenDevice(), ResultOk);
  EXPECT_TRUE(bluetoothd.Saw("NewConnection-taken 00:00:00:00:00:01"));

  constexpr std::uint32_t kRing = 8164;
  DeviceData record = Record();
  record.adcChannelMask = 1;
  ASSERT_EQ(VornPutInfo_4848(0, kTimeout, &record), ResultOk);
  record = Record();
  record.ioSelect = 0;
  record.adcBufferSize = kRing;
  ASSERT_EQ(VornBufferSize_4848(0, kTimeout, &record), ResultOk);
  record.ioSelect = 0;
  ASSERT_EQ(VornBuffer_4848(0, kTimeout, &record), ResultOk);
  const auto* ring = reinterpret_cast<const std::uint16_t*>(static_cast<std::uintptr_t>(record.adcBufferView));
  record = Record();
  record.ioSelect = 0;
  ASSERT_EQ(VornStart_4848(0, kTimeout, &record), ResultOk);
  ASSERT_TRUE(AwaitPackets(40));
  record = Record();
  record.ioSelect = 0;
  ASSERT_EQ(VornStop_4848(0, kTimeout, &record), ResultOk);

  record = Record();
  EXPECT_GE(record.adcPacketCount, 40u);
  EXPECT_EQ(record.adcWritePos, (record.adcPacketCount * kSamples) % kRing);
  EXPECT_EQ(FirstMismatchBehind(ring, kRing, record.adcWritePos, record.adcPacketCount, kRing), -1);
  record.ioSelect = 0;
  VornRemBuffer_4848(0, kTimeout, &record);

  // Close removes the pairing, and bluetoothd forgets the device with it; an
  // open without a new discovery finds it again.
  ASSERT_EQ(VornClose_4848(0, kTimeout), ResultOk);
  EXPECT_TRUE(bluetoothd.Saw("RemoveDevice /org/bluez/hci0/dev_00_00_00_00_00_01"));
  ASSERT_EQ(VornOpen_4848(0, 10000, kTimeout, 0), ResultOk);
  EXPECT_EQ(VornClose_4848(0, kTimeout), ResultOk);
}

// The device ends the link: a blocked read returns the end of the stream
// (0) and a writer soon gets 10054, as over the simulated radio; a new
// connect gets a new stream from bluetoothd. The stream blocks, although
// bluetoothd hands over a socket that does not.
TEST_F(BluezBackend, ADroppedLinkIsAnEndOfStreamAndANewConnectGetsANewOne) {
  using namespace platform;
  DevsimProcess sim({DevsimDevice("4848", "000000000001")});
  PrivateBus bus;
  MockBluez bluetoothd(bus);
  ASSERT_TRUE(sim.running() && bus.running() && bluetoothd.running());
  Radio* radio = FindFirstRadio();
  ASSERT_NE(radio, nullptr);
  DeviceInfoBytes info{};
  info.bytes[0] = 0x30;
  info.bytes[1] = 0x02;  // 560
  DeviceSearch* search = FindFirstDevice(radio, info.bytes);
  ASSERT_NE(search, nullptr);
  CloseDeviceSearch(search);
  CloseRadio(radio);
  AuthenticateDevice(info.bytes, L"7193");
  ASSERT_EQ(StartSockets(), 0);
  const SocketAddressBytes address = MakeSocketAddress(1);

  const Socket first = OpenLinkSocket();
  ASSERT_EQ(ConnectLink(first, address.bytes), 0);
  EXPECT_EQ(ConnectLink(first, address.bytes), kErrorIsConnected);
  std::uint32_t waiting = 99;
  EXPECT_EQ(BytesWaiting(first, waiting), 0);
  EXPECT_EQ(waiting, 0u);
  EXPECT_EQ(WaitReadable(first, 50), kErrorTimedOut) << "the device sends nothing unasked";

  // A read waits on the live stream (as the receive thread's do) until the
  // device ends it.
  auto read = std::async(std::launch::async, [&] {
    std::uint8_t buffer[512];
    const int n = ReceiveBytes(first, buffer, sizeof buffer);
    return std::make_pair(n, n < 0 ? LastSocketError() : 0);
  });
  EXPECT_EQ(read.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout)
      << "the read did not wait for the device";
  ASSERT_EQ(sim.Control("fault drop"), "ok");
  ASSERT_EQ(read.wait_for(std::chrono::milliseconds(kPatienceMs)), std::future_status::ready);
  EXPECT_EQ(read.get(), std::make_pair(0, 0)) << "the end of the stream";
  EXPECT_EQ(WaitReadable(first, kPatienceMs), 0) << "the end of the stream is readable";
  std::uint8_t buffer[512] = {};
  EXPECT_EQ(ReceiveBytes(first, buffer, sizeof buffer), 0);
  int sent = 0;
  for (int i = 0; i < 100 && sent >= 0; ++i) sent = SendBytes(first, buffer, sizeof buffer, kSendOutOfBand);
  EXPECT_EQ(sent, -1);
  EXPECT_EQ(LastSocketError(), kErrorConnectionReset);
  EXPECT_EQ(CloseSocket(first), 0);
  EXPECT_EQ(CloseSocket(first), kErrorNotSocket) << "closed twice";

  const Socket second = OpenLinkSocket();
  ASSERT_EQ(ConnectLink(second, address.bytes), 0);
  EXPECT_EQ(WaitReadable(second, 50), kErrorTimedOut) << "a live stream again";
  EXPECT_EQ(CloseSocket(second), 0);
  const std::vector<std::string> calls = bluetoothd.Calls();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "NewConnection-taken 00:00:00:00:00:01"), 2);
}

TEST_F(BluezBackend, ConnectFailuresAnswerWinsockCodes) {
  using namespace platform;
  PrivateBus bus;
  MockBluez bluetoothd(bus);
  ASSERT_TRUE(bus.running() && bluetoothd.running());
  ASSERT_EQ(StartSockets(), 0);
  const Socket s = OpenLinkSocket();
  ASSERT_NE(s, kInvalidSocket);
  SocketAddressBytes address = MakeSocketAddress(0xD1);
  EXPECT_EQ(ConnectLink(s, address.bytes), kErrorTimedOut) << "a device bluetoothd does not know";
  EXPECT_EQ(LastSocketError(), kErrorTimedOut);
  address.bytes[0] = 2;
  EXPECT_EQ(ConnectLink(s, address.bytes), kErrorAddressFamily);
  EXPECT_EQ(ConnectLink(s, nullptr), kErrorFault);
  std::uint8_t byte = 0;
  EXPECT_EQ(SendBytes(s, &byte, 1), -1);
  EXPECT_EQ(LastSocketError(), kErrorNotConnected);
  EXPECT_EQ(CloseSocket(s), 0);
  EXPECT_EQ(ConnectLink(s, MakeSocketAddress(0xD1).bytes), kErrorNotSocket);
}

}  // namespace
}  // namespace vorn
