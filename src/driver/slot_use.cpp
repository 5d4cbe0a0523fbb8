#include "driver/slot_use.h"

#include <utility>

#include "platform/kernel.h"

namespace vorn {

namespace {

void ReleaseObjects(const SlotObjects& objects) {
  for (void* view : objects.views) {
    if (view != nullptr) platform::UnmapView(view);
  }
  for (platform::Mapping* mapping : objects.mappings) {
    if (mapping != nullptr) platform::CloseMapping(mapping);
  }
  for (platform::Event* event : objects.events) {
    if (event != nullptr) platform::CloseEvent(event);
  }
}

template <typename Handle>
Handle* TakeEntry(Handle*& entry) {
  return std::exchange(entry, nullptr);
}

// A view is taken out of its entry before it is unmapped, so a worker thread
// that looks at the entry never finds an address that is going away.
void* TakeEntry(std::atomic<void*>& entry) { return entry.exchange(nullptr); }

bool Empty(const SlotObjects& objects) {
  for (void* view : objects.views) {
    if (view != nullptr) return false;
  }
  for (platform::Mapping* mapping : objects.mappings) {
    if (mapping != nullptr) return false;
  }
  for (platform::Event* event : objects.events) {
    if (event != nullptr) return false;
  }
  return true;
}

}  // namespace

SlotUse::SlotUse(ProcessSlot& local) : local_(local) {
  // Count and copies are taken under one lock, so a retirement either sees this use or has already
  // nulled the entries it copies.
  const std::lock_guard<std::mutex> guard(local.Guard);
  ++local.InFlight;
  releasesAtEntry_ = local.Releases.load();
  handles_ = {local.CommandLock, local.DataLock, local.ThreadSignal, local.RequestPosted, local.CommandView.load()};
}

SlotUse::~SlotUse() {
  std::vector<SlotObjects> retired;
  {
    const std::lock_guard<std::mutex> guard(local_.Guard);
    // With two uses in flight, the first to leave takes the count to 1 and frees nothing; the
    // second reaches 0 and takes the whole list. Uses that entered after the retirement delay it
    // too.
    if (--local_.InFlight == 0) retired.swap(local_.Retired);
  }
  // Runs after Guard is dropped, so the closing calls do not hold up other threads.
  for (const SlotObjects& objects : retired) ReleaseObjects(objects);
}

namespace {

// Takes the chosen entries out and releases them now, or retires them until
// the last SlotUse in flight leaves.
void Retire(ProcessSlot& local, bool withViews) {
  SlotObjects objects;
  bool now = false;
  {
    const std::lock_guard<std::mutex> guard(local.Guard);
    if (withViews) {
      objects.views[0] = TakeEntry(local.AdcView);
      objects.views[1] = TakeEntry(local.DacView);
      objects.views[2] = TakeEntry(local.CommandView);
      objects.views[3] = TakeEntry(local.JournalView);
      objects.mappings[0] = TakeEntry(local.AdcMappingHandle);
      objects.mappings[1] = TakeEntry(local.DacMappingHandle);
      objects.mappings[2] = TakeEntry(local.CommandMappingHandle);
      objects.mappings[3] = TakeEntry(local.JournalMappingHandle);
    }
    objects.events[0] = TakeEntry(local.CommandLock);
    objects.events[1] = TakeEntry(local.DataLock);
    objects.events[2] = TakeEntry(local.ThreadSignal);
    objects.events[3] = TakeEntry(local.RequestPosted);
    objects.events[4] = TakeEntry(local.ReceiveWake);
    objects.events[5] = TakeEntry(local.OutputWake);
    objects.events[6] = TakeEntry(local.SupervisorWake);
    if (Empty(objects)) return;
    local.Releases.fetch_add(1);
    now = local.InFlight == 0;
    if (!now) local.Retired.push_back(objects);
  }
  if (now) ReleaseObjects(objects);
}

}  // namespace

void RetireProcessObjects(ProcessSlot& local) { Retire(local, true); }

void RetireProcessEvents(ProcessSlot& local) { Retire(local, false); }

}  // namespace vorn
