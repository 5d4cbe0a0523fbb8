// The DeviceData record: copies between the shared record and a caller's
// copy, field access in the shared record, and the rules of PutData.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "driver/device_table.h"
#include "driver/family.h"
#include "platform/kernel.h"
#include "vorn/vorn.h"

namespace vorn {

// The 16-bit samples a ring's mapping holds: the ring length PutData stores.
inline constexpr std::uint32_t kRingSamples = platform::kMappingBytes / sizeof(std::uint16_t);
inline constexpr std::uint64_t kTimeStampRate = 10000000;

// Copies the shared record into `out` / `in` into the shared record, one
// 32-bit word at a time with atomic accesses, because worker threads update
// the streaming fields of the shared record without the lock.
void CopyRecordOut(const SharedRecord& shared, DeviceData& out);
void CopyRecordIn(SharedRecord& shared, const DeviceData& in);
// The shared record copied out whole, to work on and store back in parts.
DeviceData CopyOfRecord(const SharedRecord& shared);

// Atomic access to one field of the shared record: the field is given by its
// offset, so no reference to a packed member is ever formed.
template <typename T>
std::atomic_ref<T> SharedField(SharedRecord& shared, std::size_t offset) {
  return std::atomic_ref<T>(*reinterpret_cast<T*>(reinterpret_cast<unsigned char*>(&shared) + offset));
}
#define VORN_SHARED_FIELD(shared, field) \
  ::vorn::SharedField<decltype(DeviceData::field)>((shared), offsetof(DeviceData, field))

// The 64-bit FILETIME value of a record's time stamp field.
std::uint64_t FileTimeValue(const VornFileTime& time);
VornFileTime FileTimeOf(std::uint64_t value);

// An address of this process as the record's 32-bit address fields hold it.
// The rings and the command view are mapped below 4 GiB on 64-bit builds, so
// nothing is lost there.
inline std::uint32_t RecordAddress(const void* address) {
  return static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(address));
}

// Whether the caller's copy asks for the diagnostic form of GetData.
bool AsksForDiagnostics(const DeviceData& caller);

// The record PutData stores, made from the caller's copy and the stored one.
DeviceData ComposePutData(const DeviceData& stored, const DeviceData& caller, const Family& family);

// Copies the family's version text and its terminating zero into the field,
// keeping the bytes after it.
void StoreVersionText(char (&field)[64], const Family& family);

}  // namespace vorn
