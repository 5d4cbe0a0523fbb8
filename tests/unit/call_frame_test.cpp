// The frame every export runs: device number to slot, the open test, the
// time-out, and the DataLock with its time-out codes.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <set>
#include <thread>

#include "driver/call_frame.h"
#include "export_table.h"
#include "platform/kernel.h"
#include "test_seam.h"

namespace vorn {
namespace {

using testing::AllExports;
using testing::ExportArguments;

// A private table, zeroed and then initialised as SeamReset does it, so aliases can be tried
// without touching a family's real table.
std::unique_ptr<DeviceTable> FreshTable(std::int32_t alias) {
  auto table = std::make_unique<DeviceTable>();
  std::memset(static_cast<void*>(table.get()), 0, sizeof(DeviceTable));
  InitialiseDeviceTable(table.get());
  table->AliasNumber = alias;
  return table;
}

struct NumberCase {
  std::int32_t alias;
  std::int32_t number;
  int slot;  // -1: answers ResultBadNumber
};

// The alias wins and leads to slot 0; other numbers from 0 to 9 are their own slot, and the rest
// have none. So with alias 7 both 7 and 0 reach slot 0. The alias itself may lie outside that
// range: {10, 10, 0} and {-1, -1, 0} are accepted.
TEST(CallFrame, MapsNumbersToSlotsWithTheAlias) {
  const NumberCase cases[] = {
      {0, 0, 0},   {0, 5, 5},  {0, 9, 9},    {0, 10, -1}, {0, -1, -1},        {0, 11, -1},
      {7, 7, 0},   {7, 0, 0},  {7, 6, 6},    {7, 8, 8},   {7, 9, 9},          {7, 10, -1},
      {10, 10, 0}, {10, 9, 9}, {10, 11, -1}, {-1, -1, 0}, {0, INT32_MIN, -1}, {0, INT32_MAX, -1},
  };
  for (const NumberCase& c : cases) {
    auto table = FreshTable(c.alias);
    EXPECT_EQ(SlotOf(*table, c.number), c.slot) << "alias " << c.alias << " number " << c.number;
  }
}

TEST(CallFrame, WithAliasSevenSlotSevenCannotBeReached) {
  auto table = FreshTable(7);
  std::set<int> reached;
  // The range runs past both ends, so refused numbers add a single -1 to the set. Number 7 goes to
  // slot 0 as the alias, and no other number leads to slot 7.
  for (std::int32_t number = -2; number <= 12; ++number) reached.insert(SlotOf(*table, number));
  EXPECT_EQ(reached.count(7), 0u);
  EXPECT_EQ(reached, (std::set<int>{-1, 0, 1, 2, 3, 4, 5, 6, 8, 9}));
}

// Zero and negative values are replaced by the table's CommandTimeout, while values from 1 up pass
// unchanged. The last check alters CommandTimeout between calls, to show that the current value is
// used.
TEST(CallFrame, TimeOutsBelowOneMeanTheCommandTimeout) {
  auto table = FreshTable(0);
  table->CommandTimeout = 1000;
  EXPECT_EQ(ResolveTimeout(*table, 0), 1000u);
  EXPECT_EQ(ResolveTimeout(*table, -5), 1000u);
  EXPECT_EQ(ResolveTimeout(*table, 1), 1u);
  EXPECT_EQ(ResolveTimeout(*table, 256), 256u);
  EXPECT_EQ(ResolveTimeout(*table, 2048), 2048u);
  table->CommandTimeout = 200;
  EXPECT_EQ(ResolveTimeout(*table, 0), 200u);
}

// Starts each case with both families' tables at their initial values and no slot open in this
// process. The reset runs before a test and not after it, so what one test leaves open or locked
// is cleared by the next SetUp.
class ExportFrame : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::SeamReset(FamilyId::Adc4848);
    testing::SeamReset(FamilyId::Osc);
  }
};

TEST_F(ExportFrame, NumbersWithoutASlotAnswerBadNumberAndChangeNothing) {
  // None of these may be the alias of the fresh table, or the call would reach slot 0.
  for (const std::int32_t number : {-1, 10, 11, 1000}) {
    for (auto& entry : AllExports()) {
      if (entry.operation == "Open" && number == 10) continue;  // Open's other modes accept 10
      DeviceData record;
      // A pattern and not zero, so that the memcmp below also notices a field that was overwritten
      // with 0. The channel gets its 77 for the same reason.
      std::memset(&record, 0x5A, sizeof record);
      const DeviceData before = record;
      ExportArguments arguments;
      arguments.record = &record;
      arguments.channel = 77;
      EXPECT_EQ(entry.call(number, arguments), ResultBadNumber) << entry.name << " number " << number;
      // Buffer clears the caller's ring fields before any check; Flag reports
      // the refusal in the caller's callStatus.
      if (entry.operation == "Buffer" || entry.operation == "Flag") continue;
      EXPECT_EQ(std::memcmp(&record, &before, sizeof record), 0) << entry.name;
      EXPECT_EQ(arguments.channel, 77) << entry.name;
    }
  }
}

// Operations that need the device open in this process.
const std::set<std::string> kNeedOpen = {
    "GetData",        "PutData",         "GetInfo",         "PutInfo",        "StopDSP",
    "BufferSize",     "Buffer",          "RemBuffer",       "Start",          "Stop",
    "Flag",           "SendCommand",     "ReceiveCommand",  "Exclusive1Open", "Exclusive1Close",
    "Exclusive2Open", "Exclusive2Close", "SetDigOutEnable", "GetDigInput",    "SetDigOutput",
    "JournalRead"};

// Number 3 has a slot but nothing has opened it since SetUp, so the answer must be ResultNotOpen
// and not ResultBadNumber.
TEST_F(ExportFrame, OperationsOnADeviceThatIsNotOpenAnswerNotOpen) {
  for (auto& entry : AllExports()) {
    if (kNeedOpen.count(entry.operation) == 0) continue;
    DeviceData record{};
    ExportArguments arguments;
    arguments.record = &record;
    EXPECT_EQ(entry.call(3, arguments), ResultNotOpen) << entry.name;
  }
}

TEST_F(ExportFrame, DeviceOpenInTheTableButNotInThisProcessAnswersNotOpen) {
  ASSERT_TRUE(testing::SeamFirstOpen(FamilyId::Adc4848, 4, true));
  // The table still says DeviceOpen 1, so an export that looked only there would let the call
  // through.
  testing::LocalOf(FamilyId::Adc4848, 4).OpenCount = 0;  // as another process sees it
  for (auto& entry : AllExports()) {
    // Only the 4848 slot was opened. The Osc exports would answer ResultNotOpen as well, but
    // because their own table has no open device, which is not the case under test.
    if (kNeedOpen.count(entry.operation) == 0 || entry.osc) continue;
    DeviceData record{};
    ExportArguments arguments;
    arguments.record = &record;
    EXPECT_EQ(entry.call(4, arguments), ResultNotOpen) << entry.name;
  }
}

// Being open and being connected are separate conditions: with the link down GetInfo and Start are
// refused although the slot is open, while GetData, which answers from the shared record, still
// works.
TEST_F(ExportFrame, LinkDownRefusesTheDeviceOperationsButNotTheRecord) {
  DeviceTable& table = testing::TableOf(FamilyId::Adc4848);
  ASSERT_TRUE(testing::SeamFirstOpen(FamilyId::Adc4848, 1, false));
  DeviceData record{};
  EXPECT_EQ(VornGetInfo_4848(1, 20, &record), ResultNotOpen);
  EXPECT_EQ(VornStart_4848(1, 20, &record), ResultNotOpen);
  EXPECT_EQ(VornGetData_4848(1, 20, &record), ResultOk);
  Store(table.slots[1].LinkUp, 1);
  // With the link up and only this mark cleared, the answer is a code of its own, which tells a
  // missing command channel from a link that is down.
  Store(table.slots[1].CommandChannelMark, 0);
  EXPECT_EQ(VornGetInfo_4848(1, 20, &record), ResultNoCommandChannel);
}

// With the DataLock held, an operation the exclusive test lets through waits
// for the lock and answers its lock time-out; a refused one answers NotOpen at
// once.
struct ExclusiveCase {
  FamilyId family;
  const char* operation;
  // The first word goes into the slot's shared record, the second into the record the caller
  // passes.
  std::uint16_t sharedAccess, callerAccess;
  std::uint32_t expected;
};
// A data block address for the command transfers of the frame tests: they
// end at the lock, before any byte of the block is touched.
constexpr std::uint32_t kUntouchedData = 0x1000;

// In the 4848 rows a shared 0x0100 refuses PutInfo even to a caller carrying the same bit, while
// GetInfo and PutData get as far as the lock; a shared 0x00FF stops PutInfo from nobody. In the
// Osc rows PutInfo passes with matching words, and Buffer passes with 0x0300 against 0x0307, but
// GetDigInput is refused at 0x0100 even when the caller's word matches.
constexpr ExclusiveCase kExclusiveCases[] = {
    {FamilyId::Adc4848, "PutInfo", 0x0100, 0x0100, ResultNotOpen},
    {FamilyId::Adc4848, "Start", 0x0200, 0x0000, ResultNotOpen},
    {FamilyId::Adc4848, "BufferSize", 0x0100, 0x0100, ResultNotOpen},
    {FamilyId::Adc4848, "SetDigOutput", 0x0100, 0x0100, ResultNotOpen},
    {FamilyId::Adc4848, "PutInfo", 0x00FF, 0x0000, ResultLinkLockTimeout},
    {FamilyId::Adc4848, "GetInfo", 0x0100, 0x0000, ResultLinkLockTimeout},
    {FamilyId::Adc4848, "PutData", 0x0100, 0x0000, ResultRecordLockTimeout},
    {FamilyId::Osc, "PutInfo", 0x0100, 0x0100, ResultLinkLockTimeout},
    {FamilyId::Osc, "Buffer", 0x0300, 0x0307, ResultRecordLockTimeout},
    {FamilyId::Osc, "Stop", 0x0100, 0x0200, ResultNotOpen},
    {FamilyId::Osc, "SetDigOutEnable", 0x0200, 0x0000, ResultNotOpen},
    {FamilyId::Osc, "GetDigInput", 0x0100, 0x0100, ResultNotOpen},
    {FamilyId::Osc, "GetDigInput", 0x0000, 0x0100, ResultLinkLockTimeout},
    {FamilyId::Osc, "SendCommand", 0x0100, 0x0000, ResultLinkLockTimeout},
};

TEST_F(ExportFrame, ExclusiveFlagsFollowTheFamilysRule) {
  for (const FamilyId family : {FamilyId::Adc4848, FamilyId::Osc}) {
    ASSERT_TRUE(testing::SeamFirstOpen(family, 1, true));
    // Taken here and kept to the end of the test, so that a call which passes the exclusive test
    // can only end in a lock time-out.
    ASSERT_EQ(platform::WaitEvent(testing::LocalOf(family, 1).DataLock, 0), platform::WaitResult::Obtained);
  }
  for (const ExclusiveCase& c : kExclusiveCases) {
    // Written straight into the shared record and not through the Exclusive operations, so that
    // any pair of words can be tried.
    testing::TableOf(c.family).slots[1].Record.data.accessWord = c.sharedAccess;
    for (auto& entry : AllExports()) {
      // AllExports holds both families, so the row's family is picked here. A row whose operation
      // matches no entry calls nothing and passes, so a new row's spelling matters.
      if (entry.operation != c.operation || entry.osc != (c.family == FamilyId::Osc)) continue;
      DeviceData record{};
      record.accessWord = c.callerAccess;
      record.commandBytes = 512;
      record.commandData = kUntouchedData;
      ExportArguments arguments;
      arguments.record = &record;
      // Kept short, because calls that pass the exclusive test sit out the whole wait.
      arguments.timeout = 5;
      EXPECT_EQ(entry.call(1, arguments), c.expected)
          << entry.name << std::hex << " shared " << c.sharedAccess << " caller " << c.callerAccess;
    }
  }
}

// The lock time-out code of every operation that takes the DataLock.
struct LockCase {
  const char* operation;
  std::uint32_t code;
};
// The code depends on the operation and not on the family: each row is tried on the 4848 exports
// and on the Osc ones with the same expectation.
constexpr LockCase kLockCases[] = {
    {"GetData", ResultRecordLockTimeout},      {"PutData", ResultRecordLockTimeout},
    {"StopDSP", ResultRecordLockTimeout},      {"BufferSize", ResultRecordLockTimeout},
    {"Buffer", ResultRecordLockTimeout},       {"RemBuffer", ResultRecordLockTimeout},
    {"GetInfo", ResultLinkLockTimeout},        {"PutInfo", ResultLinkLockTimeout},
    {"Start", ResultLinkLockTimeout},          {"Stop", ResultLinkLockTimeout},
    {"Flag", ResultLinkLockTimeout},           {"SendCommand", ResultLinkLockTimeout},
    {"ReceiveCommand", ResultLinkLockTimeout}, {"SetDigOutEnable", ResultLinkLockTimeout},
    {"GetDigInput", ResultLinkLockTimeout},    {"SetDigOutput", ResultLinkLockTimeout},
};

TEST_F(ExportFrame, LockTimeOutsAnswerTheirCodeAndLeaveTheRecordsAsTheyWere) {
  for (const FamilyId family : {FamilyId::Adc4848, FamilyId::Osc}) {
    ASSERT_TRUE(testing::SeamFirstOpen(family, 2, true));
    DeviceTable& table = testing::TableOf(family);
    // The shared record is filled with 0x33 and the caller's with 0x44, so a copy in either
    // direction shows in one of the two comparisons.
    std::memset(&table.slots[2].Record.data, 0x33, sizeof(DeviceData));
    // Left at the pattern, the word would be 0x3333 and read as exclusive access, and operations
    // would be refused before they reach the lock. The snapshot below is taken after this change
    // for the same reason that it must match the record.
    table.slots[2].Record.data.accessWord = 0;
    DeviceData sharedBefore = table.slots[2].Record.data;
    ProcessSlot& local = testing::LocalOf(family, 2);
    ASSERT_EQ(platform::WaitEvent(local.DataLock, 0), platform::WaitResult::Obtained);
    for (const LockCase& c : kLockCases) {
      for (auto& entry : AllExports()) {
        if (entry.operation != c.operation || entry.osc != (family == FamilyId::Osc)) continue;
        DeviceData record;
        std::memset(&record, 0x44, sizeof record);
        record.accessWord = 0;
        record.commandBytes = 512;
        record.commandData = kUntouchedData;
        // Usable values in place of the pattern, so that the buffer operations get as far as the
        // lock.
        record.ioSelect = 0;
        record.adcBufferSize = 10000;
        const DeviceData callerBefore = record;
        ExportArguments arguments;
        arguments.record = &record;
        arguments.timeout = 5;
        EXPECT_EQ(entry.call(2, arguments), c.code) << entry.name;
        // This check stands before the exceptions below, so it covers every operation: a lock
        // time-out must not change the shared record.
        EXPECT_EQ(std::memcmp(&table.slots[2].Record.data, &sharedBefore, sizeof(DeviceData)), 0) << entry.name;
        // The buffer operations report into the caller's record before they
        // take the lock, and Flag hands the caller the image's count whatever
        // GetInfo answered (their own tests cover what they write).
        // The command transfers report 0 bytes done from the lock on.
        if (entry.operation == "Buffer" || entry.operation == "BufferSize" || entry.operation == "Flag") continue;
        if (entry.operation == "SendCommand" || entry.operation == "ReceiveCommand") {
          // 512 went in, so a 0 here was written by the call itself.
          EXPECT_EQ(record.commandBytes, 0u) << entry.name;
          continue;
        }
        EXPECT_EQ(std::memcmp(&record, &callerBefore, sizeof record), 0) << entry.name;
      }
    }
    // Signalling the event is what releases the lock.
    platform::SignalEvent(local.DataLock);
  }
}

TEST_F(ExportFrame, LockIsReleasedOnEveryPath) {
  ASSERT_TRUE(testing::SeamFirstOpen(FamilyId::Osc, 0, true));
  DeviceData record{};
  ExportArguments arguments;
  arguments.record = &record;
  for (auto& entry : AllExports()) {
    // The prefix test leaves out the four Exclusive operations; rfind with position 0 matches only
    // at the start of the name.
    if (!entry.osc || kNeedOpen.count(entry.operation) == 0 || entry.operation.rfind("Exclusive", 0) == 0) continue;
    // The answer is ignored on purpose: with no device behind the slot a call may succeed or fail,
    // and the lock must be free after either. All calls share one record, so later ones see what
    // earlier ones wrote into it.
    entry.call(0, arguments);
    // The lock must be free again: a zero wait takes it.
    ProcessSlot& local = testing::LocalOf(FamilyId::Osc, 0);
    // ASSERT and not EXPECT, because a lock left held would also fail the operations after it and
    // hide which one kept it.
    ASSERT_EQ(platform::WaitEvent(local.DataLock, 0), platform::WaitResult::Obtained) << entry.name;
    platform::SignalEvent(local.DataLock);
  }
}

TEST_F(ExportFrame, GetDataWaitsTenTimesTheTimeOutPutDataOnlyOnce) {
  // The lock is held for five command time-outs: PutData (one time-out) gives
  // up before it is released, GetData (ten) gets it.
  ASSERT_TRUE(testing::SeamFirstOpen(FamilyId::Adc4848, 5, false));
  // Both calls pass 0 and so use these 200 ms. PutData gives up after about 200 ms and GetData
  // would wait up to 2000 ms; the release at 1000 ms lies well away from both, so small scheduling
  // delays do not decide the result.
  Store(testing::TableOf(FamilyId::Adc4848).CommandTimeout, 200);
  ProcessSlot& local = testing::LocalOf(FamilyId::Adc4848, 5);
  ASSERT_EQ(platform::WaitEvent(local.DataLock, 0), platform::WaitResult::Obtained);
  std::uint32_t putResult = 1, getResult = 1;
  DeviceData putRecord{}, getRecord{};
  // The calls need threads of their own, since this one holds the lock and must stay free to
  // release it.
  std::thread put([&] { putResult = VornPutData_4848(5, 0, &putRecord); });
  std::thread get([&] { getResult = VornGetData_4848(5, 0, &getRecord); });
  platform::SleepMs(1000);
  platform::SignalEvent(local.DataLock);
  // Both joins come before the checks: the results are plain variables, and join makes the
  // threads' writes visible here.
  put.join();
  get.join();
  EXPECT_EQ(putResult, ResultRecordLockTimeout);
  EXPECT_EQ(getResult, ResultOk);
}

}  // namespace
}  // namespace vorn
