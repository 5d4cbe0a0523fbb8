// Views placed below 4 GiB in a 64-bit process, so that their addresses fit
// the record's 32-bit address fields (adcBufferView, dacBufferView, ...).
#pragma once

#include <windows.h>

namespace vorn::platform::win32 {

// Maps the whole mapping `section` (kMappingBytes) with write access so that
// the view ends below 4 GiB: MapViewOfFile3 with an address requirement where
// the system honours it, else at the first free range below 4 GiB that takes
// the view. Null when no such range is free (GetLastError tells why).
void* MapViewBelow4GiB(HANDLE section);

// The fallback alone, for the tests: the free ranges below 4 GiB in turn.
void* MapViewInFreeLowRange(HANDLE section);

// Whether the whole view at `view` lies below 4 GiB.
bool EndsBelow4GiB(const void* view);

}  // namespace vorn::platform::win32
