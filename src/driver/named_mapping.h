// A device's named mappings (the command buffer and the two sample rings) as
// this process creates or opens and maps them.
#pragma once

#include <atomic>

#include "platform/kernel.h"

namespace vorn {

// Creates or opens the named mapping and maps it whole (below 4 GiB where the
// record's 32-bit address fields need it) into `handle` and `view`. A view
// that cannot be made takes its handle with it.
enum class MapStep { Done, MappingFailed, ViewFailed };
MapStep MapNamedMapping(const wchar_t* name, platform::Mapping*& handle, std::atomic<void*>& view);

}  // namespace vorn
