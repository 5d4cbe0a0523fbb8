// Start, Stop, StopDSP and Flag: the input (acquisition) and output sides of
// a device switched on and off through the run values of a ParamWrite and the
// record's adcRunning and dacRunning, which the worker threads follow.
#include "control/parameter_requests.h"
#include "driver/call_frame.h"
#include "driver/exclusive_access.h"
#include "driver/named_mapping.h"
#include "acquisition/acquisition_operations.h"
#include "control/control_operations.h"
#include "driver/worker_wake.h"
#include "platform/kernel.h"
#include "protocol/parameter_exchange.h"
#include "record/device_data.h"
#include "acquisition/run_control.h"

namespace vorn {

namespace {

// Run values are sent in pairs, the input side first and the output side second, so every
// ParamWrite says something about both sides.
constexpr std::uint16_t kRun = 1;
constexpr std::uint16_t kIdle = 0;
constexpr std::uint16_t kHalt = 0xFFFF;  // the run value -1
// Ten pauses of 50 ms make StartOutput wait at least 500 ms before it checks the ring and sends
// anything.
constexpr std::uint32_t kOutputStartPauses = 10;
constexpr std::uint32_t kOutputStartPauseMs = 50;
constexpr std::uint32_t kOutputStartedPauseMs = 100;
constexpr std::uint32_t kStopAckPollMs = 20;
constexpr std::uint32_t kStopEndPauseMs = 200;
constexpr std::uint32_t kOutputStartStatus = 1;
// A byte offset: 16-bit word 100 starts at byte 200, and the four words form one 64-bit count.
constexpr std::size_t kDeviceCountOffset = 200;  // words 100..103 of the device's parameter answer

// Any other ioSelect value is treated as the output side; none is rejected here.
bool SelectsInput(const DeviceData& caller) { return caller.ioSelect == VornSelectInput; }

// The ring must hold at least two blocks and fit in kRingSamples: blocks of 512 need a ring of
// 1024 or more. The 2ull makes the product 64 bits wide, so a huge block size cannot wrap round to
// a small limit.
bool RingSuitsBlocks(std::uint32_t ringLength, std::uint32_t blockSize) {
  return ringLength >= 2ull * blockSize && ringLength <= kRingSamples;
}

// The codes of a ParamWrite that did not go through, per operation and side.
constexpr SendFailureCodes kStartInputFailures{ResultReplyTimeout + 1, ResultReplyTimeout + 2};
constexpr SendFailureCodes kStartOutputFailures{ResultReplyTimeout + 3, ResultReplyTimeout + 4};
constexpr SendFailureCodes kStopInputFailures{ResultLinkLockTimeout + 1, ResultLinkLockTimeout + 2};
// These are the same two codes as kStartInputFailures, so a code identifies the failure only
// together with the operation that was called.
constexpr SendFailureCodes kStopOutputFailures{ResultReplyTimeout + 1, ResultReplyTimeout + 2};

// The ring a start sets a worker thread going on is backed first, so that
// neither the thread nor a reader ever touches a page without storage; a
// ring that cannot be answers the code of a sample mapping not made.
bool BackRing(Frame& frame, ObjectKind kind) {
  platform::Mapping* held =
      kind == ObjectKind::AdcMapping ? frame.local.AdcMappingHandle : frame.local.DacMappingHandle;
  return BackSampleRing(frame.family(), frame.slot, kind, held);
}

std::uint32_t StartInput(Frame& frame) {
  SharedRecord& shared = frame.state().Record;
  if (VORN_SHARED_FIELD(shared, adcRunning).load() != 0 || VORN_SHARED_FIELD(shared, adcEnabledCount).load() == 0) {
    return ResultRefused;
  }
  VORN_SHARED_FIELD(shared, adcWritePos).store(0);
  VORN_SHARED_FIELD(shared, adcPacketCount).store(0);
  if (!RingSuitsBlocks(VORN_SHARED_FIELD(shared, adcBufferSize).load(),
                       VORN_SHARED_FIELD(shared, adcBlockSize).load())) {
    VORN_SHARED_FIELD(shared, adcRunning).store(0);
    return ResultBadBufferSize;
  }
  if (!BackRing(frame, ObjectKind::AdcMapping)) {
    VORN_SHARED_FIELD(shared, adcRunning).store(0);
    return ResultAttachCommandLock;
  }
  VORN_SHARED_FIELD(shared, adcRunning).store(1);
  WakeWorkers(frame.local, kWakeReceive | kWakeOutput);  // the output thread paces itself by the input
  const bool outputRuns = VORN_SHARED_FIELD(shared, dacRunning).load() != 0;
  if (outputRuns && Load(frame.state().SendFailed) == 1) VORN_SHARED_FIELD(shared, dacReadPos).store(0);
  if (const SendResult sent = SendParameters(frame, kRun, outputRuns ? kRun : kIdle); sent != SendResult::Done) {
    return FailureCode(sent, kStartInputFailures);
  }
  return ResultOk;
}

std::uint32_t StartOutput(Frame& frame) {
  SharedRecord& shared = frame.state().Record;
  if (VORN_SHARED_FIELD(shared, dacRunning).load() != 0) return ResultRefused;
  for (std::uint32_t pause = 0; pause < kOutputStartPauses; ++pause) platform::SleepMs(kOutputStartPauseMs);
  if (!RingSuitsBlocks(VORN_SHARED_FIELD(shared, dacBufferSize).load(),
                       VORN_SHARED_FIELD(shared, dacBlockSize).load())) {
    VORN_SHARED_FIELD(shared, dacRunning).store(0);
    return ResultBadBufferSize;
  }
  if (!BackRing(frame, ObjectKind::DacMapping)) return ResultAttachCommandLock;
  if (const SendResult sent = SendParameters(frame, kIdle, kRun); sent != SendResult::Done) {
    return FailureCode(sent, kStartOutputFailures);
  }
  VORN_SHARED_FIELD(shared, dacReadPos).store(0);
  VORN_SHARED_FIELD(shared, dacRunning).store(1);
  WakeWorkers(frame.local, kWakeOutput);
  platform::SleepMs(kOutputStartedPauseMs);
  return ResultOk;
}

// Waits up to `rounds` pauses for a worker thread's stop acknowledgement;
// gives up silently.
void AwaitStopAck(std::int32_t& ack, std::uint32_t rounds) {
  // The sleep comes before the test, so even an acknowledgement that is already set costs one 20
  // ms round.
  for (std::uint32_t round = 0; round < rounds; ++round) {
    platform::SleepMs(kStopAckPollMs);
    if (Load(ack) == 1) return;
  }
}

// A halt image sent while the device streamed whose answer did not come in
// time has still reached the device when the device's stream then ends: the
// answers it held for the end of its stream are counted without sequence
// numbers, so one of them lost during the stream (the link gives it up later,
// as any lost answer) leaves the halt's own answer unmatched. The stop has
// happened all the same.
bool StreamEndedAfterHalt(Frame& frame, bool wasStreaming, std::uint32_t rounds) {
  if (!wasStreaming || rounds == 0) return false;
  AwaitStopAck(frame.state().Receive.StopAck, rounds);
  return Load(frame.state().Receive.StopAck) == 1 && Load(frame.state().LinkUp) == 1;
}

bool Completed(SlotState& state, std::uint32_t serial) {
  return Load(state.CompletedSerial) == serial && Load(state.RequestOutcome) == 0;
}

// After the stream's end the device sends the answers it held at once; the
// halt's, late as it is, completes it. Waits up to `rounds` pauses for that
// and for the output thread's stop acknowledgement. True when the halt was
// answered.
bool AwaitLateAnswer(Frame& frame, std::uint32_t serial, std::uint32_t rounds) {
  SlotState& state = frame.state();
  for (std::uint32_t round = 0; round < rounds; ++round) {
    if (Completed(state, serial) && Load(state.Output.StopAck) == 1) return true;
    platform::SleepMs(kStopAckPollMs);
  }
  return Completed(state, serial);
}

std::uint32_t StopInput(Frame& frame, std::uint32_t rounds) {
  SharedRecord& shared = frame.state().Record;
  const bool wasStreaming = Load(frame.state().Receive.StopAck) == 0;
  VORN_SHARED_FIELD(shared, adcRunning).store(0);
  VORN_SHARED_FIELD(shared, dacRunning).store(0);
  WakeWorkers(frame.local, kWakeReceive | kWakeOutput);
  std::uint32_t halt = 0;
  if (const SendResult sent = SendParameters(frame, kHalt, kHalt, &halt); sent != SendResult::Done) {
    if (sent != SendResult::Unanswered || !StreamEndedAfterHalt(frame, wasStreaming, rounds)) {
      return FailureCode(sent, kStopInputFailures);
    }
    if (!AwaitLateAnswer(frame, halt, rounds)) {
      // An answer was lost in the stream: the idle image would wait behind
      // it and not go out, and so would every request after it until the
      // link gave the answer up. The link is rebuilt at once instead; its
      // handshake leaves the device idle.
      Store(frame.state().AnswerGivenUp, halt);
      WakeWorkers(frame.local, kWakeControl);
      return ResultOk;
    }
  }
  if (rounds > 0) {
    AwaitStopAck(frame.state().Receive.StopAck, rounds);
    AwaitStopAck(frame.state().Output.StopAck, rounds);
  }
  SendParameters(frame, kIdle, kIdle);
  return ResultOk;
}

// Leaves adcRunning alone and waits only for the output thread; unlike StopInput, it sends no
// closing kIdle pair.
std::uint32_t StopOutput(Frame& frame, std::uint32_t rounds) {
  VORN_SHARED_FIELD(frame.state().Record, dacRunning).store(0);
  WakeWorkers(frame.local, kWakeOutput);
  if (const SendResult sent = SendParameters(frame, kIdle, kHalt); sent != SendResult::Done) {
    return FailureCode(sent, kStopOutputFailures);
  }
  if (rounds > 0) AwaitStopAck(frame.state().Output.StopAck, rounds);
  return ResultOk;
}

std::uint32_t StartInFrame(Frame& frame, DeviceData* record) {
  VORN_SHARED_FIELD(frame.state().Record, updateCount).fetch_add(1);
  const bool input = SelectsInput(*record);
  if (!input) record->callStatus = kOutputStartStatus;
  const std::uint32_t result = input ? StartInput(frame) : StartOutput(frame);
  if (result == ResultOk) record->callStatus = 0;
  if (result == ResultAttachCommandLock) record->callStatus = result;
  return result;
}

// A Start or Stop of the application's: a run the link supervisor saved at
// a fall no longer stands for what the application wants.
void CountRunIntent(Frame& frame) { Shared(frame.state().RunIntent).fetch_add(1, std::memory_order_acq_rel); }

}  // namespace

std::uint32_t RestartOnSlot(Driver& driver, DeviceTable& table, int slot, std::int32_t timeout, DeviceData* record,
                            std::uint32_t intent, const std::function<void()>& restore, bool& superseded) {
  superseded = false;
  if (record == nullptr) return ResultBadRecord;
  return RunSlotFrame(driver, table, slot, timeout, rules::kDeviceWrite, record, kNoPrecheck,
                      [&](Frame& frame) -> std::uint32_t {
                        if (Load(frame.state().RunIntent) != intent) {
                          superseded = true;
                          return ResultOk;
                        }
                        restore();
                        return StartInFrame(frame, record);
                      });
}

}  // namespace vorn

namespace vorn::ops {

std::uint32_t Start(Driver& driver, std::int32_t number, std::int32_t timeout, DeviceData* record) {
  return OnNumberedSlot(driver, number, [&](DeviceTable& table, int slot) -> std::uint32_t {
    if (record == nullptr) return ResultBadRecord;
    return RunSlotFrame(driver, table, slot, timeout, rules::kDeviceWrite, record, kNoPrecheck,
                        [&](Frame& frame) -> std::uint32_t {
                          CountRunIntent(frame);
                          return StartInFrame(frame, record);
                        });
  });
}

std::uint32_t Stop(Driver& driver, std::int32_t number, std::int32_t timeout, DeviceData* record) {
  if (record == nullptr) return ResultBadRecord;
  return RunFrame(driver, number, timeout, rules::kDeviceWrite, record, [&](Frame& frame) -> std::uint32_t {
    SharedRecord& shared = frame.state().Record;
    CountRunIntent(frame);
    VORN_SHARED_FIELD(shared, updateCount).fetch_add(1);
    const std::uint32_t rounds = frame.timeoutMs / 10;
    const std::uint32_t result = SelectsInput(*record) ? StopInput(frame, rounds) : StopOutput(frame, rounds);
    if (result != ResultOk) return result;
    VORN_SHARED_FIELD(shared, dacReadPos).store(0);
    platform::SleepMs(kStopEndPauseMs);
    VORN_SHARED_FIELD(shared, callStatus).store(0);
    record->callStatus = 0;
    return ResultOk;
  });
}

std::uint32_t StopDSP(Driver& driver, std::int32_t number, std::int32_t timeout) {
  return RunFrame(driver, number, timeout, rules::kRecord, nullptr, [&](Frame& frame) -> std::uint32_t {
    SharedRecord& shared = frame.state().Record;
    CountRunIntent(frame);
    for (std::size_t i = 0; i < 4; ++i) {
      SharedField<char>(shared, offsetof(DeviceData, deviceText) + i).store(0);
    }
    VORN_SHARED_FIELD(shared, adcRunning).store(0);
    VORN_SHARED_FIELD(shared, dacRunning).store(0);
    WakeWorkers(frame.local, kWakeReceive | kWakeOutput);
    VORN_SHARED_FIELD(shared, accessWord).fetch_and(kWithoutExclusiveFlags);
    return ResultOk;
  });
}

// Looks the slot up itself because it needs the index again after GetInfo, to read the packet the
// slot holds.
std::uint32_t Flag(Driver& driver, std::int32_t number, std::int32_t timeout, DeviceData* record) {
  if (record == nullptr) return ResultBadRecord;
  DeviceTable* table = driver.table();
  if (table == nullptr) return ResultNotOpen;
  const int slot = SlotOf(*table, number);
  if (slot < 0) {
    record->callStatus = ResultBadNumber;
    return ResultBadNumber;
  }
  // GetInfo fills this copy, so the caller's record changes only in adcPacketCount and callStatus.
  DeviceData scratch;
  const std::uint32_t result = GetInfo(driver, number, timeout, &scratch);
  // Whatever GetInfo answered: the count of the image the slot holds now.
  const LinkPacket image = ReadCommandSlot(*table, slot);
  // Byte 200 is 32-bit word 50, the low half, and word 51 is the high half: low 5 and high 1 give
  // 4294967301. Widening before the shift keeps the high half from being lost.
  record->adcPacketCount =
      std::uint64_t{image.d(kDeviceCountOffset / 4)} | (std::uint64_t{image.d(kDeviceCountOffset / 4 + 1)} << 32);
  record->callStatus = result;
  return result;
}

}  // namespace vorn::ops
