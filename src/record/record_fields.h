// Named stretches of the DeviceData record, and the store of exactly those
// bytes from a local copy into the shared record.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <span>

#include "driver/device_table.h"
#include "vorn/vorn.h"

namespace vorn {

// The bytes of one field (or of any stretch) of the record.
struct FieldRange {
  std::size_t offset;
  std::size_t size;
};

#define VORN_FIELD_RANGE(field) \
  ::vorn::FieldRange { offsetof(DeviceData, field), sizeof(DeviceData::field) }

// Copies the bytes of `fields` from `local` into the shared record and no
// other byte: worker threads and other processes update neighbouring fields
// of the shared record without a lock, so each field is written in the widest
// naturally aligned 32-, 16- or 8-bit pieces with atomic stores, never with a
// wider store that would rewrite a neighbour. Bytes of a range beyond the
// record are ignored.
void StoreFields(SharedRecord& shared, const DeviceData& local, std::span<const FieldRange> fields);
void StoreFields(SharedRecord& shared, const DeviceData& local, std::initializer_list<FieldRange> fields);

}  // namespace vorn
