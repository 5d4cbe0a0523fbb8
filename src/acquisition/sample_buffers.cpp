// BufferSize, Buffer and RemBuffer: the length of a sample ring in use, and
// the mapping of a ring into the calling process. The caller's ioSelect picks
// the ring: 0 the input ring, anything else the output ring.
#include "driver/worker_wake.h"
#include "driver/call_frame.h"
#include "driver/named_mapping.h"
#include "acquisition/acquisition_operations.h"
#include "platform/kernel.h"
#include "record/device_data.h"

namespace vorn::ops {

namespace {

constexpr std::uint32_t kMinRingSamples = 8064;

struct RingEntries {
  platform::Mapping*& handle;
  std::atomic<void*>& view;
  ObjectKind kind;
};

bool SelectsInput(const DeviceData& caller) { return caller.ioSelect == VornSelectInput; }

RingEntries RingOf(ProcessSlot& local, bool input) {
  if (input) return {local.AdcMappingHandle, local.AdcView, ObjectKind::AdcMapping};
  return {local.DacMappingHandle, local.DacView, ObjectKind::DacMapping};
}

// Maps the ring into this process unless it already is, and backs its
// pages, since the caller will touch them: 0, or the code of the step that
// failed. A ring that cannot be backed counts as a mapping not made, and
// what this call mapped goes again.
std::uint32_t MapRing(Frame& frame, RingEntries ring) {
  const bool mappedBefore = ring.handle != nullptr && ring.view.load() != nullptr;
  if (!mappedBefore) {
    switch (MapNamedMapping(NameOf(frame.family(), ring.kind, frame.slot).text, ring.kind, ring.handle, ring.view)) {
      case MapStep::Done: break;
      case MapStep::MappingFailed: return ResultAttachCommandLock;
      case MapStep::ViewFailed: return ResultAttachDataLock;
    }
  }
  if (BackSampleRing(frame.family(), frame.slot, ring.kind, ring.handle)) return ResultOk;
  if (!mappedBefore) {
    platform::UnmapView(ring.view.exchange(nullptr));
    platform::CloseMapping(ring.handle);
    ring.handle = nullptr;
  }
  return ResultAttachCommandLock;
}

}  // namespace

std::uint32_t BufferSize(Driver& driver, std::int32_t number, std::int32_t timeout, DeviceData* record) {
  if (record == nullptr) return ResultBadRecord;
  const bool input = SelectsInput(*record);
  const std::uint32_t length = input ? record->adcBufferSize : record->dacBufferSize;
  auto checkLength = [&](Frame&) -> std::uint32_t {
    record->callStatus = VornBufferSizeOutOfRange;
    return length < kMinRingSamples || length > kRingSamples ? VornBufferSizeOutOfRange : 0;
  };
  return RunFrame(driver, number, timeout, rules::kBuffer, record, checkLength, [&](Frame& frame) {
    SharedRecord& shared = frame.state().Record;
    // The position first: a thread never sees the new length with a position beyond it.
    if (input) {
      VORN_SHARED_FIELD(shared, adcWritePos).store(0);
      VORN_SHARED_FIELD(shared, adcBufferSize).store(length);
    } else {
      VORN_SHARED_FIELD(shared, dacReadPos).store(0);
      VORN_SHARED_FIELD(shared, dacBufferSize).store(length);
    }
    VORN_SHARED_FIELD(shared, updateCount).fetch_add(1);
    record->callStatus = 0;
    return ResultOk;
  });
}

std::uint32_t Buffer(Driver& driver, std::int32_t number, std::int32_t timeout, DeviceData* record) {
  if (record == nullptr) return ResultBadRecord;
  record->adcBufferView = record->dacBufferView = 0;
  record->adcBufferSize = record->dacBufferSize = 0;
  const bool input = SelectsInput(*record);
  return RunFrame(driver, number, timeout, rules::kBuffer, record, [&](Frame& frame) -> std::uint32_t {
    const RingEntries ring = RingOf(frame.local, input);
    if (const std::uint32_t failed = MapRing(frame, ring); failed != ResultOk) {
      record->callStatus = failed;
      return failed;
    }
    SharedRecord& shared = frame.state().Record;
    const std::uint32_t address = RecordAddress(ring.view.load());
    if (input) {
      VORN_SHARED_FIELD(shared, adcBufferView).store(address);
      record->adcBufferView = address;
      record->adcBufferSize = VORN_SHARED_FIELD(shared, adcBufferSize).load();
    } else {
      VORN_SHARED_FIELD(shared, dacBufferView).store(address);
      record->dacBufferView = address;
      record->dacBufferSize = VORN_SHARED_FIELD(shared, dacBufferSize).load();
    }
    record->callStatus = 0;
    return ResultOk;
  });
}

std::uint32_t RemBuffer(Driver& driver, std::int32_t number, std::int32_t timeout, DeviceData* record) {
  if (record == nullptr) return ResultBadRecord;
  const bool input = SelectsInput(*record);
  return RunFrame(driver, number, timeout, rules::kRecord, record, [&](Frame& frame) -> std::uint32_t {
    const RingEntries ring = RingOf(frame.local, input);
    if (void* view = ring.view.exchange(nullptr); view != nullptr) platform::UnmapView(view);
    WakeWorkers(frame.local, kWakeReceive | kWakeOutput);  // a worker of this process may have lost its ring
    if (ring.handle != nullptr) platform::CloseMapping(ring.handle);
    ring.handle = nullptr;
    record->callStatus = 0;
    return ResultOk;
  });
}

}  // namespace vorn::ops
