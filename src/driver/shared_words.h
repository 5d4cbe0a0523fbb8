// Copies between private memory and memory that other threads and processes
// use at the same time without a lock (the shared table, the command buffer),
// one 32-bit word at a time with atomic accesses. The shared side must be
// 4-byte aligned and the size a multiple of 4.
#pragma once

#include <cstddef>

namespace vorn {

void CopyWordsOut(const void* shared, void* local, std::size_t bytes);
void CopyWordsIn(void* shared, const void* local, std::size_t bytes);

}  // namespace vorn
