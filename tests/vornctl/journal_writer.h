// A ring and its acquisition journal, written as the library's receive
// thread writes them: packets of samples in arrival order, wrapping at the
// end, zeros in place of lost packets, and for each packet an entry saying
// where its samples are, what became of it and when it arrived. For the
// tests of what reads a ring by its journal.
#pragma once

#include <vorn/vorn.h>

#include <cstdint>
#include <optional>
#include <vector>

namespace vornctl {

struct JournalWriter {
  JournalWriter(std::uint32_t length, std::uint32_t samplesPerPacket, std::int64_t packetNs)
      : ring(length, -1), perPacket(samplesPerPacket), packetNs(packetNs) {}
  VornJournalEntry Event(std::uint16_t kind) {
    VornJournalEntry e{};
    e.kind = kind;
    e.monotonicNs = now;
    e.utcNs = now + utcMinusMonotonicNs;
    return e;
  }
  void Start() {
    position = 0;
    counter = 0;
    entries.push_back(Event(VornJournalStart));
  }
  // Packet `counter` + 1 (samples of value `value`, or counter * 100 + k),
  // after `lost` lost ones filled with zeros, arriving `lateNs` late.
  void Packet(std::uint32_t lost = 0, std::int64_t lateNs = 0, std::optional<std::int16_t> value = {}) {
    counter += lost + 1;
    now += packetNs * (lost + 1);
    VornJournalEntry e = Event(lost > 0 ? VornJournalFilled : VornJournalStored);
    e.monotonicNs = now + lateNs;
    e.counter = counter;
    e.ringPosition = position;
    e.zeroSamples = lost * perPacket;
    e.samples = perPacket;
    e.lostPackets = lost;
    e.ringLength = static_cast<std::uint32_t>(ring.size());
    for (std::uint32_t k = 0; k < lost * perPacket; ++k) Put(0);
    for (std::uint32_t k = 0; k < perPacket; ++k) Put(value ? *value : static_cast<std::int16_t>(counter * 100 + k));
    entries.push_back(e);
  }
  // A jump of the counter by `lost` packets beyond the fill limit: neither
  // they nor the packet that shows it are stored.
  void Skip(std::uint32_t lost) {
    counter += lost + 1;
    now += packetNs * (lost + 1);
    VornJournalEntry e = Event(VornJournalSkipped);
    e.counter = counter;
    e.lostPackets = lost;
    entries.push_back(e);
  }
  void Put(std::int16_t sample) {
    ring[position] = sample;
    position = (position + 1) % ring.size();
  }
  std::vector<std::int16_t> ring;
  std::uint32_t perPacket;
  std::int64_t packetNs;
  std::vector<VornJournalEntry> entries;
  std::uint32_t position = 0;
  std::uint64_t counter = 0;
  std::int64_t now = 1'000'000'000;
  std::int64_t utcMinusMonotonicNs = 1000;
};

}  // namespace vornctl
