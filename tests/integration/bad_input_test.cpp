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

#include "family_exports.h"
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

using testing::FamilyExports;
// A call of `run` with what its form takes of (number, timeout, record).
template <typename... Rest>
Call CallOf(const char* name, std::uint32_t(VORN_CALL* run)(std::int32_t, Rest...)) {
  return {name, [run](std::int32_t n, [[maybe_unused]] std::int32_t t, [[maybe_unused]] DeviceData* r) {
            if constexpr (sizeof...(Rest) == 2) {
              return run(n, t, r);
            } else if constexpr (sizeof...(Rest) == 1) {
              return run(n, t);
            } else {
              return run(n);
            }
          }};
}

// Every export that leaves the slot open, for one family; the integer of
// GetReadyExt lies at an odd address inside the record.
std::vector<Call> RecordCalls(const FamilyExports& f) {
  const auto sendEx = f.SendCommandEx;
  const auto receiveEx = f.ReceiveCommandEx;
  const auto getReadyExt = f.GetReadyExt;
  std::vector<Call> calls = {
      CallOf("GetData", f.GetData),
      CallOf("PutData", f.PutData),
      CallOf("GetInfo", f.GetInfo),
      CallOf("PutInfo", f.PutInfo),
      CallOf("BufferSize", f.BufferSize),
      CallOf("Buffer", f.Buffer),
      CallOf("Start", f.Start),
      CallOf("Flag", f.Flag),
      CallOf("Stop", f.Stop),
      CallOf("RemBuffer", f.RemBuffer),
      {"SendCommandEx",
       [sendEx](std::int32_t n, std::int32_t t, DeviceData* r) {
         r->commandBytes = 512;
         return sendEx(n, t, r, CommandData());
       }},
      {"ReceiveCommandEx",
       [receiveEx](std::int32_t n, std::int32_t t, DeviceData* r) {
         r->commandBytes = 1023;
         return receiveEx(n, t, r, CommandData());
       }},
      CallOf("SendCommand, no data", f.SendCommand),
      CallOf("ReceiveCommand, no data", f.ReceiveCommand),
      CallOf("SetDigOutEnable", f.SetDigOutEnable),
      CallOf("GetDigInput", f.GetDigInput),
      CallOf("SetDigOutput", f.SetDigOutput),
      CallOf("Exclusive1Open", f.Exclusive1Open),
      CallOf("Exclusive1Close", f.Exclusive1Close),
      CallOf("StopDSP", f.StopDSP),
      CallOf("LockCommands", f.LockCommands),
      CallOf("UnLockCommands", f.UnLockCommands),
      CallOf("GetReady", f.GetReady),
      {"GetReadyExt",
       [getReadyExt](std::int32_t n, std::int32_t, DeviceData* r) {
         return getReadyExt(n, 0, reinterpret_cast<std::int32_t*>(reinterpret_cast<char*>(r) + 3));
       }},
  };
  if (f.Exclusive2Open != nullptr) {
    calls.push_back(CallOf("Exclusive2Open", f.Exclusive2Open));
    calls.push_back(CallOf("Exclusive2Close", f.Exclusive2Close));
  }
  return calls;
}

const std::vector<Call>& CallsOf(const FamilyExports& f) {
  static const std::vector<Call> adc = RecordCalls(testing::Exports4848());
  static const std::vector<Call> osc = RecordCalls(testing::ExportsOsc());
  return f.id == FamilyId::Osc ? osc : adc;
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
  const FamilyExports& f() const { return testing::ExportsNamed(GetParam()); }
  const std::vector<Call>& calls() const { return CallsOf(f()); }

  void SetUp() override {
    testing::SeamReset(f().id);
    sim_ = std::make_unique<DevsimProcess>(
        std::vector<std::string>{std::string("family=") + f().devsimFamily + ",address=000000000001"},
        std::vector<std::string>{"--rate", "500"});
    ASSERT_TRUE(sim_->running());
    ASSERT_TRUE(testing::SwitchOnAndOpen(f(), 0, kLinkTimeout, 1000));
  }
  void TearDown() override { EXPECT_EQ(f().Close(0, 1000), ResultOk); }

  void RunAll(std::int32_t timeout, DeviceData* record, bool streams = true) {
    for (const Call& call : calls()) {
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
    ASSERT_EQ(calls()[0].run(0, 1000, record), ResultOk);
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
    ASSERT_EQ(calls()[0].run(0, 1000, p.record), ResultOk);
    p.record->adcBufferSize = 16384;
    RunAll(1000, p.record);
  }
}

TEST_P(BadInput, EveryExportAnswersWithinItsBoundForAnyTimeOut) {
  DeviceData record{};
  ASSERT_EQ(calls()[0].run(0, 1000, &record), ResultOk);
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
  ASSERT_EQ(calls()[0].run(0, 1000, &record), ResultOk);
  std::vector<Call> every = calls();
  const auto open = f().Open;
  const auto close = f().Close;
  every.push_back(
      {"Open", [open](std::int32_t n, std::int32_t t, DeviceData*) { return open(n, kLinkTimeout, t, 0); }});
  every.push_back({"Close", [close](std::int32_t n, std::int32_t t, DeviceData*) { return close(n, t); }});
  for (std::int32_t number : {-1, 10, 11, 255, INT32_MAX, INT32_MIN}) {
    for (const Call& call : every) {
      const Clock::time_point start = Clock::now();
      EXPECT_EQ(call.run(number, 1000, &record), ResultBadNumber) << call.name << " with number " << number;
      EXPECT_LT(MillisecondsSince(start), kAnswerBoundMs) << call.name << " with number " << number;
    }
  }
  EXPECT_EQ(calls()[0].run(0, 1000, &record), ResultOk) << "slot 0 still open";
}

// Open's modes that name no action clear the slot assignments (none
// touches the open device), and any side selection other than 0 means the
// output side: each answers within its bound, and the device stays open.
TEST_P(BadInput, AnyOpenModeAndAnySideSelectionAnswersWithinItsBound) {
  for (std::int32_t mode : {2, 0x7F, 0xEE, 0xFA, 0xFE, 0x100, 0x1FF, -1, INT32_MIN, INT32_MAX}) {
    const Clock::time_point start = Clock::now();
    f().Open(0, kLinkTimeout, 1000, mode);
    EXPECT_LT(MillisecondsSince(start), kAnswerBoundMs) << "Open with mode " << mode;
  }
  DeviceData record{};
  ASSERT_EQ(calls()[0].run(0, 1000, &record), ResultOk) << "slot 0 still open";
  for (std::uint16_t side : {1, 2, 0x8000, 0xFFFF}) {
    record.ioSelect = side;
    SCOPED_TRACE(side);
    RunAll(1000, &record);
  }
  EXPECT_EQ(calls()[0].run(0, 1000, &record), ResultOk) << "slot 0 still open";
}

INSTANTIATE_TEST_SUITE_P(Families, BadInput, ::testing::Values("Adc4848", "Osc"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace vorn
