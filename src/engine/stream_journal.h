// The receive thread's side of the acquisition journal: one call for each
// packet outcome and each event, at the places where the thread stores,
// fills, skips or drops a packet and where it notices a stream or a link
// begin or end. Without a journal (it could not be mapped) every call does
// nothing.
#pragma once

#include <cstdint>

#include "acquisition/journal.h"
#include "platform/kernel.h"

namespace vorn::engine {

// Where a packet's samples went in the ring.
struct RingPlace {
  std::uint32_t position;  // where the zeros (if any), then the samples, begin
  std::uint32_t zeros;     // zero samples standing for lost packets
  std::uint32_t samples;   // the packet's own samples
  std::uint32_t length;    // the ring length in use
};

class StreamJournal {
 public:
  explicit StreamJournal(void* view) : writer_(view) {}

  // A SamplePacket stored, after `lostPackets` packets filled with zeros
  // (0: none, a plain store).
  void Stored(const platform::HostTime& arrival, std::uint64_t counter, const RingPlace& place,
              std::uint32_t lostPackets, std::uint32_t generation);
  // A SamplePacket dropped because its counter jumped `lostPackets` beyond
  // the limit of what is filled.
  void Skipped(const platform::HostTime& arrival, std::uint64_t counter, std::uint64_t lostPackets,
               std::uint32_t ringLength, std::uint32_t generation);
  // A packet read and not stored for `reason` (VornJournalReason).
  void Dropped(const platform::HostTime& arrival, std::uint64_t counter, std::uint16_t reason,
               std::uint32_t generation);
  // An event (VornJournalKind from VornJournalStart on) now; `counter` is
  // the thread's expected counter, or the event's own count.
  void Event(std::uint16_t kind, std::uint64_t counter, std::uint32_t generation);
  void Event(std::uint16_t kind, std::uint64_t counter, std::uint32_t generation, const platform::HostTime& at);

 private:
  JournalWriter writer_;
};

}  // namespace vorn::engine
