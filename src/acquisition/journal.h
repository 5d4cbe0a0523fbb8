// The acquisition journal in its shared memory: a header and a ring of
// fixed-size entries, written by one writer (the receive thread of the
// process that created the device) and read by any number of readers in any
// process. Each entry carries its sequence number as a seqlock: the writer
// clears it, writes the rest, then stores it with release order; a reader
// takes an entry only when the number reads the same before and after its
// copy. Every word is accessed atomically, so a reader racing the writer
// sees a changed number, never undefined behaviour. The layout is the public
// one of vorn.h (VornJournalHeader, VornJournalEntry).
#pragma once

#include <cstddef>
#include <cstdint>

#include "vorn/vorn.h"

namespace vorn {

inline constexpr std::uint32_t kJournalEntries = VORN_JOURNAL_ENTRIES;
inline constexpr std::size_t kJournalHeaderBytes = sizeof(VornJournalHeader);
inline constexpr std::size_t kJournalEntryBytes = sizeof(VornJournalEntry);
// The whole journal: what its named mapping must hold at least.
inline constexpr std::size_t kJournalBytes = kJournalHeaderBytes + kJournalEntries * kJournalEntryBytes;

static_assert(sizeof(VornJournalHeader) == 64 && sizeof(VornJournalEntry) == 64);
static_assert(offsetof(VornJournalHeader, written) == 24 && offsetof(VornJournalEntry, kind) == 56);
static_assert((kJournalEntries & (kJournalEntries - 1)) == 0, "the entry index is the sequence masked");

// Makes the journal's header in a new (zero-filled) or foreign block of
// `bytes` bytes; a journal of this layout is left as it is, so its sequence
// numbers go on. False when the block is too small.
bool InitialiseJournal(void* block, std::size_t bytes);

// Whether `block` holds a journal of this layout.
bool IsJournal(const void* block);

// The journal's one writer. A writer over a block that is not a journal
// writes nothing.
class JournalWriter {
 public:
  JournalWriter() = default;
  explicit JournalWriter(void* block);

  // Appends `entry` (its sequence is set here) and answers its sequence
  // number, 0 when there is no journal.
  std::uint64_t Append(VornJournalEntry entry);
  bool Active() const { return header_ != nullptr; }

 private:
  VornJournalHeader* header_ = nullptr;
  VornJournalEntry* entries_ = nullptr;
  std::uint64_t written_ = 0;
};

struct JournalReading {
  std::uint32_t count = 0;    // entries copied
  std::uint64_t next = 0;     // the sequence number to read next
  std::uint64_t written = 0;  // the newest sequence number seen
  std::uint64_t missed = 0;   // entries from the asked one on no longer held
};

// Copies up to `capacity` entries from sequence number `from` on (0: the
// oldest held) to `out`, in order and without a gap after the missed ones.
JournalReading ReadJournal(const void* block, std::uint64_t from, VornJournalEntry* out, std::uint32_t capacity);

}  // namespace vorn
