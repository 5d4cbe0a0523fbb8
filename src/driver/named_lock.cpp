/*
 * Takes and releases an event-based lock whose owner is also written in a shared holder word.
 * TakeNamedLock splits its time limit into short waits; after each failed one HolderWatch inspects
 * the holder word and may claim it by compare-and-exchange, so of several waiters only one wins.
 * ReleaseNamedLock undoes either way of taking the lock.
 */
#include "driver/named_lock.h"

#include <algorithm>

#include "driver/device_table.h"

namespace vorn {

std::uint32_t SaturatedTimeout(std::uint64_t milliseconds) {
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(milliseconds, platform::kWaitForever - 1));
}

namespace {

class HolderWatch {
 public:
  explicit HolderWatch(std::uint64_t& holder) : holder_(holder) {}

  // After a wait of `waitedMs` that did not obtain the event: true when this
  // caller has taken the lock over from a holder that is gone.
  bool TakeOverIfGone(std::uint32_t waitedMs) {
    std::uint64_t seen = Load(holder_);
    if (seen == 0) {
      // The first empty look only starts the count at 0; with 50 ms waits the 31st in a row
      // reaches 1500. Any holder seen in between restarts it.
      emptyForMs_ = seen_ == 0 ? emptyForMs_ + waitedMs : 0;
      seen_ = 0;
      if (emptyForMs_ < kOrphanGraceMs) return false;
      return Shared(holder_).compare_exchange_strong(seen, platform::CurrentProcessIdentity());
    }
    seen_ = seen;
    emptyForMs_ = 0;
    if (seen == platform::CurrentProcessIdentity() || !platform::ProcessIsGone(seen)) return false;
    return Shared(holder_).compare_exchange_strong(seen, platform::CurrentProcessIdentity());
  }

 private:
  std::uint64_t& holder_;
  std::uint64_t seen_ = 1;  // nothing seen yet
  std::uint32_t emptyForMs_ = 0;
};

}  // namespace

LockOutcome TakeNamedLock(platform::Event* event, std::uint64_t& holder, std::uint32_t timeoutMs,
                          bool (*stillWanted)(const void*), const void* context) {
  if (event == nullptr) return LockOutcome::TimedOut;
  const bool forever = timeoutMs == platform::kWaitForever;
  std::uint32_t left = timeoutMs;
  HolderWatch watch(holder);
  for (;;) {
    const std::uint32_t wait = forever ? kHolderCheckMs : std::min(left, kHolderCheckMs);
    if (platform::WaitEvent(event, wait) == platform::WaitResult::Obtained) {
      // Until this store the word is empty, which other waiters tolerate for the grace period.
      Store(holder, platform::CurrentProcessIdentity());
      return LockOutcome::Obtained;
    }
    if (watch.TakeOverIfGone(wait)) return LockOutcome::TakenOver;
    if (!forever) {
      // Cannot wrap, as wait never exceeds left. A limit of 0 still gets one try and one look at
      // the holder.
      left -= wait;
      if (left == 0) return LockOutcome::TimedOut;
    }
    if (stillWanted != nullptr && !stillWanted(context)) return LockOutcome::Abandoned;
  }
}

void ReleaseNamedLock(platform::Event* event, std::uint64_t& holder) {
  if (event == nullptr) return;
  // Cleared before the signal: afterwards it could wipe the identity of the next owner.
  Store(holder, 0);
  platform::SignalEvent(event);
}

}  // namespace vorn
