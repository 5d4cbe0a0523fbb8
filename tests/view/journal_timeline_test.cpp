// The view's timeline from the acquisition journal, fed entries the test
// makes: lost spans where the library filled zeros or the counter jumped,
// the frames' arrival times, the rate from the arrivals, and the runs the
// view started after a link drop.
#include "journal_timeline.h"

#include <gtest/gtest.h>

namespace vornctl::view {
namespace {

constexpr std::uint32_t kPacket = 252;

VornJournalEntry Entry(std::uint16_t kind, std::int64_t ns, std::uint32_t samples = 0, std::uint32_t zeros = 0) {
  VornJournalEntry e{};
  e.kind = kind;
  e.monotonicNs = ns;
  e.utcNs = 1'700'000'000'000'000'000 + ns;
  e.samples = samples;
  e.zeroSamples = zeros;
  return e;
}

// `packets` packets of a stream of 4 channels at 500 packets/s from `ns`.
std::int64_t Stream(JournalTimeline& t, int packets, std::int64_t ns) {
  for (int p = 0; p < packets; ++p, ns += 2'000'000) t.Take(Entry(VornJournalStored, ns, kPacket));
  return ns;
}

TEST(JournalTimeline, LostSpansArrivalsAndRateFromTheEntries) {
  JournalTimeline t(nullptr, 4, 1);
  t.Take(Entry(VornJournalStart, 0));
  std::int64_t ns = Stream(t, 1000, 1'000'000);
  // Two packets lost before the next (their slots pass): their zeros, then
  // its samples.
  ns += 2 * 2'000'000;
  t.Take(Entry(VornJournalFilled, ns, kPacket, 2 * kPacket));
  ns = Stream(t, 10, ns + 2'000'000);
  VornJournalEntry skip = Entry(VornJournalSkipped, ns);
  skip.lostPackets = 500;
  t.Take(skip);
  ns = Stream(t, 10, ns + 2'000'000);

  // 1000 packets of 63 frames, then 126 frames of zeros.
  const std::vector<FrameSpan> lost = t.LostIn(0, 1'000'000);
  ASSERT_EQ(lost.size(), 2u);
  EXPECT_EQ(lost[0].first, 63000u);
  EXPECT_EQ(lost[0].end, 63126u);
  // The jump: a mark where the stream goes on, 11 packets later.
  EXPECT_EQ(lost[1].first, 63126u + 11 * 63);
  EXPECT_EQ(lost[1].end, lost[1].first + 1);
  EXPECT_NEAR(t.FrameRate(), 500.0 * 63, 1.0);
  // Frame 62 came with the first packet, frame 63 with the second.
  EXPECT_NEAR(t.ArrivalOf(62) - 1.7e9, 0.001, 1e-6);
  EXPECT_NEAR(t.ArrivalOf(63) - 1.7e9, 0.003, 1e-6);
  EXPECT_EQ(t.ArrivalOf(10'000'000), 0.0);
}

TEST(JournalTimeline, ARunTheViewStartedAgainBeginsWhereTheViewSaysIt) {
  JournalTimeline t(nullptr, 1, 1);
  t.Take(Entry(VornJournalStart, 0));
  std::int64_t ns = Stream(t, 10, 1'000'000);
  t.Take(Entry(VornJournalLinkDown, ns));
  // Packets read after the link went down belong to no run.
  ns = Stream(t, 3, ns);
  EXPECT_EQ(t.ArrivalOf(2520), 0.0);
  // The view held 1000 frames for the time the link was down.
  t.Missing({2520, 3520});
  t.RunStarted(3520);
  t.Take(Entry(VornJournalStart, ns));
  ns = Stream(t, 2, ns + 1'000'000);
  const std::vector<FrameSpan> lost = t.LostIn(0, 100000);
  ASSERT_EQ(lost.size(), 1u);
  EXPECT_EQ(lost[0].first, 2520u);
  EXPECT_EQ(lost[0].end, 3520u);
  EXPECT_GT(t.ArrivalOf(3520), 0.0);
  EXPECT_EQ(t.ArrivalOf(3520 + 2 * kPacket), 0.0);
}

TEST(JournalTimeline, ReadsTheJournalFromItsNewestEntryOn) {
  std::vector<VornJournalEntry> journal;
  journal.push_back(Entry(VornJournalStart, 0));
  journal.back().sequence = 1;
  journal.push_back(Entry(VornJournalStored, 1'000, kPacket));
  journal.back().sequence = 2;
  auto reader = [&journal](VornJournalCursor* c, VornJournalEntry* entries) -> std::uint32_t {
    c->written = journal.size();
    c->count = 0;
    c->missed = 0;
    const std::uint64_t from = c->next == 0 ? 1 : c->next;
    for (std::uint64_t s = from; s <= journal.size() && c->count < c->capacity; ++s)
      entries[c->count++] = journal[s - 1];
    c->next = from + c->count;
    return 0;
  };
  auto t = JournalTimeline::Open(reader, 1);
  ASSERT_NE(t, nullptr);
  // What was written before the view opened it is another program's run.
  t->Took(0, {}, 0);
  EXPECT_EQ(t->ArrivalOf(0), 0.0);
  journal.push_back(Entry(VornJournalStart, 5'000));
  journal.push_back(Entry(VornJournalStored, 6'000, kPacket));
  t->Took(0, {}, 0);
  EXPECT_NEAR(t->ArrivalOf(0) - 1.7e9, 6e-6, 1e-7);
}

}  // namespace
}  // namespace vornctl::view
