// The rig's blocks of one device's stream (device_stream.h): the samples a
// look took, at their index in the published run, with the packets the
// library filled in as lost ranges, every packet's arrival time from the
// acquisition journal and the stream's clock fitted to those arrivals. A
// counter jump beyond the library's fill limit is a block of no codes, lost
// as the device's packets; a stream that ended without the run's Stop (the
// link fell) and was started again is a block of no codes lost to the link:
// it marks where the device's stream broke and brings the new stream's
// first sample to a frame's start, as the new stream starts at channel 0.
#pragma once

#include <cstdint>
#include <vector>

#include "block_message.h"
#include "ring_reader.h"

namespace vornctl {

class BlockSource {
 public:
  // `width`: the channels of a frame.
  explicit BlockSource(std::size_t width) : width_(width == 0 ? 1 : width) {}

  // Appends to `blocks` the blocks of a look: `entries` the journal entries
  // it read, `taken` what the reader took of them. Nothing when nothing
  // came.
  void Add(const std::vector<VornJournalEntry>& entries, const SampleBlock& taken, RingReader& reader,
           std::vector<vorn::rig::Block>& blocks);
  // The samples of the published run so far, lost ones included.
  std::uint64_t samplesTaken() const { return published_; }

 private:
  void AddGap(const Gap& gap, std::vector<vorn::rig::Block>& blocks);
  void AddData(const SampleBlock& taken, std::size_t from, std::size_t count, std::vector<vorn::rig::Block>& blocks);
  vorn::rig::StreamClock ClockOf(RingReader& reader) const;

  std::size_t width_;
  std::uint64_t published_ = 0;                   // the next sample's index in the published run
  std::uint64_t readerNext_ = 0;                  // the reader's index of the next sample taken
  std::vector<vorn::rig::ArrivalTime> arrivals_;  // of the look, by the reader's index
};

}  // namespace vornctl
