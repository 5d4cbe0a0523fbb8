// The timeline read from the device's acquisition journal: every packet the
// receive thread took, with the host time of the read that took it, where
// its samples went in the ring and how many packets were lost before it.
// The lost spans are where the library filled zeros (or, for a jump too
// large to fill, a mark where the stream jumped); the arrival of a frame is
// its packet's; the rate is the slope of the stream's clock, fitted to the
// arrivals (tools/stream_clock).
#pragma once

#include <vorn/vorn.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <vector>

#include "stream_timeline.h"

namespace vornctl::view {

class JournalTimeline : public StreamTimeline {
 public:
  // Reads the journal as VornJournalRead does, for one device.
  using Reader = std::function<std::uint32_t(VornJournalCursor*, VornJournalEntry*)>;

  // Reads from the journal's newest entry on: what came before this view
  // is not its stream. Answers nothing when the journal cannot be read.
  static std::unique_ptr<JournalTimeline> Open(Reader reader, std::size_t channels);

  void Took(double seconds, const counted::SampleBlock& block, std::uint64_t framesEnd) override;
  void Missing(FrameSpan span) override;
  void RunStarted(std::uint64_t firstFrame) override;
  std::vector<FrameSpan> LostIn(std::uint64_t first, std::uint64_t end) const override;
  double FrameRate() const override { return rate_; }
  double ArrivalOf(std::uint64_t frame) const override;
  void ForgetBefore(std::uint64_t first) override;

  // Entries the view fell behind on (the journal overwrote them unread).
  std::uint64_t missed() const { return missed_; }

  // Takes one entry; public for the tests, which feed entries of their own.
  void Take(const VornJournalEntry& entry);
  JournalTimeline(Reader reader, std::size_t channels, std::uint64_t next);

 private:
  void AddLost(FrameSpan span);
  void Fit(std::int64_t nowNs);

  Reader reader_;
  std::size_t channels_;
  VornJournalCursor cursor_{};
  std::vector<VornJournalEntry> entries_;
  std::uint64_t missed_ = 0;
  // The view's sample index of the current run's first sample, and the
  // samples of the run the journal has accounted for.
  std::deque<std::uint64_t> runBases_;
  bool inRun_ = false;
  std::uint64_t runBase_ = 0, runSamples_ = 0;
  std::deque<FrameSpan> lost_;
  struct Arrival {
    double seconds;           // UTC
    std::uint64_t framesEnd;  // the view's frames up to the packet's end
  };
  std::deque<Arrival> arrivals_;
  struct Point {
    std::int64_t index, ns;
  };
  std::deque<Point> points_;  // sample index (view) and monotonic arrival, of the current run
  std::int64_t lastFitNs_ = 0;
  double rate_ = 0;
};

}  // namespace vornctl::view
