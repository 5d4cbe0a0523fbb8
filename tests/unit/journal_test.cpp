// The acquisition journal's writer and reader on a block of memory: order,
// content, a reader lapped by the writer, an entry caught while it is
// rewritten, and a reader racing the writer on another thread.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "acquisition/journal.h"

namespace vorn {
namespace {

constexpr std::uint32_t kCapacity = VORN_JOURNAL_ENTRIES;

// A journal block of its own, aligned as a mapping is.
struct Block {
  Block() : words(kJournalBytes / 8 + 1, 0) {}
  void* data() { return words.data(); }
  VornJournalEntry& slot(std::uint64_t index) {
    return reinterpret_cast<VornJournalEntry*>(static_cast<std::uint8_t*>(data()) + kJournalHeaderBytes)[index];
  }
  VornJournalHeader& header() { return *static_cast<VornJournalHeader*>(data()); }
  std::vector<std::uint64_t> words;
};

// An entry whose every field is derived from `n`, so a reader can tell a
// whole entry from one mixed of two.
VornJournalEntry EntryFor(std::uint64_t n) {
  VornJournalEntry e{};
  e.counter = n * 3 + 1;
  e.monotonicNs = static_cast<std::int64_t>(n * 7);
  e.utcNs = static_cast<std::int64_t>(n * 11);
  e.ringPosition = static_cast<std::uint32_t>(n * 13);
  e.zeroSamples = static_cast<std::uint32_t>(n % 5);
  e.samples = static_cast<std::uint32_t>(n % 252);
  e.lostPackets = static_cast<std::uint32_t>(n * 17);
  e.ringLength = static_cast<std::uint32_t>(n * 19);
  e.linkGeneration = static_cast<std::uint32_t>(n * 23);
  e.kind = static_cast<std::uint16_t>(n % 21 + 1);
  e.reason = static_cast<std::uint16_t>(n % 6);
  e.reserved60 = static_cast<std::uint32_t>(n * 29);
  return e;
}

// Whether `e` is entry `n` of EntryFor whole.
bool IsWhole(const VornJournalEntry& e) {
  VornJournalEntry expected = EntryFor(e.sequence);
  expected.sequence = e.sequence;
  return std::memcmp(&expected, &e, sizeof e) == 0;
}

void AppendEntries(JournalWriter& writer, std::uint64_t first, std::uint64_t last) {
  for (std::uint64_t n = first; n <= last; ++n) ASSERT_EQ(writer.Append(EntryFor(n)), n);
}

TEST(Journal, AFreshJournalHoldsNothingAndAWriterNumbersItsEntriesFromOne) {
  Block block;
  ASSERT_TRUE(InitialiseJournal(block.data(), kJournalBytes));
  EXPECT_EQ(block.header().magic, VORN_JOURNAL_MAGIC);
  EXPECT_EQ(block.header().capacity, kCapacity);
  std::vector<VornJournalEntry> out(8);
  JournalReading read = ReadJournal(block.data(), 0, out.data(), 8);
  EXPECT_EQ(read.count, 0u);
  EXPECT_EQ(read.written, 0u);
  EXPECT_EQ(read.next, 1u);

  JournalWriter writer(block.data());
  AppendEntries(writer, 1, 5);
  read = ReadJournal(block.data(), 0, out.data(), 8);
  ASSERT_EQ(read.count, 5u);
  EXPECT_EQ(read.written, 5u);
  EXPECT_EQ(read.next, 6u);
  EXPECT_EQ(read.missed, 0u);
  for (std::uint32_t i = 0; i < 5; ++i) {
    EXPECT_EQ(out[i].sequence, i + 1);
    EXPECT_TRUE(IsWhole(out[i])) << i;
  }
}

TEST(Journal, AReaderGoesOnFromItsCursorInPiecesOfItsCapacity) {
  Block block;
  ASSERT_TRUE(InitialiseJournal(block.data(), kJournalBytes));
  JournalWriter writer(block.data());
  AppendEntries(writer, 1, 10);
  std::vector<VornJournalEntry> out(4);
  std::uint64_t next = 0;
  std::vector<std::uint64_t> seen;
  for (int call = 0; call < 5; ++call) {
    const JournalReading read = ReadJournal(block.data(), next, out.data(), 4);
    EXPECT_EQ(read.missed, 0u);
    for (std::uint32_t i = 0; i < read.count; ++i) seen.push_back(out[i].sequence);
    next = read.next;
  }
  EXPECT_EQ(seen, (std::vector<std::uint64_t>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
  EXPECT_EQ(next, 11u);
  // Nothing new: nothing given, the cursor stays.
  EXPECT_EQ(ReadJournal(block.data(), next, out.data(), 4).count, 0u);
  EXPECT_EQ(ReadJournal(block.data(), next, out.data(), 4).next, 11u);
  // A capacity of 0 tells where the journal stands without copying.
  const JournalReading look = ReadJournal(block.data(), 0, nullptr, 0);
  EXPECT_EQ(look.written, 10u);
  EXPECT_EQ(look.count, 0u);
}

TEST(Journal, AReaderLappedByTheWriterIsToldHowManyItMissedAndGetsTheOldestHeld) {
  Block block;
  ASSERT_TRUE(InitialiseJournal(block.data(), kJournalBytes));
  JournalWriter writer(block.data());
  AppendEntries(writer, 1, kCapacity + 100);
  std::vector<VornJournalEntry> out(kCapacity);
  // A reader that stood at 1, and one that stood just one entry too far back.
  struct Case {
    std::uint64_t from;
    std::uint64_t missed;
  };
  for (const Case c : {Case{1, 100}, Case{100, 1}, Case{101, 0}, Case{0, 0}}) {
    SCOPED_TRACE(c.from);
    const JournalReading read = ReadJournal(block.data(), c.from, out.data(), kCapacity);
    EXPECT_EQ(read.missed, c.missed);
    ASSERT_EQ(read.count, kCapacity);
    EXPECT_EQ(out[0].sequence, 101u);
    EXPECT_EQ(out[kCapacity - 1].sequence, kCapacity + 100u);
    EXPECT_EQ(read.next, kCapacity + 101u);
    for (std::uint32_t i = 0; i < kCapacity; ++i) ASSERT_TRUE(IsWhole(out[i])) << i;
  }
}

TEST(Journal, AnEntryCaughtWhileItIsRewrittenIsNeverHandedOut) {
  Block block;
  ASSERT_TRUE(InitialiseJournal(block.data(), kJournalBytes));
  JournalWriter writer(block.data());
  AppendEntries(writer, 1, kCapacity);
  // The writer has begun entry kCapacity + 1 in the place of entry 1: its
  // sequence is cleared and part of it is new.
  block.slot(0).sequence = 0;
  block.slot(0).counter = 999;
  std::vector<VornJournalEntry> out(4);
  JournalReading read = ReadJournal(block.data(), 1, out.data(), 4);
  EXPECT_EQ(read.missed, 1u);
  ASSERT_EQ(read.count, 4u);
  EXPECT_EQ(out[0].sequence, 2u);
  // A half-written entry with an old sequence number still in place (its
  // second look sees the change) is refused as well: here the number itself
  // is that of a later entry.
  block.slot(1).sequence = kCapacity + 2;
  read = ReadJournal(block.data(), 2, out.data(), 4);
  EXPECT_GE(read.missed, 1u);
  for (std::uint32_t i = 0; i < read.count; ++i) EXPECT_TRUE(IsWhole(out[i])) << i;
  EXPECT_GT(out[0].sequence, 2u);
}

TEST(Journal, ABlockThatIsNoJournalIsNeitherWrittenNorRead) {
  Block block;
  JournalWriter idle(block.data());
  EXPECT_FALSE(idle.Active());
  EXPECT_EQ(idle.Append(EntryFor(1)), 0u);
  EXPECT_EQ(block.header().written, 0u);
  VornJournalEntry out[1];
  EXPECT_EQ(ReadJournal(block.data(), 0, out, 1).count, 0u);
  EXPECT_FALSE(InitialiseJournal(block.data(), kJournalBytes - 1));
  EXPECT_EQ(JournalWriter(nullptr).Append(EntryFor(1)), 0u);
}

TEST(Journal, AJournalMadeAgainKeepsItsSequenceAndAForeignLayoutStartsOver) {
  Block block;
  ASSERT_TRUE(InitialiseJournal(block.data(), kJournalBytes));
  {
    JournalWriter first(block.data());
    AppendEntries(first, 1, 3);
  }
  ASSERT_TRUE(InitialiseJournal(block.data(), kJournalBytes));
  JournalWriter second(block.data());
  EXPECT_EQ(second.Append(EntryFor(4)), 4u);

  block.header().layoutVersion = VORN_JOURNAL_LAYOUT_VERSION + 1;
  EXPECT_FALSE(IsJournal(block.data()));
  ASSERT_TRUE(InitialiseJournal(block.data(), kJournalBytes));
  EXPECT_EQ(block.header().written, 0u);
  EXPECT_EQ(block.slot(0).sequence, 0u);
  EXPECT_EQ(JournalWriter(block.data()).Append(EntryFor(1)), 1u);
}

// The writer on one thread, fast enough to lap the reader now and then; the
// reader on another checks that every entry it gets is whole, that entries
// come in order with no gap it is not told of, and that all it got and all
// it missed add up to all that was written.
TEST(Journal, AReaderRacingTheWriterGetsOnlyWholeEntriesInOrderAndCountsWhatItMissed) {
  Block block;
  ASSERT_TRUE(InitialiseJournal(block.data(), kJournalBytes));
  constexpr std::uint64_t kTotal = 2000000;
  std::atomic<bool> done{false};
  std::thread writerThread([&] {
    JournalWriter writer(block.data());
    for (std::uint64_t n = 1; n <= kTotal; ++n) writer.Append(EntryFor(n));
    done = true;
  });
  // A second reader stays at the journal's oldest edge, where the writer
  // overwrites the entries it copies.
  std::atomic<std::uint64_t> tornAtTheEdge{0};
  std::thread edgeReader([&] {
    VornJournalEntry edge[4];
    while (!done.load()) {
      const JournalReading read = ReadJournal(block.data(), 1, edge, 4);
      for (std::uint32_t i = 0; i < read.count; ++i) {
        if (!IsWhole(edge[i])) ++tornAtTheEdge;
      }
    }
  });
  std::vector<VornJournalEntry> out(256);
  std::uint64_t next = 1, got = 0, missed = 0, torn = 0, disorder = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline) {
    const bool last = done.load();
    const JournalReading read = ReadJournal(block.data(), next, out.data(), static_cast<std::uint32_t>(out.size()));
    missed += read.missed;
    for (std::uint32_t i = 0; i < read.count; ++i) {
      if (!IsWhole(out[i])) ++torn;
      if (out[i].sequence != next + read.missed + i) ++disorder;
    }
    got += read.count;
    next = read.next;
    if (last && next > kTotal) break;
  }
  writerThread.join();
  edgeReader.join();
  EXPECT_EQ(tornAtTheEdge.load(), 0u);
  EXPECT_EQ(torn, 0u);
  EXPECT_EQ(disorder, 0u);
  EXPECT_EQ(got + missed, kTotal);
  EXPECT_EQ(next, kTotal + 1);
}

}  // namespace
}  // namespace vorn
