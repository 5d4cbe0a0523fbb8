/*
 * Moves a block as a run of relaxed 32-bit atomic accesses: no word is torn, but the block may mix
 * old and new words, and ordering against other data is left to the caller.
 */
#include "driver/shared_words.h"

#include <atomic>
#include <cstdint>
#include <cstring>

namespace vorn {

namespace {

std::atomic_ref<std::uint32_t> WordAt(const void* shared, std::size_t offset) {
  auto* base = static_cast<unsigned char*>(const_cast<void*>(shared));
  return std::atomic_ref<std::uint32_t>(*reinterpret_cast<std::uint32_t*>(base + offset));
}

}  // namespace

void CopyWordsOut(const void* shared, void* local, std::size_t bytes) {
  auto* out = static_cast<unsigned char*>(local);
  // A size of 6 would touch 8 bytes, hence the multiple of 4.
  for (std::size_t offset = 0; offset < bytes; offset += sizeof(std::uint32_t)) {
    const std::uint32_t word = WordAt(shared, offset).load(std::memory_order_relaxed);
    // memcpy lets the private side have any alignment.
    std::memcpy(out + offset, &word, sizeof word);
  }
}

void CopyWordsIn(void* shared, const void* local, std::size_t bytes) {
  const auto* in = static_cast<const unsigned char*>(local);
  for (std::size_t offset = 0; offset < bytes; offset += sizeof(std::uint32_t)) {
    std::uint32_t word;
    std::memcpy(&word, in + offset, sizeof word);
    WordAt(shared, offset).store(word, std::memory_order_relaxed);
  }
}

}  // namespace vorn
