// A device's named mappings (the command buffer and the two sample rings) as
// this process creates or opens and maps them.
#pragma once

#include <atomic>
#include <cstddef>

#include "driver/device_table.h"
#include "platform/kernel.h"

namespace vorn {

// The command mapping has the size of every named mapping of a device, as
// the programs that map it by name expect; the 512-byte command buffer at
// its start is all the library touches, so it maps and backs only the first
// page of it: the rest stays sparse and takes none of the low address space
// that a 64-bit process keeps for the views the record names.
inline constexpr std::size_t kCommandMappingBytes = platform::kMappingBytes;
inline constexpr std::size_t kCommandViewBytes = 4096;

// The acquisition journal: its header and entries (vorn.h), in whole pages.
inline constexpr std::size_t kJournalMappingBytes =
    (sizeof(VornJournalHeader) + VORN_JOURNAL_ENTRIES * sizeof(VornJournalEntry) + 4095) / 4096 * 4096;

// The size of each of a device's mappings.
constexpr std::size_t MappingBytesOf(ObjectKind kind) {
  if (kind == ObjectKind::CommandMapping) return kCommandMappingBytes;
  if (kind == ObjectKind::JournalMapping) return kJournalMappingBytes;
  return platform::kMappingBytes;
}

// How much of it this library maps (0: all of it).
constexpr std::size_t ViewBytesOf(ObjectKind kind) {
  return kind == ObjectKind::CommandMapping ? kCommandViewBytes : 0;
}

// Creates or opens the named mapping of `kind` and maps what this library
// uses of it (below 4 GiB where the record's 32-bit address fields need it)
// into `handle` and `view`. The command buffer's page is backed here, so a
// mapping whose pages cannot be backed counts as not made; the sample rings
// are backed when they are first used (BackSampleRing). A view that cannot
// be made takes its handle with it.
enum class MapStep { Done, MappingFailed, ViewFailed };
MapStep MapNamedMapping(const wchar_t* name, ObjectKind kind, platform::Mapping*& handle, std::atomic<void*>& view);

// Backs every page of the slot's sample ring of `kind` before the library
// or an application touches the ring: through `handle` when this process
// holds the ring, else through a handle opened for the purpose. The whole
// ring, not only its length in use: the length changes under a running ring
// (BufferSize, PutData and a first connection set it, the threads take it at
// their next packet) where no call could answer a failure. False when the
// system has no room for it.
bool BackSampleRing(const Family& family, int slot, ObjectKind kind, platform::Mapping* handle);

}  // namespace vorn
