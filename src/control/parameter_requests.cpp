// GetInfo and PutInfo, and the ParamWrite they share with Start and Stop:
// requests through the command channel whose packets are the slot's
// parameter image.
#include "control/parameter_requests.h"

#include "control/command_channel.h"
#include "control/control_operations.h"
#include "platform/kernel.h"
#include "protocol/parameter_exchange.h"
#include "protocol/parameter_image.h"
#include "record/device_data.h"
#include "record/record_fields.h"

namespace vorn {

namespace {

constexpr SendFailureCodes kPutInfoFailures{ResultRecordLockTimeout + 1, ResultRecordLockTimeout + 2};

void StampTime(SharedRecord& shared) {
  SharedField<std::uint64_t>(shared, offsetof(DeviceData, timeStamp)).store(platform::SystemTimeAsFileTime());
  VORN_SHARED_FIELD(shared, timeStampRate).store(kTimeStampRate);
}

// The exchange of a parameter read, with the DataLock held: the token, the
// request, the answer into CommandSlot (parsed while the link is healthy).
std::uint32_t ReadParameters(Frame& frame) {
  CommandChannel channel(frame);
  if (!channel.TakeToken()) return ResultThreadTimeout;
  const LinkPacket request = ImageOfSharedRecord(frame.table, frame.family(), frame.slot, true);
  WriteCommandSlot(frame.table, frame.slot, request);
  channel.Post(kRequestSendReceive, request.bytes);
  // A parameter answer may take longer than one time-out: it gets a second.
  // A request cut off by its link's end answers as one that did not complete,
  // and its buffer (the request itself) is never parsed.
  const CommandChannel::Completion completion = channel.AwaitCompletion(2);
  if (completion == CommandChannel::Completion::NotSent) return ResultThreadTimeout;
  if (completion != CommandChannel::Completion::Done) return ResultReplyTimeout;
  LinkPacket answer;
  channel.ReadBuffer(answer.bytes);
  WriteCommandSlot(frame.table, frame.slot, answer);
  if (Load(frame.state().LinkStatus) == 0 && Load(frame.state().LinkUp) == 1) {
    ParseReplyIntoSlot(frame.table, frame.family(), frame.slot);
  }
  channel.ReturnToken();
  return ResultOk;
}

}  // namespace

SendResult SendParameters(Frame& frame, std::uint16_t inputRun, std::uint16_t outputRun, std::uint32_t* serial) {
  if (serial != nullptr) *serial = 0;
  CommandChannel channel(frame);
  if (!channel.TakeToken()) return SendResult::NoToken;
  const DeviceData record = CopyOfRecord(frame.state().Record);
  const LinkPacket image = BuildParameterImage(record, frame.family(), inputRun, outputRun);
  WriteCommandSlot(frame.table, frame.slot, image);
  channel.Post(kRequestSendReceive, image.bytes);
  if (serial != nullptr) *serial = channel.serial();
  const CommandChannel::Completion completion = channel.AwaitCompletion();
  // Held back unsent, the image had no turn: the code of a token not obtained.
  if (completion == CommandChannel::Completion::NotSent) return SendResult::NoToken;
  if (completion == CommandChannel::Completion::Unanswered) return SendResult::Unanswered;
  if (completion != CommandChannel::Completion::Done) return SendResult::NotCompleted;
  channel.ReturnToken();
  return SendResult::Done;
}

std::uint32_t FailureCode(SendResult sent, const SendFailureCodes& codes) {
  return sent == SendResult::NoToken ? codes.noToken : codes.notCompleted;
}

std::uint32_t GetInfoOnSlot(Driver& driver, DeviceTable& table, int slot, std::int32_t timeout, DeviceData* record) {
  return RunSlotFrame(driver, table, slot, timeout, rules::kDeviceRead, record, kNoPrecheck,
                      [&](Frame& frame) -> std::uint32_t {
                        StampTime(frame.state().Record);
                        if (const std::uint32_t failed = ReadParameters(frame); failed != ResultOk) return failed;
                        if (record != nullptr) CopyRecordOut(frame.state().Record, *record);
                        return static_cast<std::uint32_t>(Load(frame.state().LinkStatus));
                      });
}

std::uint32_t PutInfoOnSlot(Driver& driver, DeviceTable& table, int slot, std::int32_t timeout, DeviceData* record) {
  if (record == nullptr) return ResultBadRecord;
  return RunSlotFrame(driver, table, slot, timeout, rules::kDeviceWrite, record, kNoPrecheck,
                      [&](Frame& frame) -> std::uint32_t {
                        SharedRecord& shared = frame.state().Record;
                        DeviceData merged = CopyOfRecord(frame.state().Record);
                        const std::uint32_t refused = MergeConfiguration(merged, *record, frame.family());
                        if (refused != kMergeDone) return refused;
                        StoreFields(shared, merged, kMergedFields);
                        if (const SendResult sent = SendParameters(frame, 0, 0); sent != SendResult::Done) {
                          return FailureCode(sent, kPutInfoFailures);
                        }
                        VORN_SHARED_FIELD(shared, updateCount).fetch_add(1);
                        record->callStatus = 0;
                        return static_cast<std::uint32_t>(Load(frame.state().LinkStatus));
                      });
}

namespace ops {

std::uint32_t GetInfo(Driver& driver, std::int32_t number, std::int32_t timeout, DeviceData* record) {
  return OnNumberedSlot(driver, number, [&](DeviceTable& table, int slot) {
    return GetInfoOnSlot(driver, table, slot, timeout, record);
  });
}

std::uint32_t PutInfo(Driver& driver, std::int32_t number, std::int32_t timeout, DeviceData* record) {
  return OnNumberedSlot(driver, number, [&](DeviceTable& table, int slot) {
    return PutInfoOnSlot(driver, table, slot, timeout, record);
  });
}

}  // namespace ops
}  // namespace vorn
