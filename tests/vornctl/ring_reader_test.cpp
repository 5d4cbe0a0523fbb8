// vornctl's ring reader on a ring of the test's own, written as the
// library's receive thread writes one: packets of samples in arrival order,
// wrapping at the end, zeros in place of lost packets, the position and the
// packet counter published after the samples.
#include "ring_reader.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <stdexcept>
#include <vector>

namespace vornctl {
namespace {

constexpr std::uint32_t kPerPacket = 4;

// A ring and the writer's side of it.
struct Writer {
  explicit Writer(std::uint32_t length) : ring(length, -1) {}
  // Writes packet `counter`'s samples (counter * 100 + k), or zeros.
  void Packet(std::uint64_t counter, bool zeros = false) {
    for (std::uint32_t k = 0; k < kPerPacket; ++k) {
      ring[position] = zeros ? 0 : static_cast<std::int16_t>(counter * 100 + k);
      position = (position + 1) % ring.size();
    }
  }
  std::vector<std::int16_t> ring;
  std::uint32_t position = 0;
};

// A reader and everything it handed out.
struct Reading {
  Reading(const std::vector<std::int16_t>& ring)
      : reader(ring.data(), static_cast<std::uint32_t>(ring.size()), kPerPacket) {}
  void Take(std::uint32_t position, std::uint64_t counter) { reader.Take(position, counter, taken); }
  RingReader reader;
  SampleBlock taken;
};

std::vector<std::int16_t> Samples(const std::vector<std::uint64_t>& counters) {
  std::vector<std::int16_t> samples;
  for (std::uint64_t c : counters) {
    for (std::uint32_t k = 0; k < kPerPacket; ++k)
      samples.push_back(c == 0 ? 0 : static_cast<std::int16_t>(c * 100 + k));
  }
  return samples;
}

TEST(RingReader, TakesEverySampleInOrderAcrossWrapsOfTheRing) {
  // 10 samples: packets straddle the end of the ring.
  Writer writer(10);
  Reading reading(writer.ring);
  std::uint64_t counter = 0;
  const std::uint32_t perLook[] = {1, 2, 1, 0, 2, 1, 2};
  for (std::uint32_t packets : perLook) {
    for (std::uint32_t p = 0; p < packets; ++p) writer.Packet(++counter);
    reading.Take(writer.position, counter);
  }
  std::vector<std::uint64_t> all;
  for (std::uint64_t c = 1; c <= counter; ++c) all.push_back(c);
  EXPECT_EQ(reading.taken.samples, Samples(all));
  EXPECT_EQ(reading.taken.filled, std::vector<std::uint8_t>(all.size() * kPerPacket, 0));
  EXPECT_EQ(reading.reader.taken(), all.size() * kPerPacket);
  EXPECT_EQ(reading.reader.lost(), 0u);
}

TEST(RingReader, CountsLostPacketsFromZerosAndFromTheCounter) {
  struct Case {
    const char* what;
    std::vector<std::uint64_t> stored;  // what the ring receives, 0 for a packet of zeros
    std::uint64_t counter;              // the record's counter afterwards
    std::uint64_t lost;
  };
  const Case cases[] = {
      {"none", {1, 2, 3, 4}, 4, 0},
      {"two filled with zeros", {1, 2, 0, 0, 5}, 5, 2},
      {"a jump too large to fill: 3..7 never stored", {1, 2, 8}, 8, 5},
      {"a counter restart", {1, 2, 3, 1, 2}, 2, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Writer writer(1000);
    Reading reading(writer.ring);
    std::vector<std::uint8_t> filled;
    for (std::uint64_t packet : c.stored) {
      writer.Packet(packet, packet == 0);
      reading.Take(writer.position, c.counter);
      filled.insert(filled.end(), kPerPacket, packet == 0 ? 1 : 0);
    }
    EXPECT_EQ(reading.reader.lost(), c.lost);
    EXPECT_EQ(reading.taken.samples, Samples(c.stored));
    EXPECT_EQ(reading.taken.filled, filled) << "the samples of the zero packets are marked, no others";
  }
}

TEST(RingReader, ACounterAheadOfThePositionInOneLookIsNoLossButOneThatStaysIs) {
  Writer writer(1000);
  Reading reading(writer.ring);
  RingReader& reader = reading.reader;
  writer.Packet(1);
  writer.Packet(2);
  // A copy of the record taken while the writer published packet 3: its
  // counter, not yet its position.
  reading.Take(writer.position, 3);
  EXPECT_EQ(reader.lost(), 0u);
  writer.Packet(3);
  reading.Take(writer.position, 3);
  EXPECT_EQ(reader.lost(), 0u);
  // Packets 4..6 skipped (a jump too large to fill), then 7 stored: once
  // the writer has stopped the counter is final and the gap counts.
  writer.Packet(7);
  reading.Take(writer.position, 7);
  reader.Settle(reading.taken);
  EXPECT_EQ(reader.lost(), 3u);
}

TEST(RingReader, BacklogIsTheShareWrittenAndNotYetTaken) {
  Writer writer(16);
  Reading reading(writer.ring);
  RingReader& reader = reading.reader;
  EXPECT_EQ(reader.Backlog(writer.position), 0.0);
  writer.Packet(1);
  writer.Packet(2);
  EXPECT_EQ(reader.Backlog(writer.position), 0.5);
  reading.Take(writer.position, 2);
  writer.Packet(3);
  writer.Packet(4);
  writer.Packet(5);  // wraps to position 4
  EXPECT_EQ(reader.Backlog(writer.position), 0.75);
}

TEST(RingReader, AWriterAWholeRingAheadIsAnOverrunNotSilentLoss) {
  Writer writer(16);
  Reading reading(writer.ring);
  writer.Packet(1);
  reading.Take(writer.position, 1);
  // Four packets (16 samples) since the last look: the position is back
  // where it was, the counter tells.
  for (std::uint64_t c = 2; c <= 5; ++c) writer.Packet(c);
  EXPECT_THROW(reading.Take(writer.position, 5), std::runtime_error);
  EXPECT_EQ(reading.taken.samples, Samples({1})) << "what came before the overrun is kept, nothing after";
}

TEST(RingReader, HandsOutWholePacketsOnlyAndTheRestWhenSettled) {
  Writer writer(1000);
  Reading reading(writer.ring);
  writer.Packet(1);
  writer.Packet(2);
  // A position in the middle of packet 2 (not one the library publishes,
  // but the reader must not mark half a packet).
  reading.Take(writer.position - 2, 2);
  EXPECT_EQ(reading.taken.samples, Samples({1}));
  EXPECT_EQ(reading.reader.taken(), 2 * kPerPacket - 2);
  reading.Take(writer.position, 2);
  EXPECT_EQ(reading.taken.samples, Samples({1, 2}));
  writer.Packet(3);
  reading.Take(writer.position - 1, 3);
  reading.reader.Settle(reading.taken);
  std::vector<std::int16_t> expected = Samples({1, 2, 3});
  expected.pop_back();
  EXPECT_EQ(reading.taken.samples, expected);
  EXPECT_EQ(reading.taken.filled.size(), expected.size());
}

}  // namespace
}  // namespace vornctl
