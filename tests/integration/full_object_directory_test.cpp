// The named mappings as the file system under the object directory sees
// them: two devices streaming at full rate into a small tmpfs that fills up
// never kill the process (a ring that cannot be given storage fails its
// Buffer or Start with the code of a sample mapping not made, and the rings
// that could be go on streaming); and the command mapping has the size of
// every named mapping of a device for a program that maps it by name.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "family_exports.h"
#include "child_process.h"
#include "driver/device_table.h"
#include "driver/driver.h"
#include "platform/kernel.h"
#include "record/device_data.h"
#include "sim_radio.h"
#include "test_seam.h"

namespace vorn {
namespace {

using testing::DevsimProcess;

constexpr std::int32_t kTimeout = 1000;
constexpr std::int32_t kLinkTimeout = 10000;
constexpr int kCannotMount = 77;
constexpr std::size_t kNamedMappingBytes = 16777216;

// Room for the events, the tables, the command pages and one 16 MiB ring,
// not for a second ring.
constexpr const char* kTmpfsOptions = "size=28m,mode=0700";

// At a device's top rate, 532 packets a second.
const char* const kDevices[] = {"family=4848,address=00A0B0C04800,name=first,rate=532",
                                "family=4848,address=00A0B0C04801,name=second,rate=532"};

DeviceData Record(int slot) {
  DeviceData record{};
  VornGetData_4848(slot, kTimeout, &record);
  return record;
}

std::uint32_t Buffer(int slot, std::uint16_t side, DeviceData& record) {
  record = Record(slot);
  record.ioSelect = side;
  return VornBuffer_4848(slot, kTimeout, &record);
}

std::uint32_t Start(int slot, std::uint16_t side, DeviceData& record) {
  record = Record(slot);
  record.ioSelect = side;
  return VornStart_4848(slot, kTimeout, &record);
}

// A tmpfs of its own over `directory`, seen by this process only: in a
// mount namespace of its own, so it goes with the process however it ends.
bool MountSmallTmpfs(const std::string& directory) {
  if (unshare(CLONE_NEWNS) != 0) {
    std::perror("unshare(CLONE_NEWNS)");
    return false;
  }
  if (mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      mount("tmpfs", directory.c_str(), "tmpfs", 0, kTmpfsOptions) != 0) {
    std::perror("mount tmpfs");
    return false;
  }
  return true;
}

// Another user of the file system takes every byte that is left. Bounded:
// the file system holds 28 MiB.
void FillFileSystem(const std::string& directory) {
  const int fd = open((directory + "/filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  static const char chunk[65536] = {};
  for (int i = 0; i < 1024 && write(fd, chunk, sizeof chunk) > 0; ++i) {
  }
  for (int i = 0; i < 1024 && write(fd, chunk, 4096) > 0; ++i) {
  }
  close(fd);
}

bool AwaitPackets(int slot, std::uint64_t packets) {
  for (int i = 0; i < 2000; ++i) {
    if (Record(slot).adcPacketCount >= packets) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

int Fail(int code, const char* what, std::uint32_t result) {
  std::fprintf(stderr, "full object directory: %s (answered %u)\n", what, static_cast<unsigned>(result));
  return code;
}

// args[0]: a directory to mount the small tmpfs on, used as XDG_RUNTIME_DIR
// (the library keeps its objects in $XDG_RUNTIME_DIR/vorn). Exits 0 when
// every call answered as it should, kCannotMount when no tmpfs could be
// mounted; a fault kills it.
VORN_CHILD_ROUTINE(stream_into_small_directory) {
  const std::string directory = args.at(0);
  if (!MountSmallTmpfs(directory)) return kCannotMount;
  setenv("XDG_RUNTIME_DIR", directory.c_str(), 1);
  if (!testing::SwitchOn(testing::Exports4848())) return 10;
  // Idle devices take little room: both opens fit where one ring would not twice.
  for (int slot : {0, 1}) {
    if (const std::uint32_t r = VornOpen_4848(slot, kLinkTimeout, kTimeout, 0); r != ResultOk) {
      return Fail(11, "an open failed", r);
    }
    DeviceData record = Record(slot);
    record.adcChannelMask = 1;
    if (const std::uint32_t r = VornPutInfo_4848(slot, kTimeout, &record); r != ResultOk) {
      return Fail(12, "a PutInfo failed", r);
    }
  }
  int failed = 0;
  DeviceData record{};
  // The first device's input ring gets its storage.
  if (const std::uint32_t r = Buffer(0, 0, record); r != ResultOk || record.adcBufferView == 0) {
    failed = Fail(20, "the first device's Buffer did not map its ring", r);
  }
  if (const std::uint32_t r = Start(0, 0, record); r != ResultOk) failed = Fail(21, "the first Start failed", r);
  // No room is left for the second device's ring: its Buffer and Start say so.
  if (const std::uint32_t r = Buffer(1, 0, record);
      r != ResultAttachCommandLock || record.callStatus != ResultAttachCommandLock || record.adcBufferView != 0) {
    failed = Fail(22, "the second device's Buffer did not answer the mapping's code", r);
  }
  if (const std::uint32_t r = Start(1, 0, record); r != ResultAttachCommandLock) {
    failed = Fail(23, "the second device's Start did not answer the mapping's code", r);
  }
  if (Record(1).adcRunning != 0) failed = Fail(24, "the refused Start left the input marked running", 0);
  // Someone else takes what is left; the ring that has its storage streams on.
  FillFileSystem(directory);
  if (const std::uint32_t r = Buffer(0, 0, record); r != ResultOk) {
    failed = Fail(29, "a ring that has its storage was refused on the full file system", r);
  }
  if (const std::uint32_t r = Start(0, 1, record); r != ResultAttachCommandLock) {
    failed = Fail(25, "an output Start on a full file system did not answer the mapping's code", r);
  }
  // 2000 packets of 252 samples: 1 MB written after the file system filled.
  if (!AwaitPackets(0, 2000)) failed = Fail(26, "the first device stopped streaming", 0);
  record = Record(0);
  record.ioSelect = 0;
  if (const std::uint32_t r = VornStop_4848(0, kTimeout, &record); r != ResultOk) {
    failed = Fail(27, "the Stop failed", r);
  }
  for (int slot : {0, 1}) {
    if (const std::uint32_t r = VornClose_4848(slot, kTimeout); r != ResultOk) failed = Fail(28, "a Close failed", r);
  }
  return failed;
}

class FullObjectDirectory : public ::testing::Test {
 protected:
  void SetUp() override { testing::SeamReset(FamilyId::Adc4848); }
  void TearDown() override {
    for (int slot : {0, 1}) VornClose_4848(slot, kTimeout);
  }
};

TEST_F(FullObjectDirectory, TwoDevicesAtFullRateOnASmallTmpfsNeverFaultTheProcess) {
  if (geteuid() != 0) GTEST_SKIP() << "mounting a tmpfs of the test's own needs root (CAP_SYS_ADMIN)";
  std::string directory = (std::filesystem::temp_directory_path() / "vorn-small-XXXXXX").string();
  ASSERT_NE(mkdtemp(directory.data()), nullptr);
  DevsimProcess sim({kDevices[0], kDevices[1]});
  ASSERT_TRUE(sim.running());
  const testing::ChildEnd end = testing::WaitChildEnd(testing::SpawnChild("stream_into_small_directory", {directory}));
  rmdir(directory.c_str());
  if (end.exited && end.code == kCannotMount) {
    GTEST_SKIP() << "no tmpfs could be mounted here (see the child's message above)";
  }
  EXPECT_EQ(end.signal, 0) << "the process was killed by signal " << end.signal << " (SIGBUS is " << SIGBUS << ")";
  EXPECT_FALSE(end.timedOut);
  EXPECT_TRUE(end.exited);
  EXPECT_EQ(end.code, 0) << "see the child's messages above";
}

// Another program maps the command mapping by name at 16777216 bytes, as it
// does a sample ring, and may reach its last byte; a mapping of any other
// size is refused (the object has exactly that size).
VORN_CHILD_ROUTINE(map_command_mapping_by_name) {
  const ObjectName name = NameOf(DriverFor(FamilyId::Adc4848).family(), ObjectKind::CommandMapping, 0);
  if (platform::Mapping* other = platform::CreateNamedMapping(name.text, 8192); other != nullptr) {
    platform::CloseMapping(other);
    return 10;
  }
  platform::Mapping* mapping = platform::CreateNamedMapping(name.text, kNamedMappingBytes);
  if (mapping == nullptr) return 11;
  auto* bytes = static_cast<volatile std::uint8_t*>(platform::MapView(mapping, platform::Placement::Anywhere));
  int result = bytes == nullptr ? 12 : 0;
  if (result == 0) {
    bytes[kNamedMappingBytes - 1] = 0x5A;
    result = bytes[kNamedMappingBytes - 1] == 0x5A ? 0 : 13;
    platform::UnmapView(const_cast<std::uint8_t*>(bytes));
  }
  platform::CloseMapping(mapping);
  return result;
}

TEST_F(FullObjectDirectory, TheCommandMappingHasTheSizeOfANamedMappingForAnotherProgram) {
  DevsimProcess sim({kDevices[0]});
  ASSERT_TRUE(sim.running());
  ASSERT_TRUE(testing::SwitchOnAndOpen(testing::Exports4848(), 0, kLinkTimeout, kTimeout));
  EXPECT_EQ(testing::WaitChild(testing::SpawnChild("map_command_mapping_by_name")), 0);
  DeviceData record = Record(0);
  EXPECT_EQ(VornGetInfo_4848(0, kTimeout, &record), ResultOk) << "the command channel works on";
}

}  // namespace
}  // namespace vorn
