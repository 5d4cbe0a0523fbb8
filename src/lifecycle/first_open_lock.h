// The lock that serialises the first opens of a slot across processes, so a
// slot never gets two sets of worker threads: the slot's named OpenLock
// event, with its holder recorded in a small named mapping of its own. The
// 32-bit and the 64-bit library each keep their own shared table but meet on
// this lock (it guards the open marks of both widths), so its holder word
// must be one that processes of both widths see.
#pragma once

#include <cstdint>

#include "driver/driver.h"
#include "platform/kernel.h"

namespace vorn {

class FirstOpenLock {
 public:
  // Waits up to `waitMs` for the slot's lock; held() tells the outcome. A
  // lock whose holder could not be recorded is never taken.
  FirstOpenLock(const Driver& driver, int slot, std::uint32_t waitMs);
  ~FirstOpenLock();
  FirstOpenLock(const FirstOpenLock&) = delete;
  FirstOpenLock& operator=(const FirstOpenLock&) = delete;

  bool held() const { return held_; }

 private:
  platform::Event* event_ = nullptr;
  platform::Mapping* holderMapping_ = nullptr;
  void* holderView_ = nullptr;
  bool held_ = false;
};

}  // namespace vorn
