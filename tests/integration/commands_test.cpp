// The command channel of an opened device against vorn-devsim, through the
// exports of both families:
// - SendCommand and ReceiveCommand: whole 512-byte blocks, the counts and
//   missing data they refuse, a block whose acknowledgement never comes, a
//   request held back behind a late answer (524802, never sent), the
//   acknowledgement a receive hands back, the block that expects no answer,
//   and the Osc raw mode while the first exclusive flag is set;
// - LockCommands held by this process until another process releases it;
// - the exclusive-access flags and the operations they refuse;
// - the three digital I/O exchanges and what they store.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "family_exports.h"
#include "json_value.h"
#include "platform/bluetooth.h"
#include "platform/kernel.h"
#include "protocol/link_packet.h"
#include "settled_record.h"
#include "sim_radio.h"
#include "test_seam.h"
#include "link/slot_links.h"

namespace vorn {
namespace {

using devsim_test::JsonValue;
using testing::DevsimProcess;

constexpr std::int32_t kTimeout = 1000;
constexpr std::int32_t kLinkTimeout = 10000;
// The time-out of a call that is expected to run out: the device's answer
// never comes, so any length shows the same.
constexpr std::int32_t kShortTimeout = 400;
constexpr std::uint32_t kBlock = 512;
// Upper bound of the waits for the simulator to report what it received.
constexpr int kReportPatienceMs = 10000;

using testing::FamilyExports;

DeviceData Record(const FamilyExports& f) {
  DeviceData record{};
  EXPECT_EQ(f.GetData(0, kTimeout, &record), ResultOk);
  return record;
}

// ---- blocks ------------------------------------------------------------------

using Block = std::array<std::uint8_t, kBlock>;

std::uint16_t WordOf(const std::uint8_t* bytes, std::size_t index) {
  return static_cast<std::uint16_t>(bytes[2 * index] | (bytes[2 * index + 1] << 8));
}

void SetWord(std::uint8_t* bytes, std::size_t index, std::uint16_t value) {
  bytes[2 * index] = static_cast<std::uint8_t>(value);
  bytes[2 * index + 1] = static_cast<std::uint8_t>(value >> 8);
}

// Application command block number `index` of a transfer: every word differs
// from block to block, and word 0 is none of the kinds the driver itself
// sends (parameter packets, digital I/O).
Block CommandBlock(int index, std::uint16_t firstWord = 0) {
  Block block{};
  for (std::size_t w = 0; w < kBlock / 2; ++w) {
    SetWord(block.data(), w, static_cast<std::uint16_t>(0x4000 + 0x400 * index + w));
  }
  if (firstWord != 0) SetWord(block.data(), 0, firstWord);
  return block;
}

std::vector<std::uint8_t> Concatenated(const std::vector<Block>& blocks) {
  std::vector<std::uint8_t> data;
  for (const Block& block : blocks) data.insert(data.end(), block.begin(), block.end());
  return data;
}

// The device's acknowledgement of `command`: the command with d0 = 0,
// d126 = the acknowledgement marker and d127 = the command's d0.
Block AckOf(const Block& command) {
  LinkPacket ack = LinkPacket::FromBytes(command.data());
  ack.setD(127, ack.d(0));
  ack.setD(0, 0);
  ack.setD(126, kAckMarker);
  Block out;
  std::memcpy(out.data(), ack.bytes, kBlock);
  return out;
}

Block BlockAt(const std::vector<std::uint8_t>& data, std::size_t index) {
  Block block;
  std::memcpy(block.data(), data.data() + index * kBlock, kBlock);
  return block;
}

// Block `index` of `data` against `expected`, naming the first word that
// differs.
::testing::AssertionResult SameBlock(const std::vector<std::uint8_t>& data, std::size_t index, const Block& expected) {
  const Block actual = BlockAt(data, index);
  for (std::size_t w = 0; w < kBlock / 2; ++w) {
    if (WordOf(actual.data(), w) != WordOf(expected.data(), w)) {
      return ::testing::AssertionFailure() << "block " << index << ", word " << w << ": " << WordOf(actual.data(), w)
                                           << " instead of " << WordOf(expected.data(), w);
    }
  }
  return ::testing::AssertionSuccess();
}

std::vector<std::uint64_t> FirstWords(const Block& block) {
  std::vector<std::uint64_t> words;
  for (std::size_t w = 0; w < 8; ++w) words.push_back(WordOf(block.data(), w));
  return words;
}

// ---- the simulator's report ----------------------------------------------------

JsonValue DeviceReport(const DevsimProcess& sim) {
  const auto report = JsonValue::Parse(sim.Control("report"));
  return report ? (*report)["devices"][0] : JsonValue{};
}

std::uint64_t CommandCount(const DevsimProcess& sim) { return DeviceReport(sim)["commands"]["count"].u(); }

// The simulator's record of its `back`-th newest command (1: the newest).
JsonValue RecentCommand(const JsonValue& device, std::size_t back) {
  const JsonValue& recent = device["commands"]["recent"];
  return back <= recent.size() ? recent[recent.size() - back] : JsonValue{};
}

// Waits (bounded) until the simulator has received `count` commands in all.
JsonValue AwaitCommands(const DevsimProcess& sim, std::uint64_t count) {
  JsonValue device;
  for (int waited = 0; waited < kReportPatienceMs; waited += 10) {
    device = DeviceReport(sim);
    if (device["commands"]["count"].u() >= count) return device;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return device;
}

::testing::AssertionResult SimulatorSaw(const JsonValue& command, const char* kind, const Block& block, bool acked) {
  if (command.isNull()) return ::testing::AssertionFailure() << "no such command";
  if (command["kind"].s() != kind) return ::testing::AssertionFailure() << "kind " << command["kind"].s();
  if (command["words"].numbers() != FirstWords(block)) return ::testing::AssertionFailure() << "other words";
  if (command["acked"].b() != acked) return ::testing::AssertionFailure() << "acked " << command["acked"].b();
  return ::testing::AssertionSuccess();
}

// ---- fixture -------------------------------------------------------------------

class CommandsDevsim : public ::testing::TestWithParam<const FamilyExports*> {
 protected:
  void SetUp() override { testing::SeamReset(f().id); }
  void TearDown() override { f().Close(0, kTimeout); }
  const FamilyExports& f() const { return *GetParam(); }

  std::string Device(const std::string& keys = "") const {
    return std::string("family=") + f().devsimFamily + ",address=000000000001" + (keys.empty() ? "" : "," + keys);
  }

  // A transfer through the data-address twins (the plain exports when
  // `plain`: their data block is the record's commandData).
  std::uint32_t Send(DeviceData& record, void* data, std::int32_t timeout = kTimeout, bool plain = false) {
    return plain ? f().SendCommand(0, timeout, &record) : f().SendCommandEx(0, timeout, &record, data);
  }
  std::uint32_t Receive(DeviceData& record, void* data, std::int32_t timeout = kTimeout, bool plain = false) {
    return plain ? f().ReceiveCommand(0, timeout, &record) : f().ReceiveCommandEx(0, timeout, &record, data);
  }

  DeviceData Caller(std::uint32_t bytes) {
    DeviceData record = Record(f());
    record.commandData = 0;
    record.commandBytes = bytes;
    record.callStatus = 0xC0FFEE;
    return record;
  }
};

// ---- SendCommand and ReceiveCommand --------------------------------------------

TEST_P(CommandsDevsim, TransfersMoveWholeBlocksAndRefuseShortCountsAndMissingData) {
  DevsimProcess sim({Device()});
  ASSERT_TRUE(sim.running());
  ASSERT_TRUE(testing::SwitchOnAndOpen(f(), 0, kLinkTimeout, kTimeout));

  struct Case {
    const char* name;
    bool sending;
    std::uint32_t bytes;
    bool withData;
    bool plain;  // the plain export, commandData 0
    std::uint32_t result;
    std::uint32_t bytesAfter;
    std::uint64_t commandsSent;
  };
  const Case cases[] = {
      {"send 511 bytes", true, 511, true, false, 5, 511, 0},
      {"receive 511 bytes", false, 511, true, false, 5, 511, 0},
      {"send 1023 bytes: one block", true, 1023, true, false, ResultOk, 512, 1},
      // Counts with the top bit set are negative as the count's 32-bit
      // signed value: too small, and the data is never touched.
      {"send 0x80000000 bytes", true, 0x80000000u, true, false, 5, 0x80000000u, 0},
      {"receive 0xFFFFFFFF bytes", false, 0xFFFFFFFFu, true, false, 5, 0xFFFFFFFFu, 0},
      {"send 0xFFFFFE00 bytes without data", true, 0xFFFFFE00u, false, false, 5, 0xFFFFFE00u, 0},
      {"send 512 bytes without data", true, 512, false, false, ResultBadRecord, 512, 0},
      {"send 1024 bytes without data", true, 1024, false, false, ResultBadRecord, 1024, 0},
      {"receive 512 bytes without data", false, 512, false, false, ResultBadRecord, 512, 0},
      {"plain send, commandData 0", true, 512, false, true, ResultBadRecord, 512, 0},
      {"plain receive, commandData 0", false, 512, false, true, ResultBadRecord, 512, 0},
  };
  const std::vector<Block> blocks = {CommandBlock(0), CommandBlock(1)};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::uint64_t before = CommandCount(sim);
    std::vector<std::uint8_t> data = Concatenated(blocks);
    const std::vector<std::uint8_t> original = data;
    DeviceData record = Caller(c.bytes);
    void* address = c.withData ? data.data() : nullptr;
    const std::uint32_t result =
        c.sending ? Send(record, address, kTimeout, c.plain) : Receive(record, address, kTimeout, c.plain);
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(record.commandBytes, c.bytesAfter);
    EXPECT_EQ(record.callStatus, c.result == ResultOk ? 0u : 0xC0FFEEu);
    EXPECT_EQ(data, original) << "the caller's data is only read by a send";
    // A send has been acknowledged when it answers, so what the simulator
    // received is complete.
    const JsonValue device = DeviceReport(sim);
    EXPECT_EQ(device["commands"]["count"].u(), before + c.commandsSent);
    if (c.commandsSent == 1) {
      EXPECT_TRUE(SimulatorSaw(RecentCommand(device, 1), "command", blocks[0], true));
    }
  }
}

TEST_P(CommandsDevsim, ASecondBlockNeverAcknowledgedEndsTheSendWithTheFirstBlockCounted) {
  DevsimProcess sim({Device()});
  ASSERT_TRUE(sim.running());
  ASSERT_TRUE(testing::SwitchOnAndOpen(f(), 0, kLinkTimeout, kTimeout));
  const std::vector<Block> blocks = {CommandBlock(0), CommandBlock(1)};
  std::vector<std::uint8_t> data = Concatenated(blocks);
  const std::uint64_t before = CommandCount(sim);
  // The second acknowledged packet from now on: the second block.
  ASSERT_EQ(sim.Control("fault skip-ack=2"), "ok");
  DeviceData record = Caller(1024);
  // The 4848 names no reason. The Osc's control thread has sent the block and
  // is reading for its acknowledgement when the time runs out: serving.
  const std::uint32_t expected = f().id == FamilyId::Osc ? ResultReplyTimeoutServing : ResultReplyTimeout;
  EXPECT_EQ(Send(record, data.data(), kTimeout), expected);
  EXPECT_EQ(record.commandBytes, 512u);
  EXPECT_EQ(record.callStatus, expected);
  const JsonValue device = AwaitCommands(sim, before + 2);
  EXPECT_EQ(device["commands"]["count"].u(), before + 2);
  EXPECT_TRUE(SimulatorSaw(RecentCommand(device, 2), "command", blocks[0], true));
  EXPECT_TRUE(SimulatorSaw(RecentCommand(device, 1), "command", blocks[1], false));
}

// While an earlier block's answer is still on its way, a later request is
// held back: one that runs out of time meanwhile answers that it got no turn
// (524802, nothing completed) and never reaches the device, also once the
// answer has come.
TEST_P(CommandsDevsim, ARequestHeldBehindAnOutstandingAnswerAnswers524802AndIsNeverSent) {
  DevsimProcess sim({Device()});
  ASSERT_TRUE(sim.running());
  ASSERT_TRUE(testing::SwitchOnAndOpen(f(), 0, kLinkTimeout, kTimeout));
  const std::uint64_t before = CommandCount(sim);
  const std::uint64_t acksBefore = DeviceReport(sim)["sent"]["acks"].u();
  ASSERT_EQ(sim.Control("fault slow-ack=1500"), "ok");
  const std::vector<Block> blocks = {CommandBlock(0), CommandBlock(1), CommandBlock(2)};
  std::vector<std::uint8_t> data = Concatenated(blocks);

  // Sent, its answer late: the Osc's control thread is reading for it.
  DeviceData record = Caller(512);
  const std::uint32_t late = f().id == FamilyId::Osc ? ResultReplyTimeoutServing : ResultReplyTimeout;
  EXPECT_EQ(Send(record, data.data(), kShortTimeout), late);
  EXPECT_EQ(record.commandBytes, 0u);
  EXPECT_EQ(record.callStatus, late);

  record = Caller(512);
  EXPECT_EQ(Send(record, data.data() + kBlock, kShortTimeout), ResultThreadTimeout);
  EXPECT_EQ(record.commandBytes, 0u);
  EXPECT_EQ(record.callStatus, ResultThreadTimeout);
  record = Record(f());
  record.digitalOutputs = 1;
  EXPECT_EQ(f().SetDigOutput(0, kShortTimeout, &record), ResultThreadTimeout);

  // The late answer comes; what was given up stays unsent.
  ASSERT_EQ(sim.Control("clear slow-ack"), "ok");
  for (int waited = 0; waited < kReportPatienceMs && DeviceReport(sim)["sent"]["acks"].u() == acksBefore;
       waited += 10) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(CommandCount(sim), before + 1) << "a request given up on went out";
  record = Caller(512);
  EXPECT_EQ(Send(record, data.data() + 2 * kBlock), ResultOk);
  const JsonValue device = AwaitCommands(sim, before + 2);
  EXPECT_EQ(device["commands"]["count"].u(), before + 2);
  EXPECT_TRUE(SimulatorSaw(RecentCommand(device, 2), "command", blocks[0], true));
  EXPECT_TRUE(SimulatorSaw(RecentCommand(device, 1), "command", blocks[2], true));
}

TEST_P(CommandsDevsim, AReceiveWithNothingOutstandingHandsTheLastAcknowledgementToEveryBlock) {
  DevsimProcess sim({Device()});
  ASSERT_TRUE(sim.running());
  ASSERT_TRUE(testing::SwitchOnAndOpen(f(), 0, kLinkTimeout, kTimeout));
  Block command = CommandBlock(3);
  DeviceData record = Caller(512);
  ASSERT_EQ(Send(record, command.data()), ResultOk);
  const std::uint64_t sent = CommandCount(sim);

  std::vector<std::uint8_t> data(2 * kBlock, 0xEE);
  record = Caller(1024);
  EXPECT_EQ(Receive(record, data.data()), ResultOk);
  EXPECT_EQ(record.commandBytes, 1024u);
  EXPECT_EQ(record.callStatus, 0u);
  EXPECT_TRUE(SameBlock(data, 0, AckOf(command)));
  EXPECT_TRUE(SameBlock(data, 1, AckOf(command)));
  EXPECT_EQ(CommandCount(sim), sent) << "a receive sends nothing";
}

TEST_P(CommandsDevsim, ABlockThatExpectsNoAnswerCompletesOnceSentAndIsWhatAReceiveReturns) {
  DevsimProcess sim({Device()});
  ASSERT_TRUE(sim.running());
  ASSERT_TRUE(testing::SwitchOnAndOpen(f(), 0, kLinkTimeout, kTimeout));
  const std::uint64_t before = CommandCount(sim);
  // Nothing is acknowledged now: a block that waited for an answer would
  // run out of time.
  ASSERT_EQ(sim.Control("fault no-ack"), "ok");
  // Word 1 not 0: the device takes it for a command, not for output samples.
  Block command = CommandBlock(5, 0xFFFE);
  DeviceData record = Caller(512);
  EXPECT_EQ(Send(record, command.data()), ResultOk);
  EXPECT_EQ(record.commandBytes, 512u);

  std::vector<std::uint8_t> data(kBlock, 0xEE);
  record = Caller(512);
  EXPECT_EQ(Receive(record, data.data()), ResultOk);
  EXPECT_EQ(record.commandBytes, 512u);
  EXPECT_TRUE(SameBlock(data, 0, command));
  const JsonValue device = AwaitCommands(sim, before + 1);
  EXPECT_EQ(device["commands"]["count"].u(), before + 1);
  EXPECT_TRUE(SimulatorSaw(RecentCommand(device, 1), "command_no_ack", command, false));
}

INSTANTIATE_TEST_SUITE_P(Families, CommandsDevsim, testing::BothFamilies(), testing::FamilyParamName);

class CommandsOscDevsim : public CommandsDevsim {};

// While the first exclusive flag is set, the Osc's control thread sends a
// block and completes at once, and reads an answer only for a receive.
TEST_P(CommandsOscDevsim, RawModeSendsWithoutWaitingAndReceivesOneUnitOfTheLinkPerBlock) {
  DevsimProcess sim({Device()});
  ASSERT_TRUE(sim.running());
  ASSERT_TRUE(testing::SwitchOnAndOpen(f(), 0, kLinkTimeout, kTimeout));
  ASSERT_EQ(f().Exclusive1Open(0, kTimeout), ResultOk);
  const std::uint64_t before = CommandCount(sim);

  ASSERT_EQ(sim.Control("fault no-ack"), "ok");
  Block unanswered = CommandBlock(0);
  DeviceData record = Caller(512);
  EXPECT_EQ(Send(record, unanswered.data()), ResultOk) << "no acknowledgement awaited";
  EXPECT_EQ(record.commandBytes, 512u);
  std::vector<std::uint8_t> data(2 * kBlock, 0xEE);
  record = Caller(512);
  EXPECT_EQ(Receive(record, data.data(), kShortTimeout), ResultReplyTimeout) << "no answer came";
  EXPECT_EQ(record.commandBytes, 0u);
  EXPECT_EQ(record.callStatus, ResultReplyTimeout);
  EXPECT_TRUE(SimulatorSaw(RecentCommand(AwaitCommands(sim, before + 1), 1), "command", unanswered, false));

  ASSERT_EQ(sim.Control("clear no-ack"), "ok");
  const std::vector<Block> commands = {CommandBlock(1), CommandBlock(2)};
  for (const Block& command : commands) {
    Block copy = command;
    record = Caller(512);
    EXPECT_EQ(Send(record, copy.data()), ResultOk);
  }
  record = Caller(1024);
  EXPECT_EQ(Receive(record, data.data()), ResultOk);
  EXPECT_EQ(record.commandBytes, 1024u);
  EXPECT_TRUE(SameBlock(data, 0, AckOf(commands[0]))) << "the answer to the first block";
  EXPECT_TRUE(SameBlock(data, 1, AckOf(commands[1]))) << "the answer to the second";
  EXPECT_EQ(CommandCount(sim), before + 3);
}

INSTANTIATE_TEST_SUITE_P(Families, CommandsOscDevsim, ::testing::Values(&testing::ExportsOsc()),
                         testing::FamilyParamName);

// ---- LockCommands --------------------------------------------------------------

constexpr const wchar_t* kAttached = L"CommandsLockAttached";
constexpr const wchar_t* kReleaseNow = L"CommandsLockRelease";

// Attaches to the device (args[0] names the family), says so, and releases
// the command lock when told to.
VORN_CHILD_ROUTINE(attach_and_unlock_commands) {
  if (args.size() != 1) return 30;
  const FamilyExports& f = testing::ExportsNamed(args[0]);
  platform::Event* attached = platform::OpenNamedEvent(kAttached);
  platform::Event* releaseNow = platform::OpenNamedEvent(kReleaseNow);
  if (attached == nullptr || releaseNow == nullptr) return 31;
  int result = f.Open(0, kLinkTimeout, kTimeout, 0) == ResultOk ? 0 : 32;
  platform::SignalEvent(attached);
  if (result == 0 && platform::WaitEvent(releaseNow, 30000) != platform::WaitResult::Obtained) result = 33;
  if (result == 0 && f.UnLockCommands(0) != ResultOk) result = 34;
  if (f.Close(0, kTimeout) != ResultOk && result == 0) result = 35;
  platform::CloseEvent(attached);
  platform::CloseEvent(releaseNow);
  return result;
}

TEST_P(CommandsDevsim, ASecondLockCommandsWaitsUntilAnotherProcessUnlocks) {
  DevsimProcess sim({Device()});
  ASSERT_TRUE(sim.running());
  platform::Event* attached = platform::CreateNamedEvent(kAttached, false);
  platform::Event* releaseNow = platform::CreateNamedEvent(kReleaseNow, false);
  ASSERT_NE(attached, nullptr);
  ASSERT_NE(releaseNow, nullptr);
  ASSERT_TRUE(testing::SwitchOnAndOpen(f(), 0, kLinkTimeout, kTimeout));
  ASSERT_EQ(f().LockCommands(0), ResultOk);

  // Steps in the order they happen.
  std::atomic<int> step{0};
  std::atomic<int> secondLockReturned{0};
  std::atomic<std::uint32_t> secondResult{0xFFFFFFFF};
  std::thread second([&] {
    secondResult = f().LockCommands(0);
    secondLockReturned = ++step;
  });
  const int child = testing::SpawnChild("attach_and_unlock_commands", {f().name});
  ASSERT_GT(child, 0);
  const bool childAttached = platform::WaitEvent(attached, 30000) == platform::WaitResult::Obtained;
  const int childAttachedAt = ++step;
  EXPECT_TRUE(childAttached);
  EXPECT_EQ(secondLockReturned.load(), 0) << "the second LockCommands went through while the lock was held";
  const int releaseAt = ++step;
  platform::SignalEvent(releaseNow);
  EXPECT_EQ(testing::WaitChild(child), 0);
  auto awaitSecondLock = [&] {
    for (int waited = 0; waited < 30000 && secondLockReturned.load() == 0; waited += 10) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return secondLockReturned.load() != 0;
  };
  EXPECT_TRUE(awaitSecondLock()) << "the other process's UnLockCommands did not release it";
  // Never leave the thread blocked: the lock itself is signalled, past the
  // exports, and a thread that still does not return is left behind.
  if (secondLockReturned.load() == 0) platform::SignalEvent(testing::LocalOf(f().id, 0).CommandLock);
  if (awaitSecondLock()) {
    second.join();
  } else {
    second.detach();
  }
  EXPECT_GT(secondLockReturned.load(), releaseAt);
  EXPECT_GT(releaseAt, childAttachedAt);
  EXPECT_EQ(secondResult.load(), ResultOk);
  f().UnLockCommands(0);
  platform::CloseEvent(attached);
  platform::CloseEvent(releaseNow);
}

// ---- exclusive access ----------------------------------------------------------

struct ExclusiveFlag {
  const char* name;
  std::uint16_t bit;
  decltype(&VornExclusive1Open_4848) FamilyExports::*open;
  decltype(&VornExclusive1Close_4848) FamilyExports::*close;
};

const ExclusiveFlag kFlag1{"Exclusive1", VornAccessExclusive1, &FamilyExports::Exclusive1Open,
                           &FamilyExports::Exclusive1Close};
const ExclusiveFlag kFlag2{"Exclusive2", VornAccessExclusive2, &FamilyExports::Exclusive2Open,
                           &FamilyExports::Exclusive2Close};

std::vector<ExclusiveFlag> FlagsOf(const FamilyExports& f) {
  if (f.id == FamilyId::Osc) return {kFlag1, kFlag2};
  return {kFlag1};
}

TEST_P(CommandsDevsim, ExclusiveOpenIsRefusedWhileHeldAndCloseCountsAnUpdate) {
  DevsimProcess sim({Device()});
  ASSERT_TRUE(sim.running());
  ASSERT_TRUE(testing::SwitchOnAndOpen(f(), 0, kLinkTimeout, kTimeout));
  testing::SettledRecord([&] { return Record(f()); });
  for (const ExclusiveFlag& flag : FlagsOf(f())) {
    SCOPED_TRACE(flag.name);
    auto open = f().*flag.open;
    auto close = f().*flag.close;
    const DeviceData start = Record(f());
    ASSERT_EQ(start.accessWord & 0xFF00, 0);
    EXPECT_EQ(open(0, kTimeout), ResultOk);
    DeviceData now = Record(f());
    EXPECT_EQ(now.accessWord, start.accessWord | flag.bit);
    EXPECT_EQ(now.updateCount, start.updateCount) << "an open counts no update";
    EXPECT_EQ(open(0, kTimeout), ResultExclusiveHeld);
    EXPECT_EQ(Record(f()).accessWord, start.accessWord | flag.bit);
    EXPECT_EQ(close(0, kTimeout), ResultOk);
    now = Record(f());
    EXPECT_EQ(now.accessWord, start.accessWord);
    EXPECT_EQ(now.updateCount, static_cast<std::uint16_t>(start.updateCount + 1)) << "a close counts one";
    EXPECT_EQ(open(0, kTimeout), ResultOk) << "free again";
    EXPECT_EQ(close(0, kTimeout), ResultOk);
    EXPECT_EQ(Record(f()).updateCount, static_cast<std::uint16_t>(start.updateCount + 2));
  }
}

// The operations a set flag refuses, in an order that leaves the device idle
// until the end (Start last but one, Stop last).
struct GuardedOperation {
  const char* name;
  std::function<std::uint32_t(const FamilyExports&, DeviceData&)> call;
  bool refusedEvenForTheHolder;  // in the Osc family; the 4848 refuses the holder too
};

const std::vector<GuardedOperation>& GuardedOperations() {
  static const std::vector<GuardedOperation> operations = {
      {"BufferSize", [](const FamilyExports& f, DeviceData& r) { return f.BufferSize(0, kTimeout, &r); }, false},
      {"Buffer", [](const FamilyExports& f, DeviceData& r) { return f.Buffer(0, kTimeout, &r); }, false},
      {"PutInfo", [](const FamilyExports& f, DeviceData& r) { return f.PutInfo(0, kTimeout, &r); }, false},
      {"SetDigOutEnable", [](const FamilyExports& f, DeviceData& r) { return f.SetDigOutEnable(0, kTimeout, &r); },
       false},
      {"SetDigOutput", [](const FamilyExports& f, DeviceData& r) { return f.SetDigOutput(0, kTimeout, &r); }, false},
      {"GetDigInput", [](const FamilyExports& f, DeviceData& r) { return f.GetDigInput(0, kTimeout, &r); }, true},
      {"Start", [](const FamilyExports& f, DeviceData& r) { return f.Start(0, kTimeout, &r); }, false},
      {"Stop", [](const FamilyExports& f, DeviceData& r) { return f.Stop(0, kTimeout, &r); }, false},
  };
  return operations;
}

TEST_P(CommandsDevsim, ASetFlagRefusesTheDeviceOperationsAndTheOscLetsItsHolderThrough) {
  DevsimProcess sim({Device()});
  ASSERT_TRUE(sim.running());
  ASSERT_TRUE(testing::SwitchOnAndOpen(f(), 0, kLinkTimeout, kTimeout));
  const bool osc = f().id == FamilyId::Osc;
  // The Osc's first flag also switches the command channel to raw mode; the
  // second leaves the channel as it is, so the holder's operations run as
  // they would without a flag.
  const ExclusiveFlag& flag = osc ? kFlag2 : kFlag1;
  DeviceData without = Record(f());
  without.ioSelect = 0;
  ASSERT_EQ((f().*flag.open)(0, kTimeout), ResultOk);
  DeviceData holder = Record(f());
  holder.ioSelect = 0;
  ASSERT_EQ(holder.accessWord & 0xFF00, flag.bit);
  DeviceData otherFlag = holder;
  const std::uint16_t theOtherFlag = (kFlag1.bit | kFlag2.bit) ^ flag.bit;
  otherFlag.accessWord = static_cast<std::uint16_t>((holder.accessWord & 0x00FF) | theOtherFlag);

  struct Calling {
    const char* name;
    DeviceData record;
    bool holds;
  };
  const Calling callers[] = {{"a caller without the flag", without, false},
                             {"a caller with another flag", otherFlag, false},
                             {"the holder", holder, true}};
  for (const Calling& caller : callers) {
    const std::uint64_t received = DeviceReport(sim)["received"]["total"].u();
    for (const GuardedOperation& operation : GuardedOperations()) {
      SCOPED_TRACE(std::string(caller.name) + ", " + operation.name);
      const bool passes = osc && caller.holds && !operation.refusedEvenForTheHolder;
      DeviceData record = caller.record;
      EXPECT_EQ(operation.call(f(), record), passes ? ResultOk : ResultNotOpen);
    }
    if (!(osc && caller.holds)) {
      EXPECT_EQ(DeviceReport(sim)["received"]["total"].u(), received) << caller.name << ": nothing reached the device";
    }
  }
  EXPECT_EQ((f().*flag.close)(0, kTimeout), ResultOk);
}

// ---- digital I/O ---------------------------------------------------------------

// The last packet this process's link socket sent.
LinkPacket LastSent(const FamilyExports& f) {
  const CBthSocket& link = LinkSocket(DriverFor(f.id), 0);
  return LinkPacket::FromBytes(link.SentHistory()[link.CountsNow().txSlot]);
}

using CommandsDigitalDevsim = CommandsDevsim;

TEST_P(CommandsDigitalDevsim, EachExchangeSendsItsFieldAndStoresTheDevicesAnswer) {
  // The device has three output lines and shows 0x5A on its inputs.
  DevsimProcess sim({Device("inputs=0x5A,dout-mask=7")});
  ASSERT_TRUE(sim.running());
  ASSERT_TRUE(testing::SwitchOnAndOpen(f(), 0, kLinkTimeout, kTimeout));

  struct Case {
    const char* name;
    decltype(&VornGetDigInput_4848) FamilyExports::*operation;
    std::uint32_t DeviceData::*field;
    std::uint32_t callersValue;
    std::uint16_t kind;     // word 0 of the packet
    std::size_t fieldByte;  // where the field sits in the packet
    std::uint32_t sent;     // the field as sent
    std::uint32_t stored;   // the device's answer, in the shared record
    const char* reported;   // the simulator's "digital" entry
    const char* simKind;
  };
  const Case cases[] = {
      {"SetDigOutput", &FamilyExports::SetDigOutput, &DeviceData::digitalOutputs, 15, 2, 220, 15, 7, "outputs",
       "dig_output"},
      {"SetDigOutEnable", &FamilyExports::SetDigOutEnable, &DeviceData::digitalOutputEnable, 0xF5, 3, 316, 0xF5, 5,
       "output_enable", "dig_out_enable"},
      {"GetDigInput", &FamilyExports::GetDigInput, &DeviceData::digitalInputs, 0x77, 1, 216, 0, 0x5A, "inputs",
       "dig_input"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::uint64_t before = CommandCount(sim);
    DeviceData record = Record(f());
    record.*c.field = c.callersValue;
    record.callStatus = 0xC0FFEE;
    ASSERT_EQ((f().*c.operation)(0, kTimeout, &record), ResultOk);
    EXPECT_EQ(record.callStatus, 0u);
    const LinkPacket sent = LastSent(f());
    EXPECT_EQ(sent.w(0), c.kind);
    const std::uint8_t* field = sent.bytes + c.fieldByte;
    EXPECT_EQ(field[0] | (field[1] << 8) | (field[2] << 16) | (std::uint32_t{field[3]} << 24), c.sent);
    EXPECT_EQ(Record(f()).*c.field, c.stored);
    // GetDigInput hands the answer to the caller; the others leave its copy.
    EXPECT_EQ(record.*c.field, c.field == &DeviceData::digitalInputs ? c.stored : c.callersValue);

    const JsonValue device = DeviceReport(sim);
    EXPECT_EQ(device["commands"]["count"].u(), before + 1);
    EXPECT_EQ(RecentCommand(device, 1)["kind"].s(), c.simKind);
    EXPECT_EQ(RecentCommand(device, 1)["words"][0].u(), c.kind);
    EXPECT_EQ(device["digital"][c.reported].u(), c.stored);
  }
}

TEST_P(CommandsDigitalDevsim, AGetDigInputNeverAnsweredClearsTheSharedInputsAndLeavesTheCallersCopy) {
  DevsimProcess sim({Device("inputs=0x5A")});
  ASSERT_TRUE(sim.running());
  ASSERT_TRUE(testing::SwitchOnAndOpen(f(), 0, kLinkTimeout, kTimeout));
  DeviceData record = Record(f());
  ASSERT_EQ(f().GetDigInput(0, kTimeout, &record), ResultOk);
  ASSERT_EQ(Record(f()).digitalInputs, 0x5Au) << "the inputs were read once";

  ASSERT_EQ(sim.Control("fault no-ack"), "ok");
  record = Record(f());
  record.digitalInputs = 0x1234;
  record.callStatus = 0xC0FFEE;
  EXPECT_EQ(f().GetDigInput(0, kShortTimeout, &record), ResultReplyTimeout);
  EXPECT_EQ(record.digitalInputs, 0x1234u);
  EXPECT_EQ(record.callStatus, 0xC0FFEEu);
  EXPECT_EQ(Record(f()).digitalInputs, 0u);
}

INSTANTIATE_TEST_SUITE_P(Families, CommandsDigitalDevsim, testing::BothFamilies(), testing::FamilyParamName);

using CommandsDigitalOscDevsim = CommandsDevsim;

// Whether at least one whole packet waits unread on this process's link.
bool AnswerWaiting(const FamilyExports& f) {
  std::uint32_t waiting = 0;
  return platform::BytesWaiting(LinkSocket(DriverFor(f.id), 0).socket(), waiting) == 0 && waiting >= kBlock;
}

// Raw mode reads no answer while no receive runs: what the command buffer
// holds afterwards, and so what is stored, is the packet just sent, also when
// an earlier answer waits unread on the link.
TEST_P(CommandsDigitalOscDevsim, TheHolderOfTheFirstFlagSetsOutputsToTheValueSentAndCannotReadInputs) {
  DevsimProcess sim({Device("inputs=0x5A,dout-mask=7")});
  ASSERT_TRUE(sim.running());
  ASSERT_TRUE(testing::SwitchOnAndOpen(f(), 0, kLinkTimeout, kTimeout));
  ASSERT_EQ(f().Exclusive1Open(0, kTimeout), ResultOk);
  DeviceData holder = Record(f());
  ASSERT_EQ(holder.accessWord & 0xFF00, VornAccessExclusive1);

  struct Case {
    const char* name;
    std::uint32_t sent;
    std::uint32_t deviceTakes;  // the value masked by the device's three lines
  };
  const Case cases[] = {
      {"nothing waiting on the link", 15, 7},
      // The first case's answer (outputs 7) is left unread on the link.
      {"an earlier answer waiting unread", 13, 5},
  };
  std::uint64_t commands = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    holder.digitalOutputs = c.sent;
    EXPECT_EQ(f().SetDigOutput(0, kTimeout, &holder), ResultOk);
    EXPECT_EQ(Record(f()).digitalOutputs, c.sent) << "not an answer of the device";
    EXPECT_EQ(AwaitCommands(sim, ++commands)["digital"]["outputs"].u(), c.deviceTakes) << "the device took it";
    // Bounded: the answer the device sent reaches this end of the link.
    for (int waited = 0; waited < kReportPatienceMs && !AnswerWaiting(f()); waited += 10) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(AnswerWaiting(f()));
  }
  holder.digitalInputs = 0x1234;
  EXPECT_EQ(f().GetDigInput(0, kTimeout, &holder), ResultNotOpen);
  EXPECT_EQ(holder.digitalInputs, 0x1234u);
}

INSTANTIATE_TEST_SUITE_P(Families, CommandsDigitalOscDevsim, ::testing::Values(&testing::ExportsOsc()),
                         testing::FamilyParamName);

}  // namespace
}  // namespace vorn
