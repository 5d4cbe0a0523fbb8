// JournalRead: the acquisition journal beside the input ring, read by any
// process that has the device open. It takes no lock: the journal's entries
// carry their own sequence numbers (acquisition/journal.h).
#include "acquisition/journal.h"
#include "driver/call_frame.h"
#include "driver/named_mapping.h"
#include "acquisition/acquisition_operations.h"

namespace vorn::ops {

namespace {

// This process's view of the journal, mapped at its first use; null with
// `failed` set when it cannot be. The view stays valid while the frame's
// SlotUse is in flight, whatever another thread's Close does.
void* JournalViewOf(Frame& frame, std::uint32_t& failed) {
  ProcessSlot& local = frame.local;
  const std::lock_guard<std::mutex> guard(local.Guard);
  // A Close of the last open got in first: no new mapping for a closed slot.
  if (frame.use != nullptr && frame.use->Released()) {
    failed = ResultNotOpen;
    return nullptr;
  }
  if (void* view = local.JournalView.load(); view != nullptr) return view;
  const ObjectKind kind = ObjectKind::JournalMapping;
  switch (MapNamedMapping(NameOf(frame.family(), kind, frame.slot).text, kind, local.JournalMappingHandle,
                          local.JournalView)) {
    case MapStep::Done: return local.JournalView.load();
    case MapStep::MappingFailed: failed = ResultAttachCommandLock; return nullptr;
    case MapStep::ViewFailed: failed = ResultAttachDataLock; return nullptr;
  }
  failed = ResultAttachDataLock;
  return nullptr;
}

}  // namespace

std::uint32_t JournalRead(Driver& driver, std::int32_t number, VornJournalCursor* cursor, VornJournalEntry* entries) {
  return RunFrame(driver, number, 0, rules::kJournal, nullptr, [&](Frame& frame) -> std::uint32_t {
    if (cursor == nullptr || (entries == nullptr && cursor->capacity > 0)) return ResultBadRecord;
    std::uint32_t failed = ResultOk;
    void* view = JournalViewOf(frame, failed);
    if (view == nullptr) return failed;
    const JournalReading read = ReadJournal(view, cursor->next, entries, cursor->capacity);
    cursor->count = read.count;
    cursor->next = read.next;
    cursor->written = read.written;
    cursor->missed = read.missed;
    return ResultOk;
  });
}

}  // namespace vorn::ops
