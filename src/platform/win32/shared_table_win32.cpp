// The families' shared tables on Windows: a data section of the DLL marked
// shared, so the loader maps one physical copy into every process that loads
// the library. The OS zero-fills it when the first process loads the DLL and
// drops it when the last one unloads it, which is exactly the table's
// lifetime; nothing here is named, so VORN_NAMESPACE does not apply.

#include <windows.h>

#include "platform/kernel.h"

namespace vorn::platform {
namespace {

// "vtbl" in memory order.
constexpr std::uint32_t kTableMagic = 0x6C627476u;

// The block's state word.
constexpr LONG kBlockEmpty = 0;         // as loaded: all zero
constexpr LONG kBlockInitialising = 1;  // one attacher is filling it in
constexpr LONG kBlockReady = 2;         // header and table valid

// Attachers that find the block being initialised wait at most this many
// one-millisecond sleeps (the initialiser does a few stores only).
constexpr int kMaxReadyWaits = 5000;
constexpr int kSpinsBeforeSleep = 64;

struct SharedBlock {
  LONG state;
  std::uint32_t magic;
  std::uint32_t layoutVersion;
  std::uint32_t size;
  alignas(64) unsigned char table[kSharedTableCapacity];
};

constexpr int kFamilyCount = 2;

// Zero-initialised yet placed in the named section, so the section carries
// the blocks (a shared section must hold initialised data).
SharedBlock gSharedBlocks[kFamilyCount] __attribute__((section(".vornshr"), shared)) = {};

LONG ReadState(SharedBlock& block) { return InterlockedCompareExchange(&block.state, 0, 0); }

void Initialise(SharedBlock& block, std::size_t size, std::uint32_t layoutVersion, void (*initialise)(void*)) {
  block.magic = kTableMagic;
  block.layoutVersion = layoutVersion;
  block.size = static_cast<std::uint32_t>(size);
  if (initialise != nullptr) initialise(block.table);
  InterlockedExchange(&block.state, kBlockReady);  // full barrier: publishes the above
}

bool WaitUntilReady(SharedBlock& block) {
  for (int i = 0; i < kSpinsBeforeSleep; ++i) {
    if (ReadState(block) == kBlockReady) return true;
    Sleep(0);
  }
  for (int i = 0; i < kMaxReadyWaits; ++i) {
    if (ReadState(block) == kBlockReady) return true;
    Sleep(1);
  }
  return ReadState(block) == kBlockReady;
}

bool Matches(const SharedBlock& block, std::size_t size, std::uint32_t layoutVersion) {
  return block.magic == kTableMagic && block.layoutVersion == layoutVersion && block.size == size;
}

}  // namespace

void* AttachSharedTable(int family, std::size_t size, std::uint32_t layoutVersion, void (*initialise)(void* table)) {
  if (family < 0 || family >= kFamilyCount || size == 0 || size > kSharedTableCapacity) {
    return nullptr;
  }
  SharedBlock& block = gSharedBlocks[family];
  if (InterlockedCompareExchange(&block.state, kBlockInitialising, kBlockEmpty) == kBlockEmpty) {
    Initialise(block, size, layoutVersion, initialise);
  } else if (!WaitUntilReady(block)) {
    return nullptr;
  }
  return Matches(block, size, layoutVersion) ? block.table : nullptr;
}

void DetachSharedTable(int /*family*/) {
  // The section goes away with the last process that unloads the DLL.
}

}  // namespace vorn::platform
