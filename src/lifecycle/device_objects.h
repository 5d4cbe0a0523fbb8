// Closing a slot, and this process's handles and views of a device's named
// objects.
#pragma once

#include <atomic>
#include <cstddef>

#include "driver/device_table.h"
#include "driver/driver.h"
#include "platform/kernel.h"

namespace vorn {

// Close of one open of the slot by this process (the owner also stops the
// device's threads and releases its objects): ResultOk or ResultThreadsAlive.
std::uint32_t CloseSlot(Driver& driver, DeviceTable& table, int slot, std::uint32_t timeoutMs);

// The command mapping holds the 512-byte command buffer and nothing else: one
// page, where the sample rings take 16 MiB each. The record keeps only its
// handle and view address, so its size is this library's own choice.
inline constexpr std::size_t kCommandMappingBytes = 4096;

// The size of each of a device's mappings.
constexpr std::size_t MappingBytesOf(ObjectKind kind) {
  return kind == ObjectKind::CommandMapping ? kCommandMappingBytes : platform::kMappingBytes;
}

// Creates or opens the named mapping of `kind` and maps it whole (below
// 4 GiB where the record's 32-bit address fields need it) into `handle` and
// `view`. A view that cannot be made takes its handle with it.
enum class MapStep { Done, MappingFailed, ViewFailed };
MapStep MapNamedMapping(const wchar_t* name, ObjectKind kind, platform::Mapping*& handle, std::atomic<void*>& view);

// Whether the slot is marked open (or opening) by an owner process that has
// ended without closing it: its threads and link are gone, and the next Open
// starts it again with a first open.
bool SlotAbandoned(DeviceTable& table, int slot);

// Unmaps this process's views and closes its handles of the slot, each one
// only if held, and clears the entries.
void ReleaseProcessObjects(ProcessSlot& local);

// Gives up this process's hold of the slot's open mark (its last open of the
// slot has ended).
void ReleaseOpenMark(ProcessSlot& local);

}  // namespace vorn
