// Views placed below 4 GiB in a 64-bit process, so that their addresses fit
// the record's 32-bit address fields (adcBufferView, dacBufferView, ...).
#pragma once

#include <windows.h>

#include <cstddef>

#include "platform/kernel.h"

namespace vorn::platform::win32 {

// Maps the whole mapping `section` (of `bytes`) with write access so that
// the view ends below 4 GiB: MapViewOfFile3 with an address requirement where
// the system honours it, else at the first free range below 4 GiB that takes
// the view. Null when no such range is free (GetLastError tells why).
void* MapViewBelow4GiB(HANDLE section, std::size_t bytes = kMappingBytes);

// The fallback alone, for the tests: the free ranges below 4 GiB in turn.
void* MapViewInFreeLowRange(HANDLE section, std::size_t bytes = kMappingBytes);

// Whether the whole view of `bytes` at `view` lies below 4 GiB.
bool EndsBelow4GiB(const void* view, std::size_t bytes = kMappingBytes);

}  // namespace vorn::platform::win32
