// GetData and PutData: the whole record between the caller's copy and the
// shared one. Neither talks to the device.
#include "driver/call_frame.h"
#include "record/record_operations.h"
#include "platform/kernel.h"
#include "record/device_data.h"

namespace vorn::ops {

namespace {

// Changes the caller's copy only; `now` is the value GetData has just stored in the shared record,
// so both show the same time.
void FillOrdinaryFields(DeviceData& out, std::uint64_t now) {
  out.diagValueB = 0;
  out.commandBytes = 0;
  out.diagValueA = 0;
  out.timeStamp = FileTimeOf(now);
}

// Takes the values from the slot's diagnostic words, not from the record. ParseReplyIntoSlot
// stores A, B and the time from a parameter answer, so timeStamp here is the device's clock, not
// the host's.
void FillDiagnosticFields(DeviceData& out, DeviceTable& table, int slot) {
  out.diagValueB = Load(table.slots[slot].DiagReportB);
  out.commandBytes = Load(table.slots[slot].DiagReportC);
  out.diagValueA = Load(table.slots[slot].DiagReportA);
  out.timeStamp = FileTimeOf(Load(table.slots[slot].DiagReportTime));
}

}  // namespace

std::uint32_t GetData(Driver& driver, std::int32_t number, std::int32_t timeout, DeviceData* record) {
  if (record == nullptr) return ResultBadRecord;
  return RunFrame(driver, number, timeout, rules::kRecordRead, record, [&](Frame& frame) -> std::uint32_t {
    SharedRecord& shared = frame.state().Record;
    const std::uint64_t now = platform::SystemTimeAsFileTime();
    // Stored before the copy and in both forms of the call: a diagnostic caller sees the device's
    // time while the shared record keeps the host's, which a later parameter image carries in
    // d120-d121.
    SharedField<std::uint64_t>(shared, offsetof(DeviceData, timeStamp)).store(now);
    // The marker is read before the caller's copy is overwritten.
    const bool diagnostic = AsksForDiagnostics(*record);
    CopyRecordOut(shared, *record);
    if (diagnostic) {
      FillDiagnosticFields(*record, frame.table, frame.slot);
    } else {
      FillOrdinaryFields(*record, now);
    }
    return ResultOk;
  });
}

std::uint32_t PutData(Driver& driver, std::int32_t number, std::int32_t timeout, DeviceData* record) {
  if (record == nullptr) return ResultBadRecord;
  return RunFrame(driver, number, timeout, rules::kRecord, record, [&](Frame& frame) -> std::uint32_t {
    SharedRecord& shared = frame.state().Record;
    DeviceData stored;
    CopyRecordOut(shared, stored);
    // Composed from a local copy of the stored record, so the caller's values reach the shared
    // record only through ComposePutData.
    CopyRecordIn(shared, ComposePutData(stored, *record, frame.family()));
    // Cleared in the caller's copy only, after that copy has been used for composing.
    record->callStatus = 0;
    return ResultOk;
  });
}

}  // namespace vorn::ops
