// Whatever a caller passes, every export of either family answers a code
// within its time-out bound: a record at an odd address or right against
// memory that is not mapped (any readable and writable address is the
// caller's to choose; the sanitizer lane sees every misaligned access),
// time-outs from 0 to 0xFFFFFFFF, device numbers that name no slot, Open's
// modes and the side selection of the ring operations.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "sim_radio.h"
#include "test_seam.h"

namespace vorn {
namespace {

using Clock = std::chrono::steady_clock;
using testing::DevsimProcess;

constexpr std::int32_t kLinkTimeout = 10000;
// Generous: only a hang or a wait far beyond the time-out in force fails.
constexpr long kAnswerBoundMs = 20000;

struct Call {
  const char* name;
  std::function<std::uint32_t(std::int32_t number, std::int32_t timeout, DeviceData* record)> run;
};

std::uint8_t* CommandData() {
  static std::uint8_t data[1024];
  return data;
}

// Every export that leaves the slot open, for one family (`suffix`); the
// integer of GetReadyExt lies at an odd address inside the record.
#define VORN_RECORD_CALLS(suffix)                                                                                      \
  std::vector<Call> {                                                                                                  \
    {"GetData", [](std::int32_t n, std::int32_t t, DeviceData* r) { return VornGetData##suffix(n, t, r); }},           \
        {"PutData", [](std::int32_t n, std::int32_t t, DeviceData* r) { return VornPutData##suffix(n, t, r); }},       \
        {"GetInfo", [](std::int32_t n, std::int32_t t, DeviceData* r) { return VornGetInfo##suffix(n, t, r); }},       \
        {"PutInfo", [](std::int32_t n, std::int32_t t, DeviceData* r) { return VornPutInfo##suffix(n, t, r); }},       \
        {"BufferSize", [](std::int32_t n, std::int32_t t, DeviceData* r) { return VornBufferSize##suffix(n, t, r); }}, \
        {"Buffer", [](std::int32_t n, std::int32_t t, DeviceData* r) { return VornBuffer##suffix(n, t, r); }},         \
        {"Start", [](std::int32_t n, std::int32_t t, DeviceData* r) { return VornStart##suffix(n, t, r); }},           \
        {"Flag", [](std::int32_t n, std::int32_t t, DeviceData* r) { return VornFlag##suffix(n, t, r); }},             \
        {"Stop", [](std::int32_t n, std::int32_t t, DeviceData* r) { return VornStop##suffix(n, t, r); }},             \
        {"RemBuffer", [](std::int32_t n, std::int32_t t, DeviceData* r) { return VornRemBuffer##suffix(n, t, r); }},   \
        {"SendCommandEx",                                                                                              \
         [](std::int32_t n, std::int32_t t, DeviceData* r) {                                                           \
           r->commandBytes = 512;                                                                                      \
           return VornSendCommandEx##suffix(n, t, r, CommandData());                                                   \
         }},                                                                                                           \
        {"ReceiveCommandEx",                                                                                           \
         [](std::int32_t n, std::int32_t t, DeviceData* r) {                                                           \
           r->commandBytes = 1023;                                                                                     \
           return VornReceiveCommandEx##suffix(n, t, r, CommandData());                                                \
         }},                                                                                                           \
        {"SendCommand, no data",                                                                                       \
         [](std::int32_t n, std::int32_t t, DeviceData* r) { return VornSendCommand##suffix(n, t, r); }},              \
        {"ReceiveCommand, no data",                                                                                    \
         [](std::int32_t n, std::int32_t t, DeviceData* r) { return VornReceiveCommand##suffix(n, t, r); }},           \
        {"SetDigOutEnable",                                                                                            \
         [](std::int32_t n, std::int32_t t, DeviceData* r) { return VornSetDigOutEnable##suffix(n, t, r); }},          \
        {"GetDigInput",                                                                                                \
         [](std::int32_t n, std::int32_t t, DeviceData* r) { return VornGetDigInput##suffix(n, t, r); }},              \
        {"SetDigOutput",                                                                                               \
         [](std::int32_t n, std::int32_t t, DeviceData* r) { return VornSetDigOutput##suffix(n, t, r); }},             \
        {"Exclusive1Open",                                                                                             \
         [](std::int32_t n, std::int32_t t, DeviceData*) { return VornExclusive1Open##suffix(n, t); }},                \
        {"Exclusive1Close",                                                                                            \
         [](std::int32_t n, std::int32_t t, DeviceData*) { return VornExclusive1Close##suffix(n, t); }},               \
        {"StopDSP", [](std::int32_t n, std::int32_t t, DeviceData*) { return VornStopDSP##suffix(n, t); }},            \
        {"LockCommands", [](std::int32_t n, std::int32_t, DeviceData*) { return VornLockCommands##suffix(n); }},       \
        {"UnLockCommands", [](std::int32_t n, std::int32_t, DeviceData*) { return VornUnLockCommands##suffix(n); }},   \
        {"GetReady", [](std::int32_t n, std::int32_t, DeviceData*) { return VornGetReady##suffix(n); }},               \
        {"GetReadyExt", [](std::int32_t n, std::int32_t, DeviceData* r) {                                              \
           return VornGetReadyExt##suffix(n, 0, reinterpret_cast<std::int32_t*>(reinterpret_cast<char*>(r) + 3));      \
         }},                                                                                                           \
  }

struct FamilyCalls {
  const char* name;
  FamilyId id;
  const char* devsimFamily;
  decltype(&VornOpen_4848) open;
  decltype(&VornClose_4848) close;
  std::vector<Call> calls;
};

FamilyCalls Calls4848() {
  return {"Adc4848", FamilyId::Adc4848, "4848", VornOpen_4848, VornClose_4848, VORN_RECORD_CALLS(_4848)};
}

FamilyCalls CallsOsc() {
  FamilyCalls f{"Osc", FamilyId::Osc, "osc", VornOpen_Osc, VornClose_Osc, VORN_RECORD_CALLS(_Osc)};
  f.calls.push_back(
      {"Exclusive2Open", [](std::int32_t n, std::int32_t t, DeviceData*) { return VornExclusive2Open_Osc(n, t); }});
  f.calls.push_back(
      {"Exclusive2Close", [](std::int32_t n, std::int32_t t, DeviceData*) { return VornExclusive2Close_Osc(n, t); }});
  return f;
}

const FamilyCalls& FamilyOf(const std::string& name) {
  static const FamilyCalls adc = Calls4848();
  static const FamilyCalls osc = CallsOsc();
  return name == osc.name ? osc : adc;
}

long MillisecondsSince(Clock::time_point start) {
  return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

// Three pages, the outer two not accessible: a record placed at either end
// of the middle one meets unmapped memory at its first or last byte.
class GuardedPage {
 public:
  GuardedPage() : page_(static_cast<std::size_t>(sysconf(_SC_PAGESIZE))) {
    void* area = mmap(nullptr, 3 * page_, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (area == MAP_FAILED) return;
    base_ = static_cast<std::uint8_t*>(area);
    if (mprotect(base_ + page_, page_, PROT_READ | PROT_WRITE) != 0) {
      munmap(base_, 3 * page_);
      base_ = nullptr;
    }
  }
  ~GuardedPage() {
    if (base_ != nullptr) munmap(base_, 3 * page_);
  }
  GuardedPage(const GuardedPage&) = delete;
  GuardedPage& operator=(const GuardedPage&) = delete;

  bool mapped() const { return base_ != nullptr; }
  // The record `offset` bytes into the middle page.
  DeviceData* At(std::size_t offset) { return reinterpret_cast<DeviceData*>(base_ + page_ + offset); }
  // The record that ends `gap` bytes before the middle page's end.
  DeviceData* EndingAt(std::size_t gap) { return At(page_ - sizeof(DeviceData) - gap); }

 private:
  std::size_t page_;
  std::uint8_t* base_ = nullptr;
};

class BadInput : public ::testing::TestWithParam<std::string> {
 protected:
  const FamilyCalls& f() const { return FamilyOf(GetParam()); }

  void SetUp() override {
    testing::SeamReset(f().id);
    sim_ = std::make_unique<DevsimProcess>(
        std::vector<std::string>{std::string("family=") + f().devsimFamily + ",address=000000000001"},
        std::vector<std::string>{"--rate", "500"});
    ASSERT_TRUE(sim_->running());
    ASSERT_EQ(f().open(0, 0, 0, 0xFF), ResultRefused);
    ASSERT_EQ(f().open(0, 0, 0, 1), ResultOk);
    ASSERT_EQ(f().open(0, kLinkTimeout, 1000, 0), ResultOk);
  }
  void TearDown() override { EXPECT_EQ(f().close(0, 1000), ResultOk); }

  void RunAll(std::int32_t timeout, DeviceData* record, bool streams = true) {
    for (const Call& call : f().calls) {
      // While the device streams, a command waits for the stream's end, up
      // to its time-out: with the longest time-outs that is not a hang.
      if (!streams && std::string(call.name) == "Start") continue;
      const Clock::time_point start = Clock::now();
      call.run(0, timeout, record);
      EXPECT_LT(MillisecondsSince(start), kAnswerBoundMs) << call.name << " with time-out " << timeout;
    }
  }

  std::unique_ptr<DevsimProcess> sim_;
};

TEST_P(BadInput, EveryExportTakesARecordAtAnOddAddress) {
  alignas(8) static std::uint8_t memory[sizeof(DeviceData) + 16];
  for (std::size_t misalignment : {1u, 3u, 6u}) {
    SCOPED_TRACE(misalignment);
    auto* record = reinterpret_cast<DeviceData*>(memory + misalignment);
    std::memset(memory, 0, sizeof memory);
    ASSERT_EQ(f().calls[0].run(0, 1000, record), ResultOk);
    record->adcBufferSize = 16384;
    RunAll(1000, record);
  }
}

// A byte read or written beyond either end of the record ends the process
// with SIGSEGV.
TEST_P(BadInput, EveryExportKeepsInsideARecordThatBordersUnmappedMemory) {
  GuardedPage page;
  ASSERT_TRUE(page.mapped());
  struct Placement {
    const char* name;
    DeviceData* record;
  };
  const Placement placements[] = {
      {"at the start of the page", page.At(0)},
      {"ending at the end of the page", page.EndingAt(0)},
      {"at an odd address, one byte before the end", page.EndingAt(1)},
  };
  for (const Placement& p : placements) {
    SCOPED_TRACE(p.name);
    std::memset(p.record, 0, sizeof(DeviceData));
    ASSERT_EQ(f().calls[0].run(0, 1000, p.record), ResultOk);
    p.record->adcBufferSize = 16384;
    RunAll(1000, p.record);
  }
}

TEST_P(BadInput, EveryExportAnswersWithinItsBoundForAnyTimeOut) {
  DeviceData record{};
  ASSERT_EQ(f().calls[0].run(0, 1000, &record), ResultOk);
  // Below 1 means the family's time-out. The device answers at once, so
  // even the longest time-out answers soon; one that wrapped to a few
  // milliseconds answers a time-out code, which the codes show.
  for (std::uint32_t timeout : {0u, 1u, 2u, 0x55555555u, 1431655766u, 0x7FFFFFFFu, 0x80000000u, 0xFFFFFFFFu}) {
    RunAll(static_cast<std::int32_t>(timeout), &record, false);
  }
}

// A number that names no slot (the alias is 0) is refused with its code by
// every export, Open and Close too, and the open slot is left as it was.
TEST_P(BadInput, EveryExportRefusesADeviceNumberThatNamesNoSlot) {
  DeviceData record{};
  ASSERT_EQ(f().calls[0].run(0, 1000, &record), ResultOk);
  std::vector<Call> calls = f().calls;
  const auto open = f().open;
  const auto close = f().close;
  calls.push_back(
      {"Open", [open](std::int32_t n, std::int32_t t, DeviceData*) { return open(n, kLinkTimeout, t, 0); }});
  calls.push_back({"Close", [close](std::int32_t n, std::int32_t t, DeviceData*) { return close(n, t); }});
  for (std::int32_t number : {-1, 10, 11, 255, INT32_MAX, INT32_MIN}) {
    for (const Call& call : calls) {
      const Clock::time_point start = Clock::now();
      EXPECT_EQ(call.run(number, 1000, &record), ResultBadNumber) << call.name << " with number " << number;
      EXPECT_LT(MillisecondsSince(start), kAnswerBoundMs) << call.name << " with number " << number;
    }
  }
  EXPECT_EQ(f().calls[0].run(0, 1000, &record), ResultOk) << "slot 0 still open";
}

// Open's modes that name no action clear the slot assignments (none
// touches the open device), and any side selection other than 0 means the
// output side: each answers within its bound, and the device stays open.
TEST_P(BadInput, AnyOpenModeAndAnySideSelectionAnswersWithinItsBound) {
  for (std::int32_t mode : {2, 0x7F, 0xEE, 0xFA, 0xFE, 0x100, 0x1FF, -1, INT32_MIN, INT32_MAX}) {
    const Clock::time_point start = Clock::now();
    f().open(0, kLinkTimeout, 1000, mode);
    EXPECT_LT(MillisecondsSince(start), kAnswerBoundMs) << "Open with mode " << mode;
  }
  DeviceData record{};
  ASSERT_EQ(f().calls[0].run(0, 1000, &record), ResultOk) << "slot 0 still open";
  for (std::uint16_t side : {1, 2, 0x8000, 0xFFFF}) {
    record.ioSelect = side;
    SCOPED_TRACE(side);
    RunAll(1000, &record);
  }
  EXPECT_EQ(f().calls[0].run(0, 1000, &record), ResultOk) << "slot 0 still open";
}

INSTANTIATE_TEST_SUITE_P(Families, BadInput, ::testing::Values("Adc4848", "Osc"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace vorn
