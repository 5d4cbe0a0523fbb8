// SetDigOutEnable, GetDigInput and SetDigOutput: one packet exchange each
// over the command channel. The packet is the slot's image with its first
// word replaced by the operation's kind and one 32-bit field set; the
// device's answer for that field is stored in the shared record.
#include <cstddef>
#include <cstring>

#include "control/command_channel.h"
#include "driver/call_frame.h"
#include "control/control_operations.h"
#include "protocol/parameter_exchange.h"
#include "record/device_data.h"

namespace vorn {

namespace {

struct DigitalOperation {
  std::uint16_t kind;         // word 0 of the packet
  std::size_t fieldDWord;     // the field's 32-bit word in the packet
  std::size_t recordOffset;   // the shared record's field
  bool sendsCallersValue;     // false: the field goes out as 0
  bool clearsFieldOnTimeout;  // the input request: a timed-out answer reads 0
};

constexpr DigitalOperation kOutputEnable{3, 79, offsetof(DeviceData, digitalOutputEnable), true, false};
constexpr DigitalOperation kInputRequest{1, 54, offsetof(DeviceData, digitalInputs), false, true};
constexpr DigitalOperation kOutputWrite{2, 55, offsetof(DeviceData, digitalOutputs), true, false};

std::uint32_t CallersValue(const DeviceData& caller, const DigitalOperation& operation) {
  std::uint32_t value;
  std::memcpy(&value, reinterpret_cast<const unsigned char*>(&caller) + operation.recordOffset, sizeof value);
  return value;
}

std::uint32_t Exchange(Frame& frame, const DigitalOperation& operation, const DeviceData& caller) {
  SharedRecord& shared = frame.state().Record;
  CommandChannel channel(frame);
  if (!channel.TakeToken()) return ResultThreadTimeout;
  LinkPacket packet = ReadCommandSlot(frame.table, frame.slot);
  packet.setW(0, operation.kind);
  packet.setD(operation.fieldDWord, operation.sendsCallersValue ? CallersValue(caller, operation) : 0);
  WriteCommandSlot(frame.table, frame.slot, packet);
  channel.Post(kRequestSendReceive, packet.bytes);
  const CommandChannel::Completion completion = channel.AwaitCompletion();
  if (completion != CommandChannel::Completion::Done) {
    if (operation.clearsFieldOnTimeout) SharedField<std::uint32_t>(shared, operation.recordOffset).store(0);
    return completion == CommandChannel::Completion::NotSent ? ResultThreadTimeout : ResultReplyTimeout;
  }
  LinkPacket answer;
  channel.ReadBuffer(answer.bytes);
  SharedField<std::uint32_t>(shared, operation.recordOffset).store(answer.d(operation.fieldDWord));
  channel.ReturnToken();
  return ResultOk;
}

std::uint32_t RunDigital(Driver& driver, std::int32_t number, std::int32_t timeout, DeviceData* record,
                         const DigitalOperation& operation, const OperationRule& rule) {
  if (record == nullptr) return ResultBadRecord;
  return RunFrame(driver, number, timeout, rule, record, [&](Frame& frame) -> std::uint32_t {
    const std::uint32_t result = Exchange(frame, operation, *record);
    if (result != ResultOk) return result;
    if (operation.clearsFieldOnTimeout) {
      record->digitalInputs = VORN_SHARED_FIELD(frame.state().Record, digitalInputs).load();
    }
    record->callStatus = 0;
    return ResultOk;
  });
}

}  // namespace

namespace ops {

std::uint32_t SetDigOutEnable(Driver& d, std::int32_t n, std::int32_t t, DeviceData* r) {
  return RunDigital(d, n, t, r, kOutputEnable, rules::kDeviceWrite);
}

std::uint32_t GetDigInput(Driver& d, std::int32_t n, std::int32_t t, DeviceData* r) {
  return RunDigital(d, n, t, r, kInputRequest, rules::kDigitalInput);
}

std::uint32_t SetDigOutput(Driver& d, std::int32_t n, std::int32_t t, DeviceData* r) {
  return RunDigital(d, n, t, r, kOutputWrite, rules::kDeviceWrite);
}

}  // namespace ops
}  // namespace vorn
