/*
 * Pulls journal entries out of the library in chunks of up to 2048 through one cursor that keeps
 * its place between calls. Library reads go through Read, which turns an error code into an
 * exception. BeginNow and Held set the position afresh, while ReadNew goes on from where the last
 * call left it; a new cursor is zeroed, so ReadNew without either begins at position 0.
 */
#include "journal_cursor.h"

#include <stdexcept>
#include <string>

#include "results.h"

namespace vornctl {

namespace {

constexpr std::uint32_t kChunkEntries = 2048;

}  // namespace

JournalCursor::JournalCursor(const FamilyApi& api, int number) : api_(api), number_(number), chunk_(kChunkEntries) {}

std::uint32_t JournalCursor::Read(std::uint32_t capacity) {
  cursor_.capacity = capacity;
  const std::uint32_t code = api_.JournalRead(number_, &cursor_, capacity == 0 ? nullptr : chunk_.data());
  if (code != ResultOk) throw CallFailed("JournalRead", code, api_, number_);
  return cursor_.count;
}

void JournalCursor::BeginNow() {
  cursor_.next = 0;
  // Asking for no entries still fills in written, so the position can jump past what is already
  // there: with 500 written, next becomes 501.
  Read(0);
  cursor_.next = cursor_.written + 1;
}

std::vector<VornJournalEntry> JournalCursor::Held() {
  cursor_.next = 0;
  std::vector<VornJournalEntry> held;
  // Bounded: the journal holds VORN_JOURNAL_ENTRIES, and a writer that goes
  // on meanwhile adds a few chunks more at most.
  for (int chunk = 0; chunk < 2 * VORN_JOURNAL_ENTRIES / static_cast<int>(kChunkEntries); ++chunk) {
    const std::uint32_t count = Read(kChunkEntries);
    held.insert(held.end(), chunk_.begin(), chunk_.begin() + count);
    if (count < kChunkEntries) break;
  }
  return held;
}

const std::vector<VornJournalEntry>& JournalCursor::ReadNew() {
  fresh_.clear();
  for (int chunk = 0; chunk < 2 * VORN_JOURNAL_ENTRIES / static_cast<int>(kChunkEntries); ++chunk) {
    const std::uint32_t count = Read(kChunkEntries);
    // Checked before the chunk is added, so entries that follow a gap are not handed out as if
    // they were continuous.
    if (cursor_.missed > 0) {
      throw std::runtime_error(
          "the acquisition journal overran: vornctl fell " + std::to_string(cursor_.missed) + " entries behind the " +
          std::to_string(VORN_JOURNAL_ENTRIES) +
          " the journal holds, so it can no longer say which samples are real and when they came; the recording "
          "ends here (a slow disk or a stalled vornctl)");
    }
    fresh_.insert(fresh_.end(), chunk_.begin(), chunk_.begin() + count);
    if (count < kChunkEntries) break;
  }
  return fresh_;
}

}  // namespace vornctl
