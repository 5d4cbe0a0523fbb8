#include "lifecycle/first_open_lock.h"

#include <atomic>

#include "driver/device_table.h"
#include "driver/named_lock.h"

namespace vorn {

namespace {

// One 64-bit holder word, the same for processes of either width: the word
// is read and written with atomic instructions of both.
using HolderWord = std::uint64_t;
static_assert(std::atomic_ref<HolderWord>::is_always_lock_free);
constexpr std::size_t kHolderBytes = sizeof(HolderWord);

}  // namespace

FirstOpenLock::FirstOpenLock(const Driver& driver, int slot, std::uint32_t waitMs) {
  const Family& family = driver.family();
  event_ = platform::CreateNamedEvent(NameOf(family, ObjectKind::OpenLock, slot).text, true);
  holderMapping_ = platform::CreateNamedMapping(NameOf(family, ObjectKind::OpenLockHolder, slot).text, kHolderBytes);
  if (holderMapping_ != nullptr) holderView_ = platform::MapView(holderMapping_, platform::Placement::Anywhere);
  if (event_ == nullptr || holderView_ == nullptr) return;
  held_ = Holds(TakeNamedLock(event_, *static_cast<HolderWord*>(holderView_), waitMs));
}

FirstOpenLock::~FirstOpenLock() {
  if (held_) ReleaseNamedLock(event_, *static_cast<HolderWord*>(holderView_));
  if (holderView_ != nullptr) platform::UnmapView(holderView_);
  if (holderMapping_ != nullptr) platform::CloseMapping(holderMapping_);
  if (event_ != nullptr) platform::CloseEvent(event_);
}

}  // namespace vorn
