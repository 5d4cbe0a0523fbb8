#include "acquisition/journal.h"

#include <algorithm>
#include <atomic>
#include <cstring>

namespace vorn {

namespace {

constexpr std::size_t kWords = kJournalEntryBytes / sizeof(std::uint64_t);
// Readers in other processes see the words through their own mappings: a
// lock inside the runtime (one that is not lock-free) would not guard them.
static_assert(std::atomic_ref<std::uint64_t>::is_always_lock_free);
static_assert(std::atomic_ref<std::uint32_t>::is_always_lock_free);

std::atomic_ref<std::uint64_t> Word(VornJournalEntry& entry, std::size_t index) {
  return std::atomic_ref<std::uint64_t>(reinterpret_cast<std::uint64_t*>(&entry)[index]);
}
std::atomic_ref<std::uint32_t> HeaderWord(VornJournalHeader& header, std::uint32_t VornJournalHeader::*field) {
  return std::atomic_ref<std::uint32_t>(header.*field);
}

VornJournalHeader& HeaderOf(const void* block) { return *static_cast<VornJournalHeader*>(const_cast<void*>(block)); }
VornJournalEntry* EntriesOf(const void* block) {
  return reinterpret_cast<VornJournalEntry*>(static_cast<std::uint8_t*>(const_cast<void*>(block)) +
                                             kJournalHeaderBytes);
}
VornJournalEntry& EntryOf(VornJournalEntry* entries, std::uint64_t sequence) {
  return entries[(sequence - 1) & (kJournalEntries - 1)];
}

// The oldest sequence number a journal whose newest is `written` still holds.
std::uint64_t OldestHeld(std::uint64_t written) {
  return written > kJournalEntries ? written - kJournalEntries + 1 : 1;
}

// Copies entry `sequence` whole, or answers false when it is not that entry
// now (being written, overwritten, or not written yet). Each word is read
// with acquire and written with release (rather than relaxed words between
// fences), so that ThreadSanitizer, which does not model fences, checks the
// ordering too: a word of a newer write carries the writer's clearing of the
// sequence word with it, and the check after the copy then sees the entry
// change. On x86 these are plain moves either way.
bool CopyEntry(VornJournalEntry* entries, std::uint64_t sequence, VornJournalEntry& out) {
  VornJournalEntry& entry = EntryOf(entries, sequence);
  if (Word(entry, 0).load(std::memory_order_acquire) != sequence) return false;
  std::uint64_t words[kWords];
  words[0] = sequence;
  for (std::size_t i = 1; i < kWords; ++i) words[i] = Word(entry, i).load(std::memory_order_acquire);
  if (Word(entry, 0).load(std::memory_order_relaxed) != sequence) return false;
  std::memcpy(&out, words, sizeof out);
  return true;
}

}  // namespace

bool IsJournal(const void* block) {
  if (block == nullptr) return false;
  VornJournalHeader& h = HeaderOf(block);
  return HeaderWord(h, &VornJournalHeader::magic).load(std::memory_order_acquire) == VORN_JOURNAL_MAGIC &&
         HeaderWord(h, &VornJournalHeader::layoutVersion).load() == VORN_JOURNAL_LAYOUT_VERSION &&
         HeaderWord(h, &VornJournalHeader::headerBytes).load() == kJournalHeaderBytes &&
         HeaderWord(h, &VornJournalHeader::entryBytes).load() == kJournalEntryBytes &&
         HeaderWord(h, &VornJournalHeader::capacity).load() == kJournalEntries;
}

bool InitialiseJournal(void* block, std::size_t bytes) {
  if (block == nullptr || bytes < kJournalBytes) return false;
  if (IsJournal(block)) return true;
  // Another layout's leftovers (or a new block): every entry starts unwritten.
  std::memset(block, 0, kJournalBytes);
  VornJournalHeader& h = HeaderOf(block);
  HeaderWord(h, &VornJournalHeader::layoutVersion).store(VORN_JOURNAL_LAYOUT_VERSION);
  HeaderWord(h, &VornJournalHeader::headerBytes).store(kJournalHeaderBytes);
  HeaderWord(h, &VornJournalHeader::entryBytes).store(kJournalEntryBytes);
  HeaderWord(h, &VornJournalHeader::capacity).store(kJournalEntries);
  HeaderWord(h, &VornJournalHeader::magic).store(VORN_JOURNAL_MAGIC, std::memory_order_release);
  return true;
}

JournalWriter::JournalWriter(void* block) {
  if (!IsJournal(block)) return;
  header_ = &HeaderOf(block);
  entries_ = EntriesOf(block);
  written_ = std::atomic_ref<std::uint64_t>(header_->written).load(std::memory_order_acquire);
}

std::uint64_t JournalWriter::Append(VornJournalEntry entry) {
  if (header_ == nullptr) return 0;
  const std::uint64_t sequence = ++written_;
  entry.sequence = sequence;
  std::uint64_t words[kWords];
  std::memcpy(words, &entry, sizeof words);
  VornJournalEntry& slot = EntryOf(entries_, sequence);
  Word(slot, 0).store(0, std::memory_order_relaxed);
  for (std::size_t i = 1; i < kWords; ++i) Word(slot, i).store(words[i], std::memory_order_release);
  Word(slot, 0).store(sequence, std::memory_order_release);
  std::atomic_ref<std::uint64_t>(header_->written).store(sequence, std::memory_order_release);
  return sequence;
}

JournalReading ReadJournal(const void* block, std::uint64_t from, VornJournalEntry* out, std::uint32_t capacity) {
  JournalReading read;
  if (!IsJournal(block)) return read;
  VornJournalEntry* entries = EntriesOf(block);
  read.written = std::atomic_ref<std::uint64_t>(HeaderOf(block).written).load(std::memory_order_acquire);
  std::uint64_t next = std::max<std::uint64_t>(from, 1);
  if (from != 0 && next < OldestHeld(read.written)) read.missed = OldestHeld(read.written) - next;
  next = std::max(next, OldestHeld(read.written));
  while (read.count < capacity && next <= read.written) {
    if (CopyEntry(entries, next, out[read.count])) {
      ++read.count;
      ++next;
      continue;
    }
    // The writer has come round to this entry since: what was copied stays
    // (it is older and whole), and reading goes on at the oldest entry the
    // journal now holds with a margin of one for the entry being written.
    // Entries already copied are kept only when no gap would follow them.
    read.written = std::atomic_ref<std::uint64_t>(HeaderOf(block).written).load(std::memory_order_acquire);
    const std::uint64_t resume = std::max(next + 1, OldestHeld(read.written) + 1);
    if (read.count > 0) break;
    read.missed += resume - next;
    next = resume;
  }
  read.next = next;
  return read;
}

}  // namespace vorn
