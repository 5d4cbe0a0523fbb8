#include "engine/stream_journal.h"

#include <algorithm>

namespace vorn::engine {

namespace {

VornJournalEntry EntryAt(std::uint16_t kind, const platform::HostTime& at, std::uint64_t counter,
                         std::uint32_t generation) {
  VornJournalEntry e{};
  e.kind = kind;
  e.monotonicNs = at.monotonicNs;
  e.utcNs = at.utcNs;
  e.counter = counter;
  e.linkGeneration = generation;
  return e;
}

std::uint32_t Saturated(std::uint64_t value) {
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(value, UINT32_MAX));
}

}  // namespace

void StreamJournal::Stored(const platform::HostTime& arrival, std::uint64_t counter, const RingPlace& place,
                           std::uint32_t lostPackets, std::uint32_t generation) {
  if (!writer_.Active()) return;
  VornJournalEntry e =
      EntryAt(place.zeros > 0 || lostPackets > 0 ? VornJournalFilled : VornJournalStored, arrival, counter, generation);
  e.ringPosition = place.position;
  e.zeroSamples = place.zeros;
  e.samples = place.samples;
  e.lostPackets = lostPackets;
  e.ringLength = place.length;
  writer_.Append(e);
}

void StreamJournal::Skipped(const platform::HostTime& arrival, std::uint64_t counter, std::uint64_t lostPackets,
                            std::uint32_t ringLength, std::uint32_t generation) {
  if (!writer_.Active()) return;
  VornJournalEntry e = EntryAt(VornJournalSkipped, arrival, counter, generation);
  e.lostPackets = Saturated(lostPackets);
  e.ringLength = ringLength;
  writer_.Append(e);
}

void StreamJournal::Dropped(const platform::HostTime& arrival, std::uint64_t counter, std::uint16_t reason,
                            std::uint32_t generation) {
  if (!writer_.Active()) return;
  VornJournalEntry e = EntryAt(VornJournalDropped, arrival, counter, generation);
  e.reason = reason;
  writer_.Append(e);
}

void StreamJournal::Event(std::uint16_t kind, std::uint64_t counter, std::uint32_t generation) {
  if (!writer_.Active()) return;
  Event(kind, counter, generation, platform::HostTimeNow());
}

void StreamJournal::Event(std::uint16_t kind, std::uint64_t counter, std::uint32_t generation,
                          const platform::HostTime& at) {
  writer_.Append(EntryAt(kind, at, counter, generation));
}

}  // namespace vorn::engine
