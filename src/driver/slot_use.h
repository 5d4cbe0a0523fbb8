// An export's use of this process's objects of a slot: the handles it works
// with are copied when it enters, and stay valid until it leaves, whatever
// another thread's Close does meanwhile.
#pragma once

#include <cstdint>

#include "driver/device_table.h"

namespace vorn {

struct SlotHandles {
  platform::Event* CommandLock = nullptr;
  platform::Event* DataLock = nullptr;
  platform::Event* ThreadSignal = nullptr;
  platform::Event* RequestPosted = nullptr;
  void* CommandView = nullptr;
};

class SlotUse {
 public:
  explicit SlotUse(ProcessSlot& local);
  ~SlotUse();
  SlotUse(const SlotUse&) = delete;
  SlotUse& operator=(const SlotUse&) = delete;

  const SlotHandles& handles() const { return handles_; }

  // Whether the slot's objects have been released since this use began (a
  // Close of the last open in another thread): waits then give up.
  bool Released() const { return local_.Releases.load() != releasesAtEntry_; }

 private:
  ProcessSlot& local_;
  SlotHandles handles_;
  std::uint32_t releasesAtEntry_;
};

// For a wait that gives up once the use's objects are released: the context
// is the SlotUse.
inline bool SlotUseGoesOn(const void* use) { return !static_cast<const SlotUse*>(use)->Released(); }

// Takes every handle and view out of the slot's entries and releases them,
// or retires them until the last SlotUse in flight leaves.
void RetireProcessObjects(ProcessSlot& local);

// The same for the event handles alone: the views and mapping handles stay,
// for a process whose ring addresses must stay valid (a first open in a
// process that had attached keeps the views it mapped then).
void RetireProcessEvents(ProcessSlot& local);

}  // namespace vorn
