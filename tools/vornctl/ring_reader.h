// Follows an input ring by the acquisition journal the library's receive
// thread keeps beside it: every stored packet's entry says where its samples
// lie in the ring and whether zeros stand there for lost packets, so the
// reader copies exactly those samples and marks exactly the filled ones.
// A signal of exact zeros is data like any other. A jump beyond the
// library's fill limit, a stream that ended (the link fell, the device
// ended it) and was started again, each becomes a gap with its cause and
// length. From the entries' arrival times the reader fits each stream's
// clock (tools/stream_clock), so every sample it handed out has a host time.
// It knows nothing of the library's calls: it works on the ring's memory and
// the journal entries it is given, and keeps at most a bounded set of clock
// points per stream, so its memory stays the same however long the run.
#pragma once

#include <vorn/vorn.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "stream_clock.h"

namespace vornctl {

// A place in the recording where samples the device took are not in it.
struct Gap {
  std::uint64_t sample = 0;       // the reader's sample index the gap lies before
  std::uint64_t lostPackets = 0;  // packets the counter jumped over (0: unknown, as across a drop)
  std::uint64_t lostSamples = 0;  // device samples that are not in the ring (0: unknown)
  std::string cause;              // "skipped beyond the fill limit", "link down", ...
  std::int64_t fromNs = 0;        // arrival of the last packet before it (monotonic ns; 0: none)
  std::int64_t toNs = 0;          // arrival of the first packet after it

  double seconds() const { return fromNs > 0 && toNs > fromNs ? (toNs - fromNs) / 1e9 : 0.0; }
};

// Samples taken in one look, in arrival order, each with a flag: 1 when
// the library wrote it as a zero for a lost packet; and the gaps completed.
struct SampleBlock {
  std::vector<std::int16_t> samples;
  std::vector<std::uint8_t> filled;
  std::vector<Gap> gaps;

  void clear() {
    samples.clear();
    filled.clear();
    gaps.clear();
  }
};

// The clock of one stream of the run (a Start to the next).
struct StreamSegment {
  std::uint64_t firstSample = 0;  // the reader's index of its first sample
  // Device index = reader index - firstSample + the offset of the last
  // break at or before it (a skipped jump moves the device's index on).
  std::vector<std::pair<std::uint64_t, std::int64_t>> offsets{{0, 0}};
  std::vector<vorn::clock::ClockPoint> points;
  vorn::clock::ClockFit fit;
  std::size_t fittedPoints = 0;  // points when the fit was made (0: none)

  std::int64_t DeviceIndex(std::uint64_t sample) const;
};

class RingReader {
 public:
  // `mappedLength`: the samples the ring's mapping holds.
  RingReader(const std::int16_t* ring, std::uint32_t mappedLength, std::uint32_t samplesPerPacket);

  // Takes the samples of `count` journal entries (in sequence order, the
  // ones after the last taken) into `into`. Throws std::runtime_error,
  // taking nothing, when the writer went a whole ring past what was taken:
  // the samples of the entries before these and of these together exceed the
  // ring (those of the look before were copied while these were written).
  void Take(const VornJournalEntry* entries, std::size_t count, SampleBlock& into);
  // The reader is one of a run that another program started: the stream
  // runs already, its clock starts here.
  void BeginInStream();
  // The run's own Stop is coming: the stream's end that follows is no gap.
  void Stopping() { stopping_ = true; }

  // The samples taken so far.
  std::uint64_t taken() const { return taken_; }
  // The packets lost so far (filled with zeros or skipped).
  std::uint64_t lost() const { return lost_; }
  // Whether the stream ended (its link fell, the device or another program
  // ended it) and no new one has begun.
  bool StreamDown() const { return down_; }
  const std::string& downCause() const { return downCause_; }

  // The host time (monotonic ns) of sample `sample` on its stream's
  // clock; nothing while that stream has fewer than two arrivals.
  std::optional<std::int64_t> TimeOf(std::uint64_t sample);
  // The fitted clocks, one per stream (refitted first).
  const std::vector<StreamSegment>& Segments();
  // UTC minus monotonic time, in ns, from the first entry taken.
  std::int64_t utcOffsetNs() const { return utcOffset_; }

 private:
  void TakeSamples(const VornJournalEntry& e, SampleBlock& into);
  void CopyRing(std::uint32_t from, std::uint32_t count, std::uint32_t length, std::uint8_t filled, SampleBlock& into);
  void NewSegment();
  void StreamEnded(const std::string& cause, std::int64_t at);
  void Arrived(std::int64_t ns);
  StreamSegment& Refit(StreamSegment& segment);

  const std::int16_t* ring_;
  std::uint32_t mapped_;
  std::uint32_t perPacket_;
  std::uint64_t taken_ = 0;
  std::uint64_t lost_ = 0;
  std::uint64_t lastLookSamples_ = 0;  // samples of the entries of the look before
  std::vector<StreamSegment> segments_;
  std::optional<Gap> pending_;  // a gap whose end is not seen yet
  bool started_ = false;        // a stream has begun
  bool down_ = false;
  bool stopping_ = false;
  std::string downCause_;
  std::int64_t lastArrival_ = 0;
  std::int64_t utcOffset_ = 0;
  bool haveUtc_ = false;
};

// The samples the journal's entries from the last Start on put in the ring:
// where an attached reader's stream stands. Nothing when no Start is among
// them.
std::optional<std::uint64_t> SamplesSinceLastStart(const std::vector<VornJournalEntry>& entries);

}  // namespace vornctl
