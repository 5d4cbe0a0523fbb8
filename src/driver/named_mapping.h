// A device's named mappings (the command buffer and the two sample rings) as
// this process creates or opens and maps them.
#pragma once

#include <atomic>
#include <cstddef>

#include "driver/device_table.h"
#include "platform/kernel.h"

namespace vorn {

// The command mapping holds the 512-byte command buffer and nothing else: one
// page, where the sample rings take 16 MiB each. The record keeps only its
// handle and view address, so its size is this library's own choice.
inline constexpr std::size_t kCommandMappingBytes = 4096;

// The acquisition journal: its header and entries (vorn.h), in whole pages.
inline constexpr std::size_t kJournalMappingBytes =
    (sizeof(VornJournalHeader) + VORN_JOURNAL_ENTRIES * sizeof(VornJournalEntry) + 4095) / 4096 * 4096;

// The size of each of a device's mappings.
constexpr std::size_t MappingBytesOf(ObjectKind kind) {
  if (kind == ObjectKind::CommandMapping) return kCommandMappingBytes;
  if (kind == ObjectKind::JournalMapping) return kJournalMappingBytes;
  return platform::kMappingBytes;
}

// Creates or opens the named mapping of `kind` and maps it whole (below
// 4 GiB where the record's 32-bit address fields need it) into `handle` and
// `view`. A view that cannot be made takes its handle with it.
enum class MapStep { Done, MappingFailed, ViewFailed };
MapStep MapNamedMapping(const wchar_t* name, ObjectKind kind, platform::Mapping*& handle, std::atomic<void*>& view);

}  // namespace vorn
